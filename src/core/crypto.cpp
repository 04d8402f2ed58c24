#include "core/crypto.h"

// The prepared HMAC works on SHA-256 states directly, which OpenSSL 3 still offers but marks as
// deprecated: its EVP interfaces have no way to start a digest from a kept state but a copy of a
// whole context, several times slower for the short texts hashed here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#ifdef __linux__
#include <pthread.h>
#include <sys/random.h>
#endif

namespace kivo::crypto {
namespace {

struct MacFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

EVP_MAC* hmac_algorithm() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

MacCtx new_hmac(std::span<const std::uint8_t> key) {
    MacCtx ctx(EVP_MAC_CTX_new(hmac_algorithm()));
    if (!ctx) throw std::runtime_error("HMAC unavailable");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    // A zero-length key is valid HMAC (the RFC 5869 default salt is one), but needs a non-null pointer.
    static const std::uint8_t kEmpty = 0;
    if (EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params) != 1)
        throw std::runtime_error("HMAC unavailable");
    return ctx;
}

Hash32 finish(EVP_MAC_CTX* ctx, std::span<const std::uint8_t> data) {
    Hash32 out{};
    std::size_t len = 0;
    if (EVP_MAC_update(ctx, data.data(), data.size()) != 1 || EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1)
        throw std::runtime_error("HMAC failed");
    return out;
}

// Fetched once: the legacy EVP_chacha20_poly1305() makes every init look the cipher up again.
const EVP_CIPHER* chacha20_poly1305() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!cipher) throw std::runtime_error("ChaCha20-Poly1305 unavailable");
    return cipher;
}

// One context per thread, re-keyed by every init: a new context per message cost more than
// the cipher itself for the small records the stores seal. Once it holds the cipher, an init
// names none, so OpenSSL keys the provider's state in place instead of freeing and making it
// again (which was most of sealing a small row). Any failure drops back to a full init.
struct ThreadCipher {
    CipherCtx ctx{EVP_CIPHER_CTX_new()};
    bool has_cipher = false;
};

ThreadCipher& thread_cipher() {
    thread_local ThreadCipher c;
    return c;
}

bool init_cipher(ThreadCipher& c, bool encrypt, const std::uint8_t* key, const std::uint8_t* nonce) {
    if (!c.ctx) return false;
    const EVP_CIPHER* cipher = c.has_cipher ? nullptr : chacha20_poly1305();
    const int ok = encrypt ? EVP_EncryptInit_ex2(c.ctx.get(), cipher, key, nonce, nullptr)
                           : EVP_DecryptInit_ex2(c.ctx.get(), cipher, key, nonce, nullptr);
    c.has_cipher = ok == 1;
    return c.has_cipher;
}

// Nonces are drawn from a per-thread pool the system fills 4 KiB at a time: one system call per
// sealed row was a good part of writing a sync. A forked child must never hand out what its
// parent already used, so a fork empties every pool (the generation changes).
std::atomic<std::uint64_t> g_pool_generation{0};

