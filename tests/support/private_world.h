// The folders every test program gets of its own (private_world.cpp, linked
// into each one): the variables that point into them, whatever the machine
// or the caller's environment holds.
#pragma once

namespace q9test {

// Names the private root itself; a program started with it (this program
// again, under a private X server or in namespaces of its own) keeps the
// folders it was given.
inline constexpr const char* kPrivateRootVariable = "Q9_TEST_PRIVATE_ROOT";

// Every variable the private root sets; tests that change one of them have
// it put back after them (private_world_gtest.cpp).
inline constexpr const char* kPrivateWorldVariables[] = {
    "Q9_TEST_PRIVATE_ROOT", "HOME",          "XDG_CONFIG_HOME",   "XDG_DATA_HOME",     "XDG_CACHE_HOME",
    "XDG_STATE_HOME",       "XDG_RUNTIME_DIR", "XDG_DATA_DIRS",   "TMPDIR",            "Q9_REGISTRY_ROOT",
    "Q9_CERTSTORE_ROOT",    "Q9_COMMON_APPDATA", "Q9_PROGRAM_FILES",
};

}  // namespace q9test
