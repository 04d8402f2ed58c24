/*
 * Makes a uniquely named folder under the system's temporary directory and ties its life to one
 * object that cannot be copied.
 */
#pragma once
// A fresh private folder per test, removed with everything in it afterwards.
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        std::random_device rd;
        for (;;) {
            path_ = std::filesystem::temp_directory_path() / ("kivo-test-" + std::to_string(rd()));
            // False means the name is already taken, so another number is drawn.
            if (std::filesystem::create_directory(path_)) break;
        }
#else
        std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-test-XXXXXX").string();
        // mkdtemp fills in the X characters in place, hence the writable string.
        path_ = mkdtemp(tmpl.data());
#endif
    }
    ~TempDir() {
        // With an error code, a failed removal does not throw from the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};
