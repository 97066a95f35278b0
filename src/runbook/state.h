#pragma once
// The runbook state directory: idempotency records that let a repeated request replay its first
// result, lock files that keep two processes from running one key at once, rollback points that
// hold a file's content before a change, and one audit record per executed request.
//
//   idempotency/<hex>.json   {contentDigest, result}        hex: of the idempotency key's digest
//   locks/<hex>.lock         the request digest text, 71 bytes
//   rollback/<id>.bin        the content before the change
//   rollback/<id>.json       the rollback point record
//   audit/<hex>.json         the result document             hex: of the invocation digest
//
// Every file is private (0600, directories 0700); replaceable files go through one atomic
// replace, files that are never overwritten are created exclusively, and each rename or exclusive
// creation is followed by a flush of its directory.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "json/bind.h"
#include "json/time.h"
#include "localaction/result.h"
#include "runbook/documents.h"

namespace tarvinex::runbook {

inline constexpr int64_t kMaxRecordBytes = 8388608;
inline constexpr int64_t kMaxLockBytes = 256;
inline constexpr int64_t kMaxPointRecordBytes = 65536;

// Codes of the reservation's two distinguished refusals.
inline constexpr const char* kIdempotencyConflict = "idempotency_conflict";
inline constexpr const char* kIdempotencyInProgress = "idempotency_in_progress";

struct RollbackRecord {
  std::string apiVersion;
  std::string id;
  std::string projectId;
  std::string machineId;
  Reference runbook;
  std::string root;
  std::string path;
  std::string beforeSha256;
  std::string afterSha256;
  uint32_t mode = 0;
  int64_t size = 0;
  base::Time createdAt;
  std::optional<base::Time> consumedAt;
  static constexpr std::string_view kJsonName = "RollbackRecord";
  static constexpr auto JsonFields() {
    using R = RollbackRecord;
    return std::make_tuple(json::Field("apiVersion", &R::apiVersion), json::Field("id", &R::id),
                           json::Field("projectId", &R::projectId), json::Field("machineId", &R::machineId),
                           json::Field("runbook", &R::runbook), json::Field("root", &R::root),
                           json::Field("path", &R::path), json::Field("beforeSha256", &R::beforeSha256),
                           json::Field("afterSha256", &R::afterSha256), json::Field("mode", &R::mode),
                           json::Field("size", &R::size), json::Field("createdAt", &R::createdAt),
                           json::OptField("consumedAt", &R::consumedAt));
  }
};
TX_JSON_DECLARE(RollbackRecord);

inline constexpr std::string_view kRollbackAPIVersion = "tarvinex.rollback-point/v1";

struct LoadedPoint {
  std::string content;
  RollbackRecord record;
};

// A reserved key: the caller runs the request, then completes it.
struct Reservation {
  std::string recordPath;
  std::string lockPath;
};

// Exactly one of the two is meaningful: a stored result to return as it is, or a reservation.
struct Reserved {
  std::optional<localaction::Result> stored;
  Reservation reservation;
};

class StateStore {
 public:
  StateStore(std::string dir, std::function<base::Time()> clock) : dir_(std::move(dir)), clock_(std::move(clock)) {}

  // Makes and checks the state directory and its four subdirectories.
  base::Status Prepare() const;

  // A stored result, a reservation, or an error: the conflict (code kIdempotencyConflict), a key
  // in progress elsewhere (code kIdempotencyInProgress), or any other.
  base::Expected<Reserved> Reserve(std::string_view idempotencyKey, std::string_view requestDigest) const;
  // Writes the idempotency record, then removes the lock.
  base::Status Complete(const Reservation& r, std::string_view requestDigest, const localaction::Result& result) const;
  base::Status WriteAudit(std::string_view invocationDigest, const localaction::Result& result) const;

  base::Status SaveRollback(std::string_view content, const RollbackRecord& record) const;
  base::Expected<LoadedPoint> LoadRollback(std::string_view id) const;
  // Marks the point consumed now; its content stays.
  base::Status ConsumeRollback(RollbackRecord record) const;

  const std::string& Dir() const { return dir_; }

 private:
  std::string sub(std::string_view name) const;
  base::Expected<std::optional<localaction::Result>> readRecord(const std::string& path,
                                                                std::string_view requestDigest) const;

  std::string dir_;
  std::function<base::Time()> clock_;
};

// The bytes of the regular file at `path`, at most `limit`; a link, another kind of file, a file
// over the limit or one that changes while being opened is refused. A missing file's error is
// the system's (base::IsNotExist).
base::Expected<std::string> ReadBoundedRegular(const std::string& path, int64_t limit);
// Replaces the file at `path` with `bytes` atomically (mode set exactly, flushed, directory
// flushed).
base::Status WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace tarvinex::runbook
