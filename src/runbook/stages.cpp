/*
 * Runs the stage sequences of a verified runbook call against the target file. RunApply surveys,
 * backs up, validates, changes and verifies, and restores automatically when verification fails.
 * RunRollback restores a saved rollback point. A stageLog records each stage's status, digests and
 * times; each stage's input digest comes from the request digest and the stage id. Apply saves a
 * rollback point before changing anything and consumes it when it gives up later, and lists every
 * stage after the one it stops at as skipped. Rollback returns only the stages that ran.
 */
#include "runbook/stages.h"

#include <fmt/format.h>

#include "base/digest.h"
#include "base/random.h"
#include "runbook/target.h"
#include "workspace/guard.h"
#include "workspace/owned_file.h"

namespace tarvinex::runbook {
namespace {

using localaction::Assertion;
using localaction::Diagnostic;
using localaction::StageResult;

// Used both as stage statuses and as sequence outcomes.
constexpr std::string_view kPassed = "passed";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kBlocked = "blocked";

// 16 random bytes give "rb-" plus 32 lowercase hex characters. If randomness fails, the id falls
// back to the current time in decimal nanoseconds.
std::string randomPointID() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) return fmt::format("rb-{}", base::Time::Now().UnixNano());
  return "rb-" + base::HexEncode(*bytes);
}

// The NUL separator keeps ("ab","c") and ("a","bc") from hashing the same bytes.
std::string digestOf(std::string_view a, std::string_view b) {
  std::string bytes(a);
  bytes.push_back('\0');
  bytes.append(b);
  return base::DigestBytes(bytes);
}

// The assertion's result is true only when the two strings are equal.
Assertion assertion(std::string id, std::string expected, std::string actual) {
  const bool ok = expected == actual;
  return Assertion{.id = std::move(id),
                   .expected = json::Value::String(std::move(expected)),
                   .actual = json::Value::String(std::move(actual)),
                   .result = ok};
}

// The stage records of one sequence, in the order they ran.
class stageLog {
 public:
  // The clock is held by reference and must outlive the log.
  stageLog(const Clock& clock, std::string requestDigest) : clock_(clock), requestDigest_(std::move(requestDigest)) {}

  // Opens a record that End completes; each Begin needs a matching End before the next Begin,
  // because End writes to the last record.
  void Begin(std::string_view id, std::string_view action) {
    StageResult s;
    s.id = id;
    s.action = action;
    s.inputDigest = InputDigest(id);
    s.startedAt = clock_();
    stages_.push_back(std::move(s));
  }
  // Ends the stage begun last.
  void End(std::string_view status, std::string outputDigest = {}, std::string rollbackPoint = {},
           std::string_view code = {}, std::string_view message = {}) {
    // Requires a prior Begin. endedAt is clamped so it never precedes startedAt, even if the clock
    // steps back.
    StageResult& s = stages_.back();
    s.status = status;
    s.endedAt = NotBefore(clock_, s.startedAt);
    s.outputDigest = std::move(outputDigest);
    s.rollbackPoint = std::move(rollbackPoint);
    if (!code.empty()) s.diagnostics.push_back(Diagnostic{.code = std::string(code), .message = std::string(message)});
  }
  // A record that starts and ends at the same instant and runs nothing.
  void Skip(std::string_view id, std::string_view action) {
    StageResult s;
    s.id = id;
    s.action = action;
    s.status = "skipped";
    s.inputDigest = InputDigest(id);
    s.startedAt = clock_();
    s.endedAt = s.startedAt;
    stages_.push_back(std::move(s));
  }
  std::string InputDigest(std::string_view id) const { return digestOf(requestDigest_, id); }
  size_t Size() const { return stages_.size(); }
  // Moves the records out, so Take is called once, when the sequence finishes.
  std::vector<StageResult> Take() { return std::move(stages_); }

 private:
  const Clock& clock_;
  std::string requestDigest_;
  std::vector<StageResult> stages_;
};

