#pragma once
// For keyring test programs: before any test runs, the program starts itself again inside
// src/provider/testdata/keyring-session.sh (a private D-Bus session with its own gnome-keyring
// and home), which marks the environment so that the second start runs the tests. The wrapper
// picks the store by the test's name (*NoStore*, *LockedStore*, else an unlocked empty one), so
// each test needs its own process, as ctest runs them. Declare one object of this type at
// namespace scope in the test program.

#include <string>

#include "testsupport/reexec.h"

namespace tarvinex::testsupport {

struct InKeyringSession {
  InKeyringSession() {
    ReexecUnder("TARVINEX_KEYRING_SESSION",
                {std::string(TARVINEX_SOURCE_DIR) + "/src/provider/testdata/keyring-session.sh"});
  }
};

}  // namespace tarvinex::testsupport