struct NoncePool {
    std::array<std::uint8_t, 4096> bytes{};
    std::size_t used = bytes.size();
    std::uint64_t generation = 0;
    ~NoncePool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

void fill_nonce(std::span<std::uint8_t> out) {
#ifdef __linux__
    static const bool hooked = [] {
        return pthread_atfork(nullptr, nullptr, [] { g_pool_generation.fetch_add(1, std::memory_order_relaxed); }) == 0;
    }();
    if (!hooked) {
        random_bytes(out);
        return;
    }
#endif
    thread_local NoncePool pool;
    const std::uint64_t now = g_pool_generation.load(std::memory_order_relaxed);
    if (pool.generation != now || pool.used + out.size() > pool.bytes.size()) {
        random_bytes(pool.bytes);
        pool.used = 0;
        pool.generation = now;
    }
    std::memcpy(out.data(), pool.bytes.data() + pool.used, out.size());
    // Handed-out bytes do not stay behind.
    OPENSSL_cleanse(pool.bytes.data() + pool.used, out.size());
    pool.used += out.size();
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
#ifdef __linux__
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (done == out.size()) return;
#endif
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("no random bytes");
}

void wipe(std::span<std::uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

Hash32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    return finish(new_hmac(key).get(), data);
}

namespace {
// Where this thread looks first in a pool: threads spread over the slots.
std::size_t own_slot() {
    static std::atomic<std::size_t> threads{0};
    thread_local const std::size_t slot = threads.fetch_add(1, std::memory_order_relaxed);
    return slot;
}
}  // namespace

ContextPool::~ContextPool() {
    for (auto& s : slots_)
        if (void* c = s.ctx.load()) free_(c);
}

void* ContextPool::take() {
    const std::size_t first = own_slot();
    for (std::size_t i = 0; i < kSlots; ++i) {
        auto& s = slots_[(first + i) % kSlots];
        if (s.ctx.load(std::memory_order_relaxed))
            if (void* c = s.ctx.exchange(nullptr, std::memory_order_acquire)) return c;
    }
    return nullptr;
}

void ContextPool::give_back(void* ctx) {
    const std::size_t first = own_slot();
    for (std::size_t i = 0; i < kSlots; ++i) {
        void* empty = nullptr;
        if (slots_[(first + i) % kSlots].ctx.compare_exchange_strong(empty, ctx, std::memory_order_release,
                                                                     std::memory_order_relaxed))
            return;
    }
    free_(ctx);
}

struct HmacSha256::Pads {
    SHA256_CTX inner;
    SHA256_CTX outer;
};

void HmacSha256::PadsFree::operator()(Pads* pads) const {
    OPENSSL_cleanse(pads, sizeof *pads);
    delete pads;
}

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) : pads_(new Pads) {
    // RFC 2104: a key longer than a block is hashed first; a shorter one is padded with zeros.
    constexpr std::size_t kBlock = SHA256_CBLOCK;
    std::array<std::uint8_t, kBlock> block{};
    if (key.size() > kBlock) SHA256(key.data(), key.size(), block.data());
    else if (!key.empty()) std::memcpy(block.data(), key.data(), key.size());
    std::array<std::uint8_t, kBlock> pad{};
    auto start = [&](SHA256_CTX& ctx, std::uint8_t with) {
        for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ with;
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, pad.data(), pad.size());
    };
    start(pads_->inner, 0x36);
    start(pads_->outer, 0x5c);
    wipe(block);
    wipe(pad);
}

HmacSha256::~HmacSha256() = default;

Hash32 HmacSha256::hash(std::span<const std::uint8_t> data) const {
    Hash32 inner{};
    Hash32 out{};
    SHA256_CTX ctx = pads_->inner;
    SHA256_Update(&ctx, data.data(), data.size());
    SHA256_Final(inner.data(), &ctx);
    ctx = pads_->outer;
    SHA256_Update(&ctx, inner.data(), inner.size());
    SHA256_Final(out.data(), &ctx);
    // A state of a pad stands for the key: none is left behind on the stack.
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return out;
}

Key32 hkdf_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt, std::string_view info) {
    // A 32-byte output is one extract and one expand block.
    Hash32 pseudo_random_key = hmac_sha256(salt, key);
    Bytes block(info.begin(), info.end());
    block.push_back(0x01);
    Key32 out = hmac_sha256(pseudo_random_key, block);
    wipe(pseudo_random_key);
    return out;
}

Key32 pbkdf2_sha256(std::string_view passphrase, std::span<const std::uint8_t> salt, int iterations) {
    Key32 out{};
    if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(out.size()),
                          out.data()) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return out;
}

namespace {

bool seal_lengths_ok(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain) {
    // The cipher's 32-bit block counter limits one message to 2^38 - 64 bytes; OpenSSL takes int lengths.
    return plain.size() < (std::uint64_t{1} << 38) - 64 && plain.size() <= INT_MAX - kSealOverhead &&
           aad.size() <= INT_MAX;
}

bool open_lengths_ok(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
    return sealed.size() >= kSealOverhead && sealed.size() - kSealOverhead <= INT_MAX && aad.size() <= INT_MAX;
}

// The tag read or set as a parameter: EVP_CIPHER_CTX_ctrl makes the same call, after looking up
// which parameter the control stands for.
bool tag_param(EVP_CIPHER_CTX* ctx, bool set, std::uint8_t* tag) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
                           OSSL_PARAM_construct_end()};
    return (set ? EVP_CIPHER_CTX_set_params(ctx, params) : EVP_CIPHER_CTX_get_params(ctx, params)) == 1;
}

