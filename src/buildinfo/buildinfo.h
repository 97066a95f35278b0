#pragma once
// The build identity: fixed name, and the version, commit and date set when the program is built.

#include <string>

#include "json/bind.h"

namespace tarvinex::buildinfo {

struct Info {
  std::string name;
  std::string version;
  std::string commit;
  std::string date;
  static constexpr std::string_view kJsonName = "Info";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Info::name), json::Field("version", &Info::version),
                           json::Field("commit", &Info::commit), json::Field("date", &Info::date));
  }
};

Info Current();

// The build text of every document's tool identity: commit "@" date.
std::string Build();

}  // namespace tarvinex::buildinfo
