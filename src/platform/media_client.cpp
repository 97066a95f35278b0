/*
 * Builds the media client and runs its plain authenticated reads. NewClient refuses a config
 * without a media address or a token source, and fills in a default transport and the system
 * clock. Every request then asks the token source for an access token through bearer and sends a
 * GET to the media base joined with the given path segments, as Capabilities does for the catalog.
 */
#include "platform/media_client.h"

#include "platform/error.h"

namespace tarvinex::platform {

base::Expected<Client> NewClient(Endpoints endpoints, std::shared_ptr<const Transport> transport,
                                 std::shared_ptr<TokenSource> tokens, NowFunc now) {
  if (!endpoints.media) return base::Fail(Invalid("platform_endpoint_invalid", "还没有配置媒体服务地址"));
  if (!tokens) return base::Fail(Invalid("platform_token_source_missing", "使用媒体能力前需要先登录"));
  if (!transport) transport = NewTransport();
  if (!now) now = [] { return base::Time::Now(); };
  return Client(std::move(endpoints), std::move(transport), std::move(tokens), std::move(now));
}

base::Expected<std::string> Client::bearer(const base::Context& ctx) const {
  TX_TRY(Token token, tokens_->Token(ctx));
  return token.accessToken;
}

base::Expected<std::string> Client::get(const base::Context& ctx,
                                        std::initializer_list<std::string_view> segments) const {
  TX_TRY(std::string token, bearer(ctx));
  return Call(ctx, *transport_, {.method = "GET", .address = JoinPath(endpoints_.media, segments), .bearer = token});
}

base::Expected<Catalog> Client::Capabilities(const base::Context& ctx) const {
  TX_TRY(std::string data, get(ctx, {"v1", "media", "capabilities"}));
  return DecodeCatalog(data);
}

}  // namespace tarvinex::platform