// The message itself, once `ctx` is set up for it (key and nonce); `out` holds the nonce first.
bool seal_into(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain,
               Bytes& out) {
    int len = 0;
    return (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
           (plain.empty() ||
            EVP_EncryptUpdate(ctx, out.data() + kNonceSize, &len, plain.data(), static_cast<int>(plain.size())) == 1) &&
           EVP_EncryptFinal_ex(ctx, out.data() + kNonceSize + plain.size(), &len) == 1 &&
           tag_param(ctx, false, out.data() + kNonceSize + plain.size());
}

bool open_into(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
               Bytes& out) {
    const std::size_t n = out.size();
    std::array<std::uint8_t, kTagSize> tag{};
    std::memcpy(tag.data(), sealed.data() + kNonceSize + n, kTagSize);
    int len = 0;
    return (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
           (n == 0 || EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data() + kNonceSize, static_cast<int>(n)) == 1) &&
           tag_param(ctx, true, tag.data()) && EVP_DecryptFinal_ex(ctx, out.data() + n, &len) == 1;
}

}  // namespace

std::optional<Bytes> seal(const Key32& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain) {
    if (!seal_lengths_ok(aad, plain)) return std::nullopt;
    Bytes out(kNonceSize + plain.size() + kTagSize);
    fill_nonce(std::span(out.data(), kNonceSize));
    ThreadCipher& c = thread_cipher();
    if (!init_cipher(c, true, key.data(), out.data()) || !seal_into(c.ctx.get(), aad, plain, out)) {
        c.has_cipher = false;
        return std::nullopt;
    }
    return out;
}

std::optional<Bytes> open(const Key32& key, std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
    if (!open_lengths_ok(aad, sealed)) return std::nullopt;
    Bytes out(sealed.size() - kSealOverhead);
    ThreadCipher& c = thread_cipher();
    if (!init_cipher(c, false, key.data(), sealed.data()) || !open_into(c.ctx.get(), aad, sealed, out)) {
        c.has_cipher = false;
        wipe(out);
        return std::nullopt;
    }
    return out;
}

// Freeing a context cleanses the key it holds.
SealingKey::SealingKey(const Key32& key)
    : key_(key), spare_([](void* c) { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(c)); }) {}

SealingKey::~SealingKey() { wipe(key_); }

void* SealingKey::take() const {
    if (void* c = spare_.take()) return c;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // Keyed once here; each message then sets only its nonce, which keeps the key in place.
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), chacha20_poly1305(), key_.data(), nullptr, nullptr) != 1) return nullptr;
    return ctx.release();
}

void SealingKey::give_back(void* ctx) const { spare_.give_back(ctx); }

std::optional<Bytes> SealingKey::seal(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain) const {
    if (!seal_lengths_ok(aad, plain)) return std::nullopt;
    Bytes out(kNonceSize + plain.size() + kTagSize);
    fill_nonce(std::span(out.data(), kNonceSize));
    CipherCtx ctx(static_cast<EVP_CIPHER_CTX*>(take()));
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, out.data(), nullptr) != 1 ||
        !seal_into(ctx.get(), aad, plain, out))
        return std::nullopt;  // the context is dropped: a new one is keyed afresh
    give_back(ctx.release());
    return out;
}

std::optional<Bytes> SealingKey::open(std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) const {
    if (!open_lengths_ok(aad, sealed)) return std::nullopt;
    Bytes out(sealed.size() - kSealOverhead);
    CipherCtx ctx(static_cast<EVP_CIPHER_CTX*>(take()));
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), nullptr, nullptr, sealed.data(), nullptr) != 1) return std::nullopt;
    if (!open_into(ctx.get(), aad, sealed, out)) {
        wipe(out);
        // An altered value leaves the context as sound as a good one: the next nonce resets it.
        give_back(ctx.release());
        return std::nullopt;
    }
    give_back(ctx.release());
    return out;
}

}  // namespace kivo::crypto