struct applyStage {
  std::string_view id;
  std::string_view action;
};
// finishApply uses the number of recorded stages as an index into this table, so RunApply must
// begin its stages in exactly this order. For example, stopping at validate leaves 3 records, so
// change, verify and rollback are skipped; a passing verify leaves 5, so only rollback is skipped.
constexpr applyStage kApplyStages[] = {
    {"survey", "file.inspect@v1"},           {"backup", "file.backup@v1"},
    {"validate", "file.replace.validate@v1"}, {"change", "file.replace.atomic@v1"},
    {"verify", "file.digest.verify@v1"},      {"rollback", "file.rollback.restore@v1"},
};

// The apply sequence's ending: every stage after the last one recorded is listed as skipped.
StageOutcome finishApply(stageLog& log, StageOutcome out) {
  for (size_t i = log.Size(); i < std::size(kApplyStages); ++i) log.Skip(kApplyStages[i].id, kApplyStages[i].action);
  out.stages = log.Take();
  return out;
}

// Overwrites the outcome and appends one diagnostic.
void diagnose(StageOutcome& out, std::string_view outcome, std::string_view code, std::string_view message) {
  out.outcome = outcome;
  out.diagnostics.push_back(Diagnostic{.code = std::string(code), .message = std::string(message)});
}

// The automatic rollback after a failed verification: the rollback stage, and whether it restored
// the file.
bool restoreRollback(stageLog& log, std::string_view before, const TargetHandle& target, const StateStore& state,
                     const RollbackRecord& point) {
  // Restores only if the file still holds what apply wrote (afterSha256). It then rewrites the
  // backed-up bytes with the saved mode and rereads them against beforeSha256. Only after that
  // does it consume the point. Each failure ends the stage blocked and leaves the point
  // unconsumed.
  log.Begin("rollback", "file.rollback.restore@v1");
  auto current = target.Read();
  if (!current || base::DigestBytes(*current) != point.afterSha256) {
    log.End(kBlocked, {}, {}, "rollback_precondition_failed", "automatic rollback precondition failed");
    return false;
  }
  if (!target.Replace(before, point.mode)) {
    log.End(kBlocked, {}, {}, "rollback_change_failed", "automatic rollback replacement failed");
    return false;
  }
  auto restored = target.Read();
  if (!restored || base::DigestBytes(*restored) != point.beforeSha256) {
    log.End(kBlocked, {}, {}, "rollback_verify_failed", "automatic rollback verification failed");
    return false;
  }
  if (!state.ConsumeRollback(point)) {
    log.End(kBlocked, {}, {}, "rollback_state_failed", "automatic rollback state failed");
    return false;
  }
  log.End(kPassed, point.beforeSha256, point.id);
  return true;
}

}  // namespace

// The clock's reading, raised to `floor` if it is earlier.
base::Time NotBefore(const Clock& clock, base::Time floor) {
  base::Time t = clock();
  return t < floor ? floor : t;
}

