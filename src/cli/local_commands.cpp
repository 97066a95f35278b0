// version, env probe and evidence upload: the local-action commands besides run.

#include "buildinfo/buildinfo.h"
#include "cli/commands.h"

namespace tarvinex::cli {
namespace {

// One entry of the version document's profile list; planned is an optional field, while id and
// available are required.
struct profileEntry {
  std::string id;
  bool available = false;
  std::string planned;
  // JsonFields maps each member to its JSON key for the json encoder and decoder.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &profileEntry::id), json::Field("available", &profileEntry::available),
                           json::OptField("planned", &profileEntry::planned));
  }
};

struct versionDocument {
  buildinfo::Info tool;
  std::vector<profileEntry> profiles;
  std::vector<std::string> interfaces;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("tool", &versionDocument::tool), json::Field("profiles", &versionDocument::profiles),
                           json::Field("interfaces", &versionDocument::interfaces));
  }
};

struct evidenceUploadRequest {
  // Kept as raw JSON so the engine parses the spec itself through ExecuteJSON.
  json::Raw spec;
  std::vector<localaction::UploadTarget> targets;
  static constexpr std::string_view kJsonName = "evidenceUploadRequest";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("spec", &evidenceUploadRequest::spec),
                           json::Field("targets", &evidenceUploadRequest::targets));
  }
};

struct evidenceUploadResponse {
  localaction::Result result;
  std::vector<localaction::ArtifactCommitReceipt> receipts;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("result", &evidenceUploadResponse::result),
                           json::Field("receipts", &evidenceUploadResponse::receipts));
  }
};

}  // namespace

// rt is captured by reference, so the CommandRuntime must outlive the returned command.
std::unique_ptr<cliparse::Command> NewVersionCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("version", "输出工具版本和构建信息");
  cmd->SetArgs(cliparse::NoArgs());
  cmd->SetHandler([&rt](const base::Context& ctx, const std::vector<std::string>&) -> base::Expected<int> {
    // Profiles and interfaces are fixed here; only the tool information comes from the build.
    versionDocument doc{.tool = buildinfo::Current(),
                        .profiles = {{"verification", true, ""}, {"workspace", true, ""}},
                        .interfaces = {"cli", "mcp"}};
    TX_TRY_STATUS(EncodeJSON(ctx, *rt.stdoutStream, doc));
    return 0;
  });
  return cmd;
}

std::unique_ptr<cliparse::Command> NewEnvCommand(CommandRuntime& rt) {
  auto group = std::make_unique<cliparse::Command>("env", "探测本机环境");
  auto probe = std::make_unique<cliparse::Command>("probe", "按登记表探测本机能力");
  probe->SetArgs(cliparse::NoArgs());
  // Held by shared_ptr because the flag writes into it during parsing and the handler reads it
  // later; the handler's copy keeps it alive after this function returns.
  auto tools = std::make_shared<std::vector<std::string>>();
  probe->Flags().StringSliceFlag("tool", tools.get(), {}, "只探测指定登记工具，可重复");
  // Raw pointer to the subcommand; it stays valid while the group, which takes ownership below, is
  // alive.
  cliparse::Command* self = probe.get();
  probe->SetHandler([&rt, tools, self](const base::Context& ctx,
                                       const std::vector<std::string>&) -> base::Expected<int> {
    localaction::Spec spec;
    spec.apiVersion = localaction::kSpecAPIVersion;
    spec.kind = localaction::kSpecKind;
    spec.metadata = {"env-probe", "1.0.0"};
    spec.action = {"env.probe", "v1"};
    localaction::EnvProbeInputs inputs;
    // Changed tells an omitted --tool from a given one, so inputs.tools is set only when the user
    // passed the flag.
    if (self->Changed("tool")) inputs.tools = *tools;
    TX_TRY(spec.inputs.bytes, json::Marshal(inputs));
    TX_TRY(localaction::Engine engine, rt.Engine());
    // The engine's result, failed or not, goes to WriteResult, whose return becomes the handler's
    // result.
    return WriteResult(ctx, *rt.stdoutStream, engine.Execute(ctx, spec));
  });
  group->AddCommand(std::move(probe));
  return group;
}

std::unique_ptr<cliparse::Command> NewEvidenceCommand(CommandRuntime& rt) {
  auto group = std::make_unique<cliparse::Command>("evidence", "采集并提交证据");
  auto upload = std::make_unique<cliparse::Command>("upload <request-file|->", "执行 verification 规格并上传已落地工件");
  upload->SetArgs(cliparse::ExactArgs(1));
  upload->SetHandler([&rt](const base::Context& ctx, const std::vector<std::string>& args) -> base::Expected<int> {
    TX_TRY(std::string bytes, rt.ReadRequest(ctx, args[0]));
    evidenceUploadRequest req;
    // A request that fails to decode returns an error with this prefix, and no spec is executed.
    if (auto s = json::DecodeStrict(bytes, req); !s) {
      return base::Fail(base::Wrap(std::move(s).error(), "invalid evidence upload request: "));
    }
    TX_TRY(localaction::Engine engine, rt.Engine());
    evidenceUploadResponse resp;
    resp.result = engine.ExecuteJSON(ctx, req.spec.bytes);
    // Upload runs only when the spec passed; otherwise the response carries the failing result and
    // no receipts.
    if (resp.result.ExitCode() == 0) {
      auto up = engine.Upload(ctx, req.targets, resp.result);
      resp.result = std::move(up.result);
      resp.receipts = std::move(up.receipts);
    }
    TX_TRY_STATUS(EncodeJSON(ctx, *rt.stdoutStream, resp));
    // The exit code is the upload's result when upload ran, else the execution result.
    return resp.result.ExitCode();
  });
  group->AddCommand(std::move(upload));
  return group;
}

}  // namespace tarvinex::cli
