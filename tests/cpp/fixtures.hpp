// Where the shared fixtures written by other projects are: LIBQUARN_FIXTURES
// when it is set, as for the R tests and the fuzz scripts, or else the folder
// beside the checkout that CMake found. Tests skip when the folder is absent.
#pragma once

#include <cstdlib>
#include <filesystem>

inline std::filesystem::path fixtures_root() {
  const char* env = std::getenv("LIBQUARN_FIXTURES");
  return (env != nullptr && *env != '\0') ? std::filesystem::path(env)
                                          : std::filesystem::path(QUARN_FIXTURES);
}
