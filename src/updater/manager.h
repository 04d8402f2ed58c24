#pragma once
// The small update framework under the Updater: a feed (a local folder, or an HTTPS location; plain
// HTTP only on loopback) holds "release.json", its Ed25519 signature "release.json.sig" and the
// packed installation folder it names. A release is applied only when the signature is the
// program's and the package matches the signed SHA-256 and size; it is unpacked beside the
// installation and swapped in with a rename, then the program restarts into it.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kivo::updater {

// The signed description of a release.
struct Release {
    std::string version;
    std::string package;  // a file name in the feed
    std::string sha256;   // lower-case hex
    std::uint64_t size = 0;
};

// What a check hands back to download and apply: the release and where it was found.
struct UpdateInfo {
    Release release;
    std::string feed;
};

using PublicKey = std::array<std::uint8_t, 32>;

// The public key from its hex text (the build setting); nullopt unless 64 hex digits.
std::optional<PublicKey> parse_public_key(std::string_view hex);

// Dotted decimal versions ("0.2.10"); nullopt when either is not one. Negative: a is older.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Checks the signature over the manifest's exact bytes, then reads it.
Result<Release> read_release(std::string_view manifest, std::string_view signature, const PublicKey& key);

// The installation folder when `executable` runs from one that this updater manages: its folder is
// "bin" under a folder that holds "kivo-install.json" (which `cmake --install` writes).
std::optional<std::filesystem::path> self_managed_root(const std::filesystem::path& executable);

struct ManagerOptions {
    std::string feed;  // a folder path or an http(s) URL
    PublicKey key{};
    std::filesystem::path install_root;  // the self-managed installation
    std::string current_version;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds read_timeout{30'000};
    // Starts the program at the given path and ends this one. The default detaches the new process
    // and quits the application.
    std::function<void(const std::filesystem::path& executable)> restart;
};

// A package fetched and checked: its bytes are held by an open file that has no name any more, so
// what is unpacked is exactly what was hashed. It also holds the installation's lock: while it
// lives, no other download or installation of this installation can start.
class DownloadedPackage {
public:
    DownloadedPackage(DownloadedPackage&& other) noexcept;
    DownloadedPackage& operator=(DownloadedPackage&& other) noexcept;
    DownloadedPackage(const DownloadedPackage&) = delete;
    DownloadedPackage& operator=(const DownloadedPackage&) = delete;
    ~DownloadedPackage();

    int fd() const { return fd_; }

private:
    friend class UpdateManager;
    DownloadedPackage(int lock_fd, int fd) : lock_fd_(lock_fd), fd_(fd) {}
    void close();
    int lock_fd_ = -1;
    int fd_ = -1;
};

// "No release on the feed" and "no newer release" both give nullopt.
class UpdateManager {
public:
    static Result<UpdateManager> create(ManagerOptions options);

    Result<std::optional<UpdateInfo>> check() const;
    // Takes the installation's lock (failing while another download or installation holds it),
    // fetches the package into a private file beside the installation and checks its size and hash.
    Result<DownloadedPackage> download(const UpdateInfo& info) const;
    // Unpacks, swaps the new folder in and restarts. On failure the installation is as it was.
    Result<void> apply_and_restart(const UpdateInfo& info, const DownloadedPackage& package) const;

    const ManagerOptions& options() const { return options_; }

private:
    explicit UpdateManager(ManagerOptions o) : options_(std::move(o)) {}
    ManagerOptions options_;
};

}  // namespace kivo::updater
