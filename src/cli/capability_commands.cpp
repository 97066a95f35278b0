// The capability group: list the pack store's registry, and install, update, enable, disable and
// revoke packs from request files. Each writes one capability-pack result document, also when the
// store refuses the request.

#include "base/time.h"
#include "capabilitypack/store.h"
#include "cli/commands.h"

namespace tarvinex::cli {
namespace {

namespace cp = capabilitypack;

// Drops the sub-second part by rebuilding the time from whole Unix seconds with zero nanoseconds,
// so every stamp has a zero fraction.
std::string recordedAt() { return base::FormatRFC3339Nano(base::Time::FromUnix(base::Time::Now().Unix(), 0)); }

// Takes the result by value so it can set recordedAt on its own copy. The exit code is 0 for
// "passed", 3 for "invalid" and 2 for any other outcome, such as "blocked".
base::Expected<int> writeCapabilityResult(const base::Context& ctx, std::ostream& out, cp::Result result) {
  result.recordedAt = recordedAt();
  TX_TRY_STATUS(EncodeJSON(ctx, out, result));
  return result.outcome == "passed" ? 0 : result.outcome == "invalid" ? 3 : 2;
}

// The refusal document of err; its value is the exit code (3 for invalid, 2 otherwise).
base::Expected<int> writeCapabilityError(const base::Context& ctx, std::ostream& out, std::string_view action,
                                         const base::Error& err) {
  // Only errors of kind kKindInvalid become "invalid". Every other kind becomes "blocked", so a
  // store problem exits 2 while a bad request exits 3, and the error's code and message are the
  // single diagnostic.
  const cp::ErrorInfo info = cp::ErrorDetails(err);
  cp::Result result{.action = std::string(action),
                    .outcome = info.kind == cp::kKindInvalid ? "invalid" : "blocked",
                    .diagnostics = {{info.code, info.message}}};
  return writeCapabilityResult(ctx, out, std::move(result));
}

// kind picks the decoder: "install" and "update" have their own request types, and any other kind
// is decoded as a state request. For state requests, action picks the call, and any action that is
// neither "enable" nor "disable" revokes. The table in NewCapabilityCommand must therefore pair
// the "state" kind only with those three actions.
base::Expected<cp::Record> runRequest(const cp::Manager& manager, std::string_view action, std::string_view kind,
                                      std::string_view bytes) {
  if (kind == "install") {
    TX_TRY(cp::InstallRequest req, cp::DecodeInstallRequest(bytes));
    return manager.Install(req);
  }
  if (kind == "update") {
    TX_TRY(cp::UpdateRequest req, cp::DecodeUpdateRequest(bytes));
    return manager.Update(req);
  }
  TX_TRY(cp::StateRequest req, cp::DecodeStateRequest(bytes));
  if (action == "enable") return manager.Enable(req.ref);
  if (action == "disable") return manager.Disable(req.ref);
  return manager.Revoke(req.ref);
}

// Unlike the capabilities command, a store that cannot be opened or listed still yields a refusal
// document on standard output rather than a bare error.
std::unique_ptr<cliparse::Command> newListCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("list", "列出能力包 registry");
  cmd->SetArgs(cliparse::NoArgs());
  cmd->SetHandler([&rt](const base::Context& ctx, const std::vector<std::string>&) -> base::Expected<int> {
    std::ostream& out = *rt.stdoutStream;
    auto manager = rt.CapabilityManager();
    if (!manager) return writeCapabilityError(ctx, out, "list", manager.error());
    auto records = manager->List();
    if (!records) return writeCapabilityError(ctx, out, "list", records.error());
    return writeCapabilityResult(ctx, out, {.action = "list", .outcome = "passed", .packs = std::move(*records)});
  });
  return cmd;
}

// action and kind are captured by value because they are the caller's temporaries. The usage text
// tells the user that "-" may stand for standard input.
std::unique_ptr<cliparse::Command> newRequestCommand(CommandRuntime& rt, std::string action, std::string kind) {
  auto cmd = std::make_unique<cliparse::Command>(action + " <request-file|->", action + " capability-pack");
  cmd->SetArgs(cliparse::ExactArgs(1));
  cmd->SetHandler([&rt, action, kind](const base::Context& ctx,
                                      const std::vector<std::string>& args) -> base::Expected<int> {
    // A request that cannot be read returns the error before any document exists, so standard
    // output stays empty for a missing file.
    TX_TRY(std::string bytes, rt.ReadRequest(ctx, args[0]));
    std::ostream& out = *rt.stdoutStream;
    auto manager = rt.CapabilityManager();
    if (!manager) return writeCapabilityError(ctx, out, action, manager.error());
    auto record = runRequest(*manager, action, kind, bytes);
    if (!record) return writeCapabilityError(ctx, out, action, record.error());
    return writeCapabilityResult(ctx, out, {.action = action, .outcome = "passed", .pack = std::move(*record)});
  });
  return cmd;
}

}  // namespace

std::unique_ptr<cliparse::Command> NewCapabilityCommand(CommandRuntime& rt) {
  auto group = std::make_unique<cliparse::Command>("capability", "管理不可变项目能力包");
  group->AddCommand(newListCommand(rt));
  // Each pair is an action and its request kind; enable, disable and revoke share the
  // state-request decoder.
  const std::pair<const char*, const char*> requests[] = {
      {"install", "install"}, {"update", "update"}, {"enable", "state"}, {"disable", "state"}, {"revoke", "state"}};
  for (const auto& [action, kind] : requests) group->AddCommand(newRequestCommand(rt, action, kind));
  return group;
}

}  // namespace tarvinex::cli