StageOutcome RunApply(const StageEnv& env) {
  const VerifiedInvocation& call = env.call;
  const FileReplaceInput& in = call.replace;
  stageLog log(env.clock, call.requestDigest);
  StageOutcome out;
  // The target id is the digest of root and path, NUL-separated.
  out.targetId = digestOf(in.root, in.path);

  log.Begin("survey", "file.inspect@v1");
  // If the context reports an error, the survey stops before the target is opened.
  if (env.ctx.Err()) {
    log.End(kBlocked, {}, {}, "stage_blocked", "survey was interrupted");
    diagnose(out, kBlocked, "survey_blocked", "runbook survey was interrupted");
    return finishApply(log, std::move(out));
  }
  std::string before;
  // Opens the target under the grant's resolved write roots and fills `before` with its current
  // bytes.
  auto target = TargetHandle::Open(in.root, in.path, call.writeRoots, before);
  if (!target) {
    log.End(kBlocked, {}, {}, "target_unavailable", "registered target is unavailable");
    diagnose(out, kBlocked, "target_unavailable", "registered target is unavailable");
    return finishApply(log, std::move(out));
  }
  const std::string beforeDigest = base::DigestBytes(before);
  log.End(kPassed, beforeDigest);

  log.Begin("backup", "file.backup@v1");
  // The point stores the root as the opened target reports it, not the input's. It records the
  // surveyed digest and the digest the change is meant to produce, so both restore paths can check
  // which state the file is in.
  RollbackRecord point{.apiVersion = std::string(kRollbackAPIVersion),
                       .id = randomPointID(),
                       .projectId = call.invocation.projectId,
                       .machineId = call.invocation.machineId,
                       .runbook = call.invocation.runbook,
                       .root = target->Root(),
                       .path = in.path,
                       .beforeSha256 = beforeDigest,
                       .afterSha256 = in.contentSha256,
                       .mode = static_cast<uint32_t>(target->Mode()),
                       .size = static_cast<int64_t>(before.size()),
                       .createdAt = env.clock()};
  // The backed-up bytes are saved with the point. If saving fails, nothing has been changed yet.
  if (!env.state.SaveRollback(before, point)) {
    log.End(kBlocked, {}, {}, "backup_unavailable", "rollback point could not be committed");
    diagnose(out, kBlocked, "backup_unavailable", "rollback point could not be committed");
    return finishApply(log, std::move(out));
  }
  log.End(kPassed, beforeDigest, point.id);
  const std::string runbookRef = call.invocation.runbook.id + "@" + call.invocation.runbook.version;
  out.artifacts.push_back(localaction::Artifact{
      .artifactId = point.id,
      .kind = "runbook-rollback-point",
      .sha256 = beforeDigest,
      .size = point.size,
      .mime = "application/octet-stream",
      .producer = {.tool = env.tool.name, .version = env.tool.version, .action = "runbook.apply@v1"},
      .storageRef = "runbook-state://rollback/" + point.id,
      .metadata = {{"runbook", runbookRef}, {"targetDigest", out.targetId}}});
  // Giving up after the backup uses the point up; a failure to mark it changes nothing more.
  auto giveUp = [&] { (void)env.state.ConsumeRollback(point); };

  log.Begin("validate", "file.replace.validate@v1");
  // The surveyed content must be what the input expects to replace.
  if (beforeDigest != in.expectedSha256) {
    log.End(kFailed, beforeDigest, {}, "precondition_failed", "registered pre-change digest does not match the target");
    diagnose(out, kFailed, "precondition_failed", "registered pre-change digest does not match the target");
    out.assertions.push_back(assertion("runbook.completed", "completed", "precondition_failed"));
    giveUp();
    return finishApply(log, std::move(out));
  }
  log.End(kPassed, in.contentSha256);

  log.Begin("change", "file.replace.atomic@v1");
  // Rereads just before replacing, so a change made since the survey stops the run instead of
  // being overwritten.
  auto current = target->Read();
  if (!current || base::DigestBytes(*current) != beforeDigest) {
    log.End(kFailed, {}, {}, "target_changed", "target changed after survey");
    diagnose(out, kFailed, "target_changed", "target changed after survey");
    out.assertions.push_back(assertion("runbook.completed", "completed", "target_changed"));
    giveUp();
    return finishApply(log, std::move(out));
  }
  // The replacement keeps the file's current mode.
  if (!target->Replace(call.content, target->Mode())) {
    log.End(kBlocked, {}, {}, "change_failed", "atomic replacement failed");
    diagnose(out, kBlocked, "change_failed", "atomic replacement failed");
    giveUp();
    return finishApply(log, std::move(out));
  }
  log.End(kPassed, in.contentSha256);

  log.Begin("verify", "file.digest.verify@v1");
  // Succeeds only if the reread bytes hash to the content digest the input registered.
  auto after = target->Read();
  if (after && base::DigestBytes(*after) == in.contentSha256) {
    log.End(kPassed, in.contentSha256);
    out.outcome = kPassed;
    out.assertions.push_back(assertion("runbook.completed", "completed", "completed"));
    out.assertions.push_back(assertion("target.digest", in.contentSha256, in.contentSha256));
    return finishApply(log, std::move(out));
  }
  // The verify stage fails first; restoreRollback then records a sixth stage, so no stage is
  // listed as skipped.
  log.End(kFailed, {}, {}, "verification_failed", "post-change verification failed");
  if (restoreRollback(log, before, *target, env.state, point)) {
    diagnose(out, kFailed, "change_failed_rolled_back",
             "post-change verification failed and the registered rollback point was restored");
    out.assertions.push_back(assertion("runbook.completed", "completed", "rolled_back"));
  } else {
    // A failed automatic rollback makes the outcome blocked and adds no completion assertion.
    diagnose(out, kBlocked, "rollback_failed", "post-change verification and automatic rollback failed");
  }
  return finishApply(log, std::move(out));
}

