// auth login, status and logout: signing this machine in to the platform's account service.

#include <chrono>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/platform_result.h"
#include "platform/error.h"
#include "platform/signin.h"

namespace tarvinex::cli {
namespace {

using namespace std::chrono_literals;

const char* const kNotSignedIn = "这台机器还没有登录，先运行 tarvinex auth login";
const char* const kExpired = "登录已过期，重新运行 tarvinex auth login";

// Falls back to the token's origin when the subject is blank.
std::string displaySubject(const platform::Token& t) { return base::IsBlank(t.subject) ? t.origin : t.subject; }

// RFC 3339 in the local time zone, whole seconds: 2026-03-01T18:30:00+08:00.
std::string localTime(base::Time t) {
  // Shifts the Unix seconds by the zone offset, formats the result as UTC, and replaces the
  // trailing Z with the offset. Passing 0 nanoseconds drops the fraction. For example, offset
  // 28800 gives 480 minutes and "+08:00", and offset -12600 gives 210 minutes and "-03:30".
  const int offset = base::LocalZone(t).offsetSeconds;
  std::string text = base::FormatRFC3339Nano(base::Time::FromUnix(t.Unix() + offset, 0));
  text.pop_back();  // the "Z" of the shifted UTC text
  if (offset == 0) return text + "Z";
  const int minutes = std::abs(offset) / 60;
  return text + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string joinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  // An ideographic comma goes only between scopes, so one scope prints bare and an empty list
  // gives "".
  for (const auto& s : scopes) out += (out.empty() ? "" : "、") + s;
  return out;
}

std::unique_ptr<cliparse::Command> newLoginCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("login", "在浏览器里完成登录授权");
  cmd->SetLong("在本机开一个只接收一次回调的临时端口，把授权地址交给你在浏览器里打开。\n授权完成后凭据只保存在本机，且只对这台机器有效。");
  cmd->SetArgs(cliparse::NoArgs());
  // The flag targets live on the heap and are shared with the handler, because the parser writes
  // through these raw pointers after this function has returned.
  auto scopes = std::make_shared<std::vector<std::string>>();
  auto timeout = std::make_shared<std::chrono::nanoseconds>();
  cmd->Flags().StringArrayFlag("scope", scopes.get(), {},
                               "申请的权限，可重复；默认只申请生成媒体所需的权限。录制音色时另加 media.voice.clone");
  cmd->Flags().DurationFlag("timeout", timeout.get(), 5min, "等待浏览器完成授权的时长");
  cliparse::Command* self = cmd.get();
  cmd->SetHandler([&rt, scopes, timeout, self](const base::Context& ctx,
                                               const std::vector<std::string>&) -> base::Expected<int> {
    const std::string action = "auth.login";
    auto parts = rt.PlatformSession({});
    if (!parts) return WritePlatformFailure(ctx, rt, action, parts.error());
    // Changed tells an explicit --scope from the default. Without the flag only media.generate is
    // requested. Given values replace the default and are used whole, so a comma inside one value
    // is not split.
    std::vector<std::string> requested = self->Changed("scope") ? *scopes : std::vector<std::string>{"media.generate"};
    for (const auto& s : requested) {
      // A blank scope is refused before any request is sent.
      if (base::IsBlank(s)) {
        return WritePlatformFailure(ctx, rt, action, platform::Invalid("platform_scope_invalid", "权限名不能为空"));
      }
    }
    std::ostream& err = *rt.stderrStream;
    PrintLine(err, "请在浏览器里打开下面这个地址完成登录：");
    // The prompt prints the address between blank lines. The login test finds the address on
    // stderr by exactly this shape.
    auto token = platform::Login(
        ctx, {.endpoints = parts->endpoints,
              .scopes = requested,
              .timeout = *timeout,
              .prompt = [&err](const std::string& address) -> base::Status {
                PrintLine(err, "\n{}\n", address);
                PrintLine(err, "完成后这里会自动继续；如果换了浏览器或超时，重新运行本命令即可。");
                return {};
              }});
    if (!token) return WritePlatformFailure(ctx, rt, action, token.error());
    // The token is saved before the success lines are printed. A failed save reports a failure
    // rather than a sign-in.
    if (auto saved = parts->session->Save(*token); !saved) return WritePlatformFailure(ctx, rt, action, saved.error());
    PrintLine(err, "已登录：{}", displaySubject(*token));
    PrintLine(err, "本次授权：{}", joinScopes(token->View().scopes));
    PlatformResult doc = NewPlatformResult(action);
    doc.auth = token->View();
    return WritePlatformResult(ctx, rt, doc);
  });
  return cmd;
}

std::unique_ptr<cliparse::Command> newStatusCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("status", "查看本机当前的登录状态");
  cmd->SetArgs(cliparse::NoArgs());
  cmd->SetHandler([&rt](const base::Context& ctx, const std::vector<std::string>&) -> base::Expected<int> {
    const std::string action = "auth.status";
    auto parts = rt.PlatformSession({});
    if (!parts) return WritePlatformFailure(ctx, rt, action, parts.error());
    // There are three outcomes: an error, an empty value meaning not signed in, or a stored token.
    auto current = parts->session->Current();
    if (!current) return WritePlatformFailure(ctx, rt, action, current.error());
    PlatformResult doc = NewPlatformResult(action);
    std::ostream& err = *rt.stderrStream;
    if (!*current) {
      doc.outcome = "blocked";
      doc.diagnostics.push_back({"platform_not_signed_in", kNotSignedIn});
      PrintLine(err, "还没有登录。运行 tarvinex auth login 完成登录。");
      return WritePlatformResult(ctx, rt, doc);
    }
    const platform::Token& token = **current;
    doc.auth = token.View();
    const base::Time now = base::Time::Now();
    // An unexpired token reports its expiry in local time. An expired but refreshable token still
    // counts as signed in. Anything else is blocked with platform_session_expired. This handler
    // contacts nothing over the network.
    if (token.Valid(now)) {
      PrintLine(err, "已登录：{}，{} 前有效", displaySubject(token), localTime(token.expiresAt));
    } else if (token.Refreshable(now)) {
      PrintLine(err, "已登录：{}，凭据将在下次使用时自动续期", displaySubject(token));
    } else {
      doc.outcome = "blocked";
      doc.diagnostics.push_back({"platform_session_expired", kExpired});
      PrintLine(err, "登录已过期。重新运行 tarvinex auth login。");
    }
    return WritePlatformResult(ctx, rt, doc);
  });
  return cmd;
}

