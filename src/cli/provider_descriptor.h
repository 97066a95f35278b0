#pragma once
// The one registered outside provider of the connection commands: MiniMax's mainland-China site,
// paid through the person's own subscription, with the key form and the pack its connection uses.

#include <string_view>

#include "builtinpack/minimax.h"

namespace tarvinex::cli {

struct ProviderDescriptor {
  std::string_view id;
  std::string_view displayName;
  std::string_view site;
  std::string_view funding;
};

inline constexpr ProviderDescriptor kMiniMaxProvider{"minimax", "MiniMax", "cn", "personal_subscription"};
// What a document names when the requested provider is not registered.
inline constexpr ProviderDescriptor kUnknownProvider{"unknown", "", "", ""};

// The vendor's personal-subscription ("Token Plan") key prefix. Login takes only keys that begin
// with it and its refusal names it; connection names may not begin with its marker (the first
// three characters) in any case, so a key pasted as a name is refused before it is kept anywhere.
inline constexpr std::string_view kMiniMaxKeyPrefix = "sk-cp-";
inline constexpr std::string_view kMiniMaxKeyMarker = kMiniMaxKeyPrefix.substr(0, 3);

// The built-in pack a connection installs and the speech command resolves.
inline constexpr std::string_view kMiniMaxPackID = builtinpack::kMiniMaxPackID;
inline constexpr std::string_view kMiniMaxPackVersion = builtinpack::kMiniMaxPackVersion;

// The connection name of the subscription when --using is not given.
inline constexpr std::string_view kDefaultConnectionName = "minimax-plan";

}  // namespace tarvinex::cli
