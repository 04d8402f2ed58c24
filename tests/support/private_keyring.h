#pragma once
// Saved logins of a test run go to a file keyring under a config folder of the run's own, so the
// user's keyring and settings are never touched.
#include <stdlib.h>

#include "support/temp_dir.h"

namespace kivo::test {

// Call once before the first sign-in (a fixture header does: `inline const bool kPrivateKeys = ...`).
inline bool use_private_keyring() {
    static TempDir config;
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    setenv("KIVO_KEYRING", "file", 1);
    return true;
}

}  // namespace kivo::test