std::unique_ptr<cliparse::Command> newLogoutCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("logout", "退出登录并清除本机凭据");
  cmd->SetArgs(cliparse::NoArgs());
  cmd->SetHandler([&rt](const base::Context& ctx, const std::vector<std::string>&) -> base::Expected<int> {
    const std::string action = "auth.logout";
    auto parts = rt.PlatformSession({});
    if (!parts) return WritePlatformFailure(ctx, rt, action, parts.error());
    auto current = parts->session->Current();
    if (!current) return WritePlatformFailure(ctx, rt, action, current.error());
    PlatformResult doc = NewPlatformResult(action);
    std::ostream& err = *rt.stderrStream;
    if (!*current) {
      PrintLine(err, "这台机器本来就没有登录。");
      return WritePlatformResult(ctx, rt, doc);
    }
    // The revoke result is checked only after Forget, so the local credentials are removed even
    // when the service cannot be reached. Only a failure to forget fails the command.
    auto revoked = platform::Revoke(ctx, rt.PlatformTransport(), parts->endpoints, **current);
    if (auto forgotten = parts->session->Forget(); !forgotten) {
      return WritePlatformFailure(ctx, rt, action, forgotten.error());
    }
    if (!revoked) {
      // An unconfirmed revoke becomes a diagnostic and does not change the outcome of the result.
      doc.diagnostics.push_back({"platform_revoke_unconfirmed", platform::Classify(revoked.error()).message});
      PrintLine(err, "本机凭据已清除；平台侧是否同时失效未能确认。");
    } else {
      PrintLine(err, "已退出登录。");
    }
    return WritePlatformResult(ctx, rt, doc);
  });
  return cmd;
}

}  // namespace

// Groups the three subcommands under "auth". Each one shares the runtime reference rt.
std::unique_ptr<cliparse::Command> NewAuthCommand(CommandRuntime& rt) {
  auto group = std::make_unique<cliparse::Command>("auth", "登录枢霁账号，管理本机登录状态");
  group->AddCommand(newLoginCommand(rt));
  group->AddCommand(newStatusCommand(rt));
  group->AddCommand(newLogoutCommand(rt));
  return group;
}

}  // namespace tarvinex::cli
