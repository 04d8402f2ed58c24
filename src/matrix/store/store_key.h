#pragma once
// The key that unwraps a sealed store's key, derived ahead of the store's open on a thread of its
// own, from the passphrase and the salt already in the store file. The derivation is most of a
// small store's open; started as soon as the passphrase is known, it runs beside the start-up work
// that does not need the store, and the open (StoreCipher::open_or_create) takes the key for its
// file instead of deriving it. A new, plain, locked or unreadable file gives nothing, and the
// open derives the key itself as before. The key is held only until it is taken, then wiped.
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"

namespace mx::store {

class StoreKeyDerivation {
public:
    // Starts at once. The open of `database_file` finds it while the returned handle is held.
    static std::shared_ptr<StoreKeyDerivation> start(const std::filesystem::path& database_file,
                                                     std::string_view passphrase);
    // The derivation started for this file and still held, if any.
    static std::shared_ptr<StoreKeyDerivation> find(const std::filesystem::path& database_file);

    ~StoreKeyDerivation();
    StoreKeyDerivation(const StoreKeyDerivation&) = delete;
    StoreKeyDerivation& operator=(const StoreKeyDerivation&) = delete;

    // Waits for the derivation. The key when it was derived from this passphrase and this salt,
    // else nothing; it is handed out once.
    std::optional<kivo::crypto::Key32> take(std::string_view passphrase, std::span<const std::uint8_t> salt);

    // A derived key wipes itself, and the one it was moved from (a future keeps its value's shell).
    struct Derived {
        Derived() = default;
        Derived(Derived&& o) noexcept;
        Derived& operator=(Derived&& o) noexcept;
        ~Derived();
        std::vector<std::uint8_t> salt;
        kivo::crypto::Key32 key{};
        bool ok = false;
    };

private:
    StoreKeyDerivation() = default;
    std::string file_;
    std::vector<std::uint8_t> passphrase_;
    std::mutex mutex_;  // take() may be called from any thread
    std::future<Derived> derived_;
};

}  // namespace mx::store
