// Where the generated test fixtures live (the build tree's fixtures directory).
#pragma once

#include <cstdlib>
#include <string>

inline std::string fixture_path(const std::string& name) {
    const char* dir = std::getenv("TARVIKD_FIXTURE_DIR");
    return std::string(dir && *dir ? dir : TARVIKD_FIXTURE_DIR) + "/" + name;
}

#include "base/logging.h"

// Log events reach stderr (where tests capture them) at debug level, without colours.
// The logger can be installed once per process, so every test goes through here.
inline void ensure_test_logging() {
    static const bool installed = install_logger(Level::Debug, false);
    (void)installed;
}
