/*
 * Assembles the build identity from the build-time macros, and formats its build text as
 * commit@date.
 */
#include "buildinfo/buildinfo.h"

namespace tarvinex::buildinfo {

Info Current() { return Info{"tarvinex", TARVINEX_BUILD_VERSION, TARVINEX_BUILD_COMMIT, TARVINEX_BUILD_DATE}; }

std::string Build() {
  Info i = Current();
  return i.commit + "@" + i.date;
}

}  // namespace tarvinex::buildinfo
