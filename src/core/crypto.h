#pragma once
// The one set of cryptographic helpers over OpenSSL: random bytes, HMAC-SHA256, HKDF-SHA256,
// PBKDF2-HMAC-SHA256 and ChaCha20-Poly1305 sealing (nonce | ciphertext | tag). Callers choose
// their own salts, labels and error texts; these only compute.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kivo::crypto {

using Key32 = std::array<std::uint8_t, 32>;
using Hash32 = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSealOverhead = kNonceSize + kTagSize;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes from the operating system's generator. Throws std::runtime_error when it has none.
void random_bytes(std::span<std::uint8_t> out);
// Overwrites a secret so the compiler cannot drop the store.
void wipe(std::span<std::uint8_t> secret);

Hash32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Spare contexts of one key, taken and given back by threads sealing side by side:
// each thread starts at its own slot, so they rarely meet, and a lock guarded every value before
// (the sealing threads of a large sync spent a tenth of their time waiting on it).
class ContextPool {
public:
    using Free = void (*)(void*);
    explicit ContextPool(Free free) : free_(free) {}
    ~ContextPool();
    ContextPool(const ContextPool&) = delete;
    ContextPool& operator=(const ContextPool&) = delete;

    void* take();               // a spare context, or null
    void give_back(void* ctx);  // kept for the next taker, or freed when every slot is full

private:
    static constexpr std::size_t kSlots = 8;
    struct alignas(64) Slot {
        std::atomic<void*> ctx{nullptr};
    };
    Free free_;
    Slot slots_[kSlots];
};

// HMAC-SHA256 under one key, prepared once: the SHA-256 states after the key's inner and outer
// blocks are kept, so a hash of a short text costs two SHA-256 blocks, not a MAC set up. The kept
// states are only read; every hash works on copies of its own, so threads may share one.
class HmacSha256 {
public:
    explicit HmacSha256(std::span<const std::uint8_t> key);
    ~HmacSha256();
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;

    Hash32 hash(std::span<const std::uint8_t> data) const;
    Hash32 hash(std::string_view text) const { return hash(as_bytes(text)); }

private:
    struct Pads;
    struct PadsFree {
        void operator()(Pads* pads) const;  // wipes them first
    };
    std::unique_ptr<Pads, PadsFree> pads_;
};

// RFC 5869 with a 32-byte output. An empty salt is the RFC's default (32 zero bytes).
Key32 hkdf_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt, std::string_view info);

Key32 pbkdf2_sha256(std::string_view passphrase, std::span<const std::uint8_t> salt, int iterations);

// ChaCha20-Poly1305 under a fresh random nonce; `aad` is authenticated but not stored.
// Nothing when the text is too long for one message.
std::optional<Bytes> seal(const Key32& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain);
// Nothing when the sealed bytes are short, altered, or sealed under another key or `aad`.
std::optional<Bytes> open(const Key32& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

// seal() and open() under one key, for many small values: each thread that uses it gets a
// context keyed once (kept here, up to one per thread at a time), so a value costs its nonce
// and the cipher, not a key setup. Output is the same as seal()'s, and open() reads it.
class SealingKey {
public:
    explicit SealingKey(const Key32& key);
    ~SealingKey();
    SealingKey(const SealingKey&) = delete;
    SealingKey& operator=(const SealingKey&) = delete;

    std::optional<Bytes> seal(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain) const;
    std::optional<Bytes> open(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) const;

private:
    void* take() const;  // EVP_CIPHER_CTX keyed with key_, or null
    void give_back(void* ctx) const;

    Key32 key_;  // for the contexts of threads that come later; wiped with the rest
    mutable ContextPool spare_;
};

}  // namespace kivo::crypto
