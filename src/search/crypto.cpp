#include "search/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#ifdef __linux__
#include <sys/random.h>
#endif

namespace kivo::search {
namespace {

constexpr std::string_view kHkdfSalt = "chat.kivo.search";

struct MacDeleter {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

EVP_MAC* hmac_algorithm() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

EVP_MAC_CTX* new_hmac(std::span<const std::uint8_t> key) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_algorithm());
    if (!ctx) throw std::runtime_error("HMAC недоступен");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) {
        EVP_MAC_CTX_free(ctx);
        throw std::runtime_error("HMAC недоступен");
    }
    return ctx;
}

Hash32 finish(EVP_MAC_CTX* ctx, std::span<const std::uint8_t> data) {
    Hash32 out{};
    std::size_t len = 0;
    if (EVP_MAC_update(ctx, data.data(), data.size()) != 1 || EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1)
        throw std::runtime_error("HMAC не удался");
    return out;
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
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("нет случайных чисел");
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Hash32 keyed_hash(const Key32& subkey, std::span<const std::uint8_t> data) {
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(new_hmac(subkey));
    return finish(ctx.get(), data);
}

Key32 derive_index_subkey(const Key32& index_key, std::string_view info) {
    // RFC 5869 with a 32-byte output: one extract, one expand block.
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> extract(new_hmac(as_bytes(kHkdfSalt)));
    const Hash32 pseudo_random_key = finish(extract.get(), index_key);
    std::vector<std::uint8_t> block(info.begin(), info.end());
    block.push_back(0x01);
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> expand(new_hmac(pseudo_random_key));
    return finish(expand.get(), block);
}

KeyedHasher::KeyedHasher(const Key32& key) : ctx_(new_hmac(key)) {}
KeyedHasher::~KeyedHasher() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

Hash32 KeyedHasher::hash(std::span<const std::uint8_t> data) const {
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_dup(static_cast<EVP_MAC_CTX*>(ctx_)));
    if (!ctx) throw std::runtime_error("HMAC недоступен");
    return finish(ctx.get(), data);
}

std::string token_text(std::uint64_t n) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    char buf[16];
    int len = 0;
    do {
        buf[len++] = kDigits[n % 36];
        n /= 36;
    } while (n != 0);
    std::string out = "t";
    while (len > 0) out.push_back(buf[--len]);
    return out;
}

Result<std::vector<std::uint8_t>> encrypt_record(const Key32& content_key, std::span<const std::uint8_t> plaintext) {
    // The cipher's 32-bit block counter limits one message to 2^38 - 64 bytes.
    if (plaintext.size() >= (std::uint64_t{1} << 38) - 64 || plaintext.size() > INT32_MAX - kRecordOverhead)
        return fail("шифрование");
    std::vector<std::uint8_t> out(plaintext.size() + kRecordOverhead);
    random_bytes(std::span(out.data(), kNonceSize));
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, content_key.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + kNonceSize + plaintext.size()) != 1)
        return fail("шифрование");
    return out;
}

Result<std::vector<std::uint8_t>> decrypt_record(const Key32& content_key, std::span<const std::uint8_t> record) {
    if (record.size() < kNonceSize) return fail("короткая запись");
    if (record.size() < kRecordOverhead || record.size() - kRecordOverhead > INT32_MAX) return fail("расшифровка");
    const std::size_t body = record.size() - kRecordOverhead;
    std::vector<std::uint8_t> out(body);
    std::array<std::uint8_t, kTagSize> tag{};
    std::memcpy(tag.data(), record.data() + kNonceSize + body, kTagSize);
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, content_key.data(), record.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, record.data() + kNonceSize, static_cast<int>(body)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
        std::fill(out.begin(), out.end(), 0);
        return fail("расшифровка");
    }
    return out;
}

}  // namespace kivo::search