StageOutcome RunRollback(const StageEnv& env) {
  const VerifiedInvocation& call = env.call;
  const std::string& id = call.rollback.rollbackPointId;
  stageLog log(env.clock, call.requestDigest);
  StageOutcome out;
  // For rollback, the target id is the digest of the point id.
  out.targetId = base::DigestBytes(id);
  // Ends the open stage, records the same diagnostic on the outcome, and returns only the stages
  // so far; later stages are not listed. Stage status and outcome may differ, as with a consumed
  // point: the stage fails and the outcome is invalid.
  auto finish = [&](std::string_view status, std::string_view outcome, std::string_view code, std::string_view message,
                    std::string output = {}) {
    log.End(status, std::move(output), {}, code, message);
    diagnose(out, outcome, code, message);
    out.stages = log.Take();
    return std::move(out);
  };

  log.Begin("survey", "rollback-point.inspect@v1");
  if (env.ctx.Err()) return finish(kBlocked, kBlocked, "survey_blocked", "rollback survey was interrupted");
  auto loaded = env.state.LoadRollback(id);
  // A point is usable only if it loads and matches the invocation's project, machine and runbook.
  // Its stored root, resolved through links, must also lie within one of the grant's write roots.
  bool usable = loaded.has_value();
  if (usable) {
    const RollbackRecord& r = loaded->record;
    auto root = workspace::ResolveLinks(r.root);
    usable = r.projectId == call.invocation.projectId && r.machineId == call.invocation.machineId &&
             r.runbook == call.invocation.runbook && root && workspace::WithinAny(*root, call.writeRoots);
  }
  if (!usable) {
    return finish(kBlocked, kBlocked, "rollback_point_unavailable", "registered rollback point is unavailable");
  }
  const RollbackRecord& point = loaded->record;
  // A consumed point refuses a second restore and reports its before digest as the stage output.
  if (point.consumedAt) {
    return finish(kFailed, localaction::kOutcomeInvalid, "rollback_point_consumed", "rollback point was already consumed",
                  point.beforeSha256);
  }
  log.End(kPassed, point.beforeSha256, point.id);

  log.Begin("validate", "rollback-point.validate@v1");
  std::string current;
  // The file must still hold exactly what apply wrote; any other content fails the precondition.
  auto target = TargetHandle::Open(point.root, point.path, call.writeRoots, current);
  if (!target || base::DigestBytes(current) != point.afterSha256) {
    out.assertions.push_back(assertion("rollback.completed", "completed", "precondition_failed"));
    return finish(kFailed, kFailed, "rollback_precondition_failed", "target no longer matches the rollback point");
  }
  log.End(kPassed, point.afterSha256);

  log.Begin("change", "file.rollback.restore@v1");
  // Writes the backed-up bytes back with the mode saved in the point.
  if (!target->Replace(loaded->content, point.mode)) {
    return finish(kBlocked, kBlocked, "rollback_change_failed", "rollback replacement failed");
  }
  log.End(kPassed, point.beforeSha256);

  log.Begin("verify", "file.digest.verify@v1");
  auto restored = target->Read();
  if (!restored || base::DigestBytes(*restored) != point.beforeSha256) {
    return finish(kBlocked, kBlocked, "rollback_verify_failed", "rollback verification failed");
  }
  // The point is consumed only after the restore is verified. If consuming fails, the file is
  // already restored but the outcome is blocked.
  if (!env.state.ConsumeRollback(point)) {
    return finish(kBlocked, kBlocked, "rollback_state_failed", "rollback consumption could not be committed");
  }
  log.End(kPassed, point.beforeSha256);
  out.outcome = kPassed;
  // Both sides are beforeSha256, which the verify stage has just confirmed.
  out.assertions.push_back(assertion("rollback.completed", point.beforeSha256, point.beforeSha256));
  out.stages = log.Take();
  return out;
}

}  // namespace tarvinex::runbook
