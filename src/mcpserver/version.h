#pragma once
// The protocol versions an agent server accepts, and the choice of one for a client's request.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvinex::mcpserver {

// Code of the "protocol version is required" error, which wrapped forms keep reachable.
inline constexpr std::string_view kVersionRequiredCode = "mcpserver_version_required";

struct Negotiation {
  std::string requested;  // trimmed
  std::string selected;
  bool supported = false;
};

class VersionSet {
 public:
  // Newest first.
  const std::vector<std::string>& Versions() const { return ordered_; }
  const std::string& Latest() const { return ordered_.front(); }
  bool Supports(std::string_view version) const;
  // An unsupported request selects Latest() and is not an error; a blank one is.
  base::Expected<Negotiation> Negotiate(std::string_view requested) const;

 private:
  friend base::Expected<VersionSet> NewVersionSet(const std::vector<std::string>& versions);
  std::vector<std::string> ordered_;
  std::set<std::string, std::less<>> members_;
};

// Every entry is a calendar date YYYY-MM-DD (after trimming), none repeated; never empty.
base::Expected<VersionSet> NewVersionSet(const std::vector<std::string>& versions);
// Ends the program when the fixed list is refused, which it never is.
VersionSet MustVersionSet(const std::vector<std::string>& versions);
// "2025-11-25", "2025-06-18", "2025-03-26".
VersionSet DefaultVersionSet();

}  // namespace tarvinex::mcpserver
