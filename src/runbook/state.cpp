/*
 * Keeps the runbook state directory on disk. Prepare creates and checks the root and its four
 * private subdirectories, and Reserve and SaveRollback run it first. Reserve and Complete bracket
 * one request under an idempotency key. Reserve reads any stored record first; only when there is
 * none does it create the lock exclusively and read again. Complete writes the record before it
 * unlinks the lock, so a finished key's record exists before its lock goes. SaveRollback,
 * LoadRollback and ConsumeRollback manage rollback points, and WriteAudit stores one result per
 * invocation digest. Every read goes through ReadBoundedRegular and every replaceable write
 * through WriteAtomic.
 */
#include "runbook/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/digest.h"
#include "base/file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "workspace/guard.h"
#include "workspace/owned_file.h"

namespace tarvinex::runbook {

// Defines the JSON binding that the header declares for RollbackRecord, using its JsonFields list.
TX_JSON_DEFINE(RollbackRecord);

namespace {

// Compact, HTML-escaped output for idempotency records and rollback point records; the audit file
// takes the result's own MarshalJSON bytes instead.
constexpr json::WriteOptions kStored{.escapeHTML = true, .indent = false};
constexpr const char* kLinkMessage = "runbook state directory must not traverse symbolic links";

// The stored form of a finished key. The result is kept as raw JSON bytes and decoded separately
// by localaction::DecodeResult, so a replay returns what Complete encoded.
struct idempotencyRecord {
  std::string contentDigest;
  json::Raw result;
  static constexpr std::string_view kJsonName = "idempotencyRecord";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("contentDigest", &idempotencyRecord::contentDigest),
                           json::Field("result", &idempotencyRecord::result));
  }
};

// Shared by two paths: a stored record bound to another digest, and a lock holding another valid
// digest.
base::Error conflictError() {
  return base::Error("idempotency key is already bound to different content").WithCode(kIdempotencyConflict);
}

// The file name part of a key's or digest's state file: the 64 hex digits.
std::string hexOf(std::string_view digestText) { return std::string(digestText.substr(7)); }

// No component of `path`, up to the root, is a symbolic link; missing ones are fine.
base::Status noLinkAncestors(const std::string& path) {
  // The loop ends only when p is "/", so the path and each parent that base::Dir yields on the way
  // are checked.
  for (std::string p = path;; p = base::Dir(p)) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return base::Fail(kLinkMessage);
    } else if (errno != ENOENT) {
      return base::Fail(base::PathError("lstat", p, errno));
    }
    if (p == "/") return {};
  }
}

// The ancestors are checked before MakeDirs so that nothing is created through a link, and again
// afterwards in case a component was swapped meanwhile. Existing directories keep their mode: in
// the tests, an existing 0750 locks directory is refused here rather than repaired.
base::Status ensurePrivateDirectory(const std::string& path) {
  if (!base::CallablePath(path)) return base::Fail(base::PathError("mkdir", path, EINVAL));
  TX_TRY_STATUS(noLinkAncestors(path));
  TX_TRY_STATUS(base::MakeDirs(path, 0700));
  TX_TRY_STATUS(noLinkAncestors(path));
  struct stat st {};
  // lstat rather than stat, so a link as the last component is not a directory and is refused.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail("runbook state directory is unsafe");
  // Any group or other bit fails; for example 0755 & 0077 = 0055, which is not zero.
  if ((st.st_mode & 0077) != 0) return base::Fail("runbook state directory must not be accessible by group or world");
  if (!workspace::SecureStateDirectory(st)) return base::Fail("runbook state directory is unsafe");
  auto resolved = workspace::ResolveLinks(path);
  // The resolved form must equal `path` exactly, so the caller must pass an already cleaned path;
  // Prepare passes base::Clean(dir_).
  if (!resolved || *resolved != path) return base::Fail(kLinkMessage);
  return {};
}

}  // namespace

// The file's type and size are checked by lstat before opening. After opening, fstat must still
// show a regular file of the same size, which catches a swap between the two calls. ReadLimited
// bounds the read again in case the file grows after fstat. With a 100-byte file, a limit of 100
// reads it and a limit of 99 refuses it.
base::Expected<std::string> ReadBoundedRegular(const std::string& path, int64_t limit) {
  if (!base::CallablePath(path)) return base::Fail(base::PathError("lstat", path, EINVAL));
  struct stat st {};
  // The errno is kept in the error, so a missing file stays recognisable by base::IsNotExist.
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || st.st_size > limit) return base::Fail("runbook state file is unsafe");
  auto fd = base::OpenRead(path);
  if (!fd) return base::Fail(base::Error("runbook state file changed while opening", fd.error()));
  struct stat now {};
  if (::fstat(fd->Get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_size != st.st_size) {
    return base::Fail("runbook state file changed while opening");
  }
  auto bytes = base::ReadLimited(fd->Get(), limit, path);
  if (!bytes) return base::Fail(base::Error("runbook state file is unavailable", bytes.error()));
  return bytes;
}

