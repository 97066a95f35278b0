#pragma once
// What the store's files share inside the package: error constructors, reference rules, the
// pack location rule and the file routines that read and write store files.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capabilitypack/store.h"

namespace tarvinex::capabilitypack {

inline base::Error invalid(std::string_view code, std::string_view message) {
  return NewPackError(kKindInvalid, code, message);
}
inline base::Error blocked(std::string_view code, std::string_view message) {
  return NewPackError(kKindBlocked, code, message);
}

bool validRef(std::string_view id, std::string_view version, std::string_view digest);
inline bool validRef(const Ref& r) { return validRef(r.id, r.version, r.digest); }
inline bool sameRef(const Ref& a, const Ref& b) { return a == b; }
// The position of the first record with exactly this reference.
std::optional<size_t> recordIndex(const std::vector<Record>& records, const Ref& ref);
// "packs/<id>/<version>/<hex of the digest>".
std::string packRelativeDir(std::string_view id, std::string_view version, std::string_view digest);
// By id, then version, then digest, byte-wise.
void sortRecords(std::vector<Record>& records);
// All group and other permission bits clear.
bool securePrivateDirectory(const struct stat& st);

// Replaces `path` with `bytes` at exactly `mode`: a temporary file named after the target, flushed,
// renamed over it, and the directory flushed.
base::Status atomicWrite(const std::string& path, std::string_view bytes, mode_t mode);
// A record's updatedAt set to `t`, or to its installedAt when the clock stepped back before it.
void touch(Record& record, base::Time t);
// 16 hexadecimal digits for temporary names.
std::string randomSuffix();
// "sha256:" and the hex digest of the bytes.
std::string digestBytes(std::string_view bytes);

// The platform the program was built for.
std::string_view machineOS();
std::string_view machineArch();
// Whether the pack can run here: a platform of this machine, and every executable registered for
// it present and executable.
base::Status checkEnvironment(const Manifest& manifest);

}  // namespace tarvinex::capabilitypack
