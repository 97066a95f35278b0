#pragma once
// The platform's media service as agent tools: the live catalogue, jobs, receipts, artifacts, the
// unsettled list and one generation tool per enabled tier.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/media_catalog.h"
#include "platform/media_client.h"
#include "platform/media_download.h"
#include "platform/media_jobs.h"

namespace tarvinex::mcp {

// What the server needs of the media service; the platform Client provides all of it.
class MediaProvider {
 public:
  virtual ~MediaProvider() = default;
  virtual base::Expected<platform::Job> CancelJob(const base::Context& ctx, std::string_view jobID) const = 0;
  virtual base::Expected<platform::Catalog> Capabilities(const base::Context& ctx) const = 0;
  virtual base::Expected<platform::Job> CreateJob(const base::Context& ctx,
                                                  const platform::CreateRequest& req) const = 0;
  virtual base::Expected<platform::DownloadedArtifact> DownloadArtifact(const base::Context& ctx,
                                                                        std::string_view jobID,
                                                                        std::string_view dir) const = 0;
  virtual base::Expected<platform::Job> Job(const base::Context& ctx, std::string_view jobID) const = 0;
  virtual base::Expected<platform::Receipt> Receipt(const base::Context& ctx, std::string_view jobID) const = 0;
  virtual base::Expected<std::vector<platform::Job>> Reconciling(const base::Context& ctx) const = 0;
};

// The platform client as a media provider.
std::shared_ptr<const MediaProvider> ClientMediaProvider(platform::Client client);

inline constexpr std::string_view kGeneratePrefix = "media.generate.";

// The six fixed media tool names and every "media.generate." name.
bool IsMediaTool(std::string_view name);

}  // namespace tarvinex::mcp