// The temporary takes the target's base name plus "-", for example "x.json-", so it is made in the
// target's directory.
base::Status WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::string prefix = base::Base(path) + "-";
  return base::ReplaceFile(path, bytes, base::WriteOptions{.mode = mode, .exactMode = true, .tempPrefix = prefix});
}

std::string StateStore::sub(std::string_view name) const { return base::Join({base::Clean(dir_), name}); }

// A blank or relative directory, such as " " or "state", is refused before anything is created.
// The root is checked before its subdirectories, and the first failure stops the loop.
base::Status StateStore::Prepare() const {
  if (base::IsBlank(dir_) || dir_.front() != '/') return base::Fail("runbook state directory is required and must be absolute");
  const std::string root = base::Clean(dir_);
  TX_TRY_STATUS(ensurePrivateDirectory(root));
  for (std::string_view name : {"idempotency", "locks", "rollback", "audit"}) {
    TX_TRY_STATUS(ensurePrivateDirectory(base::Join({root, name})));
  }
  return {};
}

// A missing record file is the only error that becomes "no stored result". The digest is compared
// before the result is decoded, so a mismatch is a conflict even if the stored result is damaged.
// The provenance check then refuses a record whose result was produced for another request.
base::Expected<std::optional<localaction::Result>> StateStore::readRecord(const std::string& path,
                                                                          std::string_view requestDigest) const {
  auto bytes = ReadBoundedRegular(path, kMaxRecordBytes);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return std::optional<localaction::Result>();
    return base::Fail(std::move(bytes).error());
  }
  idempotencyRecord rec;
  // An 8 MiB file of spaces passes the bounded read but fails here as invalid.
  if (auto s = json::DecodeStrict(*bytes, rec); !s || !base::ValidSHA256(rec.contentDigest) || rec.result.bytes.empty()) {
    return base::Fail("idempotency record is invalid");
  }
  if (rec.contentDigest != requestDigest) return base::Fail(conflictError());
  auto result = localaction::DecodeResult(rec.result.bytes);
  if (!result) return base::Fail("idempotency result is invalid");
  const auto& prov = result->View().provenance;
  if (prov.source != "registered-runbook" || prov.specDigest != requestDigest) {
    return base::Fail("idempotency result does not match the registered request");
  }
  return std::optional<localaction::Result>(std::move(*result));
}

// The key is hashed, so both file names are fixed-length hex whatever the key's text. The record
// and the lock share that hex.
base::Expected<Reserved> StateStore::Reserve(std::string_view idempotencyKey, std::string_view requestDigest) const {
  TX_TRY_STATUS(Prepare());
  const std::string hex = hexOf(base::DigestBytes(idempotencyKey));
  Reserved out;
  out.reservation.recordPath = base::Join({sub("idempotency"), hex + ".json"});
  out.reservation.lockPath = base::Join({sub("locks"), hex + ".lock"});
  TX_TRY(out.stored, readRecord(out.reservation.recordPath, requestDigest));
  // A stored result returns at once and no lock is taken; the reservation paths are filled but are
  // not to be completed.
  if (out.stored) return out;
  // The lock gets its name only with its content in place, so a reader never sees it empty.
  auto created = base::CreateExclusive(out.reservation.lockPath, requestDigest,
                                       base::WriteOptions{.mode = 0600, .exactMode = true, .tempPrefix = ".lock-"});
  if (!created) {
    // Only an existing lock is judged; any other creation error is returned as it is.
    if (!base::IsExist(created.error())) return base::Fail(std::move(created).error());
    auto held = ReadBoundedRegular(out.reservation.lockPath, kMaxLockBytes);
    // A lock that does not hold digest text yet is somebody's, in progress.
    if (held && base::ValidSHA256(*held) && *held != requestDigest) return base::Fail(conflictError());
    return base::Fail(base::Error("the same idempotency key is currently in progress", std::move(created).error())
                          .WithCode(kIdempotencyInProgress));
  }
  // Another process may have finished this key between the first read and the lock.
  auto again = readRecord(out.reservation.recordPath, requestDigest);
  // On an error or a found record, this call's own lock is dropped so the key is not left blocked;
  // the unlink result is ignored.
  if (!again || *again) {
    ::unlink(out.reservation.lockPath.c_str());
    if (!again) return base::Fail(std::move(again).error());
    out.stored = std::move(*again);
  }
  return out;
}

