// Execution plans: what a verified invocation may run. Every program, script and pack file that
// runs is read once here, digested, and kept in a sealed memfd that the sandbox shows at its path,
// so the bytes that ran are the bytes whose digest the result names.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/digest.h"
#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "capabilitypack/schema.h"
#include "json/bind.h"
#include "workspace/engine_internal.h"
#include "workspace/owned_file.h"

namespace tarvinex::workspace {
namespace {

// Upper bound of 1 MiB on an adapter manifest; a longer one fails the read and is reported as a
// digest mismatch.
constexpr int64_t kMaxAdapterManifestBytes = 1 << 20;
// Fixed platform pair that chooses a capability pack's entrypoint; a pack without a linux/amd64
// entry is refused.
constexpr std::string_view kLinuxOS = "linux";
constexpr std::string_view kBuildArch = "amd64";

base::Unexpected<base::Error> fail(std::string_view message) { return base::Fail(std::string(message)); }

// A program authorised by the grant: its resolved path and the pinned bytes of its digest.
struct Authorized {
  // Link-free path; every grant and root comparison uses this form.
  std::string path;
  // The digest together with the sealed memfd holding the same bytes.
  PinnedDigest pinned;
};

// An entry matches when its resolved absolute path equals `resolved` and its digest is empty or
// equal; relative entries and entries that do not resolve are skipped. For example, an entry
// "/usr/bin/python3" that links to "/usr/bin/python3.12" authorises a resolved
// "/usr/bin/python3.12" of any digest when its sha256 is empty.
bool grantAuthorizes(const ExecutionGrant& grant, const std::string& resolved, const std::string& digest) {
  for (const auto& e : grant.process.executables) {
    if (!e.path.starts_with('/')) continue;
    auto p = ResolveLinks(base::Clean(e.path));
    if (p && *p == resolved && (e.sha256.empty() || e.sha256 == digest)) return true;
  }
  return false;
}

// stat follows links and needs at least one execute bit; PinFile repeats the checks on the
// descriptor it reads.
bool runnableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Order of checks: resolve, runnable, pin, requested digest, grant. Both digest comparisons use
// the digest of the pinned bytes, which are the bytes the sandbox will run; a relative `path` is
// joined to `base`.
base::Expected<Authorized> authorizedExecutable(const VerifiedInvocation& v, std::string_view path,
                                                std::string_view requested, std::string_view base) {
  std::string p = path.starts_with('/') ? std::string(path) : base::Join({base, path});
  auto resolved = ResolveLinks(base::Clean(p));
  if (!resolved) return fail("executable is unavailable");
  if (!runnableFile(*resolved)) return fail("executable is not a runnable regular file");
  auto pinned = PinFile(*resolved, true);
  if (!pinned) return fail("executable digest cannot be calculated");
  // An empty requested digest skips this check, but a digest pinned in the grant entry still
  // applies.
  if (!requested.empty() && requested != pinned->digest) return fail("executable digest does not match request");
  if (!grantAuthorizes(v.grant, *resolved, pinned->digest)) return fail("executable is outside the execution grant");
  return Authorized{std::move(*resolved), std::move(*pinned)};
}

base::Expected<Authorized> authorizedCapabilityExecutable(const VerifiedInvocation& v, const std::string& path,
                                                          const std::string& manifestDigest, const std::string& root) {
  // Relative entrypoints must stay inside the pack root after links are resolved; absolute ones
  // are bounded only by the grant check below.
  const bool relative = !path.starts_with('/');
  auto resolved = ResolveLinks(base::Clean(relative ? base::Join({root, path}) : path));
  if (!resolved || (relative && !WithinAny(*resolved, {root}))) return fail("capability-pack executable is unavailable");
  if (!runnableFile(*resolved)) return fail("capability-pack executable is not runnable");
  auto pinned = PinFile(*resolved, true);
  if (!pinned || (!manifestDigest.empty() && manifestDigest != pinned->digest)) {
    return fail("capability-pack executable digest does not match its manifest");
  }
  if (!grantAuthorizes(v.grant, *resolved, pinned->digest)) {
    return fail("capability-pack executable is outside the execution grant");
  }
  return Authorized{std::move(*resolved), std::move(*pinned)};
}

// Pack programs are always joined under the root, must not escape it, need no execute bit, and
// their digest must equal the manifest's exactly.
base::Expected<Authorized> resolvePackFile(const std::string& path, const std::string& digest, const std::string& root) {
  auto resolved = ResolveLinks(base::Clean(base::Join({root, path})));
  struct stat st {};
  if (!resolved || !WithinAny(*resolved, {root}) || ::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("capability-pack program is unavailable");
  }
  auto pinned = PinFile(*resolved, false);
  if (!pinned || pinned->digest != digest) return fail("capability-pack program digest does not match its manifest");
  return Authorized{std::move(*resolved), std::move(*pinned)};
}

// Checks in order: a strict JSON object, valid names in allowedInput, no argument outside
// allowedInput, and every requiredInput present. For example, with allowed {"prompt"} and
// arguments {"prompt":1,"seed":2}, the call fails on "seed".
base::Status validateAdapterArguments(std::string_view arguments, const AdapterManifest& m) {
  std::map<std::string, json::Raw> args;
  if (!json::DecodeStrict(arguments, args)) return fail("adapter arguments must be one strict JSON object");
  for (const auto& name : m.allowedInput) {
    if (!ValidGovernanceID(name)) return fail("adapter input schema is invalid");
  }
  for (const auto& [name, value] : args) {
    if (std::find(m.allowedInput.begin(), m.allowedInput.end(), name) == m.allowedInput.end()) {
      return base::Fail(base::Errorf("adapter argument {} is not registered", base::Quote(name)));
    }
  }
  for (const auto& name : m.requiredInput) {
    if (!args.contains(name)) return base::Fail(base::Errorf("adapter argument {} is required", base::Quote(name)));
  }
  return {};
}

// `exe.path` is copied into `executable` before it is moved into the pinned list, so that
// assignment must come first. The executable's bytes are shown read-and-execute at 0555.
SandboxRequest baseRequest(const Engine::State& e, const VerifiedInvocation& v, Authorized exe,
                           std::vector<std::string> args, std::string cwd) {
  SandboxRequest r;
  r.executable = exe.path;
  r.args = std::move(args);
  r.cwd = std::move(cwd);
  r.readRoots = v.readRoots;
  r.maxOutputBytes = v.maxOutputBytes;
  r.pinned.push_back({std::move(exe.path), std::move(exe.pinned.data), 0555});
  r.privatePaths = e.privatePaths;
  return r;
}

// The executable's digest stands as the plan's content digest; a relative executable path is
// resolved against the checked working directory.
base::Expected<ExecutionPlan> processPlan(const Engine::State& e, const VerifiedInvocation& v, const ProcessInput& in) {
  TX_TRY(std::string cwd, ResolvePath(in.cwd, "", v.readRoots, true));
  TX_TRY(Authorized exe, authorizedExecutable(v, in.executable.path, in.executable.sha256, cwd));
  ExecutionPlan plan;
  plan.contentDigest = exe.pinned.digest;
  plan.metadata = {{"executable", base::Base(exe.path)}, {"executableDigest", exe.pinned.digest}};
  plan.request = baseRequest(e, v, std::move(exe), in.args, std::move(cwd));
  plan.request.env = in.env;
  return plan;
}

// The script needs no execute bit but must match its requested digest exactly; the plan's content
// digest is the script's, while the interpreter is recorded in the metadata.
base::Expected<ExecutionPlan> scriptPlan(const Engine::State& e, const VerifiedInvocation& v, const ScriptInput& in) {
  TX_TRY(std::string cwd, ResolvePath(in.cwd, "", v.readRoots, true));
  TX_TRY(std::string script, ResolvePath(in.script.path, cwd, v.readRoots, false));
  auto pinnedScript = PinFile(script, false);
  if (!pinnedScript || pinnedScript->digest != in.script.sha256) return fail("script digest does not match request");
  TX_TRY(Authorized interpreter, authorizedExecutable(v, in.interpreter.path, in.interpreter.sha256, cwd));
  ExecutionPlan plan;
  plan.contentDigest = pinnedScript->digest;
  plan.metadata = {{"interpreter", base::Base(interpreter.path)}, {"interpreterDigest", interpreter.pinned.digest}};
  // For script "/w/run.py" with args ["-v"], the interpreter receives ["/w/run.py", "-v"].
  std::vector<std::string> args{script};
  args.insert(args.end(), in.args.begin(), in.args.end());
  plan.request = baseRequest(e, v, std::move(interpreter), std::move(args), std::move(cwd));
  // The script is pinned read-only at 0444 next to the interpreter, so the bytes run are the bytes
  // whose digest was checked.
  plan.request.pinned.push_back({script, std::move(pinnedScript->data), 0444});
  plan.request.env = in.env;
  return plan;
}

// Needs a pack store. The pack must be enabled, each of its required scopes must be in the grant,
// and the arguments must match its input schema; the entrypoint and optional program are then
// pinned under the resolved pack root.
base::Expected<ExecutionPlan> capabilityPlan(const Engine::State& e, const VerifiedInvocation& v,
                                             const AdapterInput& in, std::string cwd) {
  if (!e.packs) {
    return base::Fail(capabilitypack::NewPackError(capabilitypack::kKindBlocked, "capability_store_unavailable",
                                                   "capability-pack state is unavailable"));
  }
  TX_TRY(capabilitypack::Resolved pack, e.packs->ResolveEnabled(*in.capability));
  for (const auto& scope : pack.manifest.requiredScopes) {
    if (std::find(v.grant.scopes.begin(), v.grant.scopes.end(), scope) == v.grant.scopes.end()) {
      return fail("capability-pack required scope is outside the execution grant");
    }
  }
  if (!capabilitypack::ValidateValue(pack.adapter.inputSchema.bytes, in.arguments.bytes)) {
    return fail("capability-pack arguments do not match the registered schema");
  }
  auto entry = pack.adapter.SelectEntrypoint(kLinuxOS, kBuildArch);
  if (!entry) {
    return base::Fail(capabilitypack::NewPackError(capabilitypack::kKindBlocked, "pack_platform_unsupported",
                                                   "capability-pack has no entrypoint for this platform"));
  }
  // The root is resolved so that WithinAny compares it with children in the same link-free form.
  auto root = ResolveLinks(pack.Root);
  if (!root) return fail("capability-pack executable is unavailable");
  TX_TRY(Authorized exe, authorizedCapabilityExecutable(v, entry->executable.path, entry->executable.sha256, *root));
  std::vector<std::string> args;
  std::optional<Authorized> program;
  if (entry->program) {
    // The pack program goes first in the arguments, ahead of the adapter's own arguments, so the
    // entrypoint receives it as its first argument.
    TX_TRY(program, resolvePackFile(entry->program->path, entry->program->sha256, *root));
    args.push_back(program->path);
  }
  args.insert(args.end(), pack.adapter.args.begin(), pack.adapter.args.end());
  ExecutionPlan plan;
  plan.contentDigest = pack.record.digest;
  plan.metadata = {{"capabilityPack", pack.record.id + "@" + pack.record.version},
                   {"capabilityPackDigest", pack.record.digest},
                   {"adapter", pack.adapter.id + "@" + pack.adapter.version},
                   {"entrypointDigest", exe.pinned.digest}};
  // Carries the adapter's output schema, the kind of schema ValidateCapabilityResult checks
  // result.json against.
  plan.resultSchema = pack.adapter.outputSchema.bytes;
  plan.request = baseRequest(e, v, std::move(exe), std::move(args), std::move(cwd));
  // The pack root becomes readable in the sandbox, so the pack's other files can be reached there.
  plan.request.readRoots.push_back(*root);
  if (program) plan.request.pinned.push_back({program->path, std::move(program->pinned.data), 0444});
  plan.request.stdinData = in.arguments.bytes;
  return plan;
}

// Unlike process and script plans, the adapter working directory must be absolute. A capability
// reference bypasses the manifest path entirely.
base::Expected<ExecutionPlan> adapterPlan(const Engine::State& e, const VerifiedInvocation& v, const AdapterInput& in) {
  if (!in.cwd.starts_with('/')) return fail("requested path is outside granted read roots");
  TX_TRY(std::string cwd, ResolvePath(in.cwd, "", v.readRoots, true));
  if (in.capability) return capabilityPlan(e, v, in, std::move(cwd));
  TX_TRY(std::string manifestPath, ResolvePath(in.manifest.path, cwd, v.readRoots, false));
  auto bytes = base::ReadFileLimited(manifestPath, kMaxAdapterManifestBytes);
  // A read failure and a digest mismatch give the same message.
  if (!bytes || base::DigestBytes(*bytes) != in.manifest.sha256) {
    return fail("adapter manifest digest does not match request");
  }
  AdapterManifest m;
  if (!json::DecodeStrict(*bytes, m) || m.apiVersion != capabilitypack::kAdapterAPIVersion ||
      m.kind != capabilitypack::kAdapterKind || !ValidGovernanceID(m.id) || !ValidGovernanceID(m.version)) {
    return fail("adapter manifest is invalid");
  }
  TX_TRY_STATUS(validateAdapterArguments(in.arguments.bytes, m));
  // A relative entrypoint is resolved against the manifest's directory, not the working directory.
  TX_TRY(Authorized exe, authorizedExecutable(v, m.entrypoint.path, m.entrypoint.sha256, base::Dir(manifestPath)));
  ExecutionPlan plan;
  plan.contentDigest = in.manifest.sha256;
  plan.metadata = {{"adapter", m.id + "@" + m.version}, {"entrypointDigest", exe.pinned.digest}};
  plan.request = baseRequest(e, v, std::move(exe), m.args, std::move(cwd));
  plan.request.stdinData = in.arguments.bytes;
  return plan;
}

}  // namespace

// Copies a regular file into a sealed memfd while hashing it, so the digest and the bytes later
// shown to the sandbox cannot differ. Executables also need an execute bit, and a failure of
// either check is reported as EACCES. The shared_ptr lets every copy of the plan share the single
// descriptor.
base::Expected<PinnedDigest> PinFile(const std::string& path, bool executable) {
  TX_TRY(base::UniqueFd in, base::OpenRead(path));
  TX_TRY(struct stat st, base::Fstat(in.Get(), path));
  if (!S_ISREG(st.st_mode) || (executable && (st.st_mode & 0111) == 0)) {
    return base::Fail(base::PathError("open", path, EACCES));
  }
  auto data = std::make_shared<base::UniqueFd>(::memfd_create("tarvinex-pinned", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!data->Valid()) return base::Fail(base::PathError("memfd_create", path, errno));
  base::Sha256Hasher hasher;
  char buf[1 << 16];
  // No further than the checked size and one byte: a file that grows is seen, not followed.
  int64_t left = st.st_size + 1;
  while (left > 0) {
    ssize_t n = ::read(in.Get(), buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    // Interrupted or would-block reads are retried instead of ending the copy early.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    left -= n;
    std::string_view chunk(buf, static_cast<size_t>(n));
    hasher.Update(chunk);
    while (!chunk.empty()) {
      ssize_t w = ::write(data->Get(), chunk.data(), chunk.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return base::Fail(base::PathError("write", "memfd", w < 0 ? errno : EIO));
      chunk.remove_prefix(static_cast<size_t>(w));
    }
  }
  // For a checked size of 10, `left` starts at 11: reading exactly 10 bytes then reaching EOF
  // leaves 1. A file that shrank to 8 leaves 3, and one that grew is read to 11 and leaves 0; both
  // are refused.
  if (left != 1) return base::Fail(base::PathError("read", path, EAGAIN));
  // The seals forbid any later write, resize or removal of the seals, and rewinding to 0 makes the
  // first reader start at the first byte.
  if (::fcntl(data->Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
      ::lseek(data->Get(), 0, SEEK_SET) != 0) {
    return base::Fail(base::PathError("seal", "memfd", errno));
  }
  return PinnedDigest{"sha256:" + base::HexEncode(hasher.Finish()), std::move(data)};
}

// Dispatches on the input's alternative; any other alternative has no plan and fails here.
base::Expected<ExecutionPlan> PreparePlan(const Engine::State& engine, const VerifiedInvocation& verified) {
  if (const auto* p = std::get_if<ProcessInput>(&verified.input)) return processPlan(engine, verified, *p);
  if (const auto* s = std::get_if<ScriptInput>(&verified.input)) return scriptPlan(engine, verified, *s);
  if (const auto* a = std::get_if<AdapterInput>(&verified.input)) return adapterPlan(engine, verified, *a);
  return fail("workspace tool has no execution plan");
}

}  // namespace tarvinex::workspace
