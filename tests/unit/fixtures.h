// What the unit tests share: where the generated fixtures live, their audio as the modes
// load it, scratch directories, whole files, and the logger the tests capture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "audio/audio.h"
#include "base/logging.h"

// Where the generated test fixtures live (the build tree's fixtures directory).
inline std::string fixture_path(const std::string& name) {
    const char* dir = std::getenv("TARVIKD_FIXTURE_DIR");
    return std::string(dir && *dir ? dir : TARVIKD_FIXTURE_DIR) + "/" + name;
}

// The samples of an audio fixture, as the modes load them; a load that fails fails the test.
inline std::vector<float> fixture_samples(const std::string& name) {
    auto loaded = load_audio(fixture_path(name));
    if (!loaded) ADD_FAILURE() << render_report(loaded.error());
    return loaded ? std::move(*loaded) : std::vector<float>{};
}

// A scratch directory named after `prefix`, removed with all it holds when it goes.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& prefix = "tarvikd") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// The whole file as bytes; "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Log events reach stderr (where tests capture them) at debug level, without colours.
// The logger can be installed once per process, so every test goes through here.
inline void ensure_test_logging() {
    static const bool installed = install_logger(Level::Debug, false);
    (void)installed;
}
