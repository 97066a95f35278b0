/*
 * Fills n bytes from getrandom, retrying after EINTR and looping over short reads until full; any
 * other failure returns an errno-text error.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/text.h"

namespace tarvinex::base {

Expected<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t filled = 0;
  while (filled < n) {
    ssize_t got = getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail("getrandom: " + ErrnoText(errno));
    }
    filled += static_cast<size_t>(got);
  }
  return out;
}

}  // namespace tarvinex::base