// If writing the record fails, the lock stays and later Reserve calls report the key as in
// progress. If only the unlink fails, the record is already stored even though an error is
// returned.
base::Status StateStore::Complete(const Reservation& r, std::string_view requestDigest,
                                  const localaction::Result& result) const {
  TX_TRY(std::string encoded, result.MarshalJSON());
  idempotencyRecord rec{.contentDigest = std::string(requestDigest), .result = {std::move(encoded)}};
  TX_TRY(std::string bytes, json::Marshal(rec, kStored));
  TX_TRY_STATUS(WriteAtomic(r.recordPath, bytes, 0600));
  if (::unlink(r.lockPath.c_str()) != 0) return base::Fail(base::PathError("remove", r.lockPath, errno));
  return {};
}

// The file is named by the invocation digest's hex, and a second write for the same digest
// replaces it. Prepare is not run here.
base::Status StateStore::WriteAudit(std::string_view invocationDigest, const localaction::Result& result) const {
  TX_TRY(std::string encoded, result.MarshalJSON());
  return WriteAtomic(base::Join({sub("audit"), hexOf(invocationDigest) + ".json"}), encoded, 0600);
}

// The content is created exclusively before the record is written, so saving an existing id fails
// without touching the stored content. That early failure also leaves the existing .bin in place.
// Only a failed record write removes the .bin just made.
base::Status StateStore::SaveRollback(std::string_view content, const RollbackRecord& record) const {
  TX_TRY_STATUS(Prepare());
  if (!ValidRollbackPointID(record.id)) return base::Fail("rollback point id is invalid");
  const std::string bin = base::Join({sub("rollback"), record.id + ".bin"});
  TX_TRY_STATUS(base::CreateExclusive(
      bin, content, base::WriteOptions{.mode = 0600, .exactMode = true, .tempPrefix = record.id + ".bin-"}));
  auto bytes = json::Marshal(record, kStored);
  base::Status written = bytes ? WriteAtomic(base::Join({sub("rollback"), record.id + ".json"}), *bytes, 0600)
                               : base::Status(base::Fail(std::move(bytes).error()));
  if (!written) ::unlink(bin.c_str());
  return written;
}

base::Expected<LoadedPoint> StateStore::LoadRollback(std::string_view id) const {
  if (!ValidRollbackPointID(id)) return base::Fail("rollback point id is invalid");
  const std::string name(id);
  auto bytes = ReadBoundedRegular(base::Join({sub("rollback"), name + ".json"}), kMaxPointRecordBytes);
  if (!bytes) return base::Fail(base::Error("rollback point is unavailable", bytes.error()));
  LoadedPoint out;
  RollbackRecord& rec = out.record;
  // The record's id must equal the requested id, so a record copied under another file name is
  // refused.
  if (auto s = json::DecodeStrict(*bytes, rec); !s || rec.apiVersion != kRollbackAPIVersion || rec.id != id ||
                                                !base::ValidSHA256(rec.beforeSha256) ||
                                                !base::ValidSHA256(rec.afterSha256)) {
    return base::Fail("rollback point is invalid");
  }
  // The size is range-checked before the content is read. The content must then match that size
  // exactly and hash to beforeSha256; for example, "BEFORE" in place of "before" has the same 6
  // bytes but fails the digest.
  if (rec.size < 0 || rec.size > kMaxContentBytes) return base::Fail("rollback point content is invalid");
  auto content = ReadBoundedRegular(base::Join({sub("rollback"), name + ".bin"}), kMaxContentBytes);
  if (!content || static_cast<int64_t>(content->size()) != rec.size || base::DigestBytes(*content) != rec.beforeSha256) {
    return base::Fail("rollback point content is invalid");
  }
  out.content = std::move(*content);
  return out;
}

// Only the .json is rewritten, from the passed record plus consumedAt taken from the store's
// clock. The record is not reloaded or revalidated, and an earlier consumedAt is overwritten.
base::Status StateStore::ConsumeRollback(RollbackRecord record) const {
  if (!ValidRollbackPointID(record.id)) return base::Fail("rollback point id is invalid");
  record.consumedAt = clock_();
  TX_TRY(std::string bytes, json::Marshal(record, kStored));
  return WriteAtomic(base::Join({sub("rollback"), record.id + ".json"}), bytes, 0600);
}

}  // namespace tarvinex::runbook
