#include "buildinfo/buildinfo.h"

namespace tarvinex::buildinfo {

Info Current() { return Info{"tarvinex", TARVINEX_BUILD_VERSION, TARVINEX_BUILD_COMMIT, TARVINEX_BUILD_DATE}; }

localaction::Tool Tool() {
  Info i = Current();
  return localaction::Tool{.name = i.name, .version = i.version, .build = i.commit + "@" + i.date};
}

}  // namespace tarvinex::buildinfo
