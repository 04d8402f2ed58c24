#include "matrix/store/store_cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "matrix/store/store_error.h"

namespace mx::store {

namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr std::string_view kWrapAad = "mx-store-key-v1";
constexpr std::string_view kCipherSealed = "chacha20-poly1305-v1";
constexpr std::string_view kCipherPlain = "plain";

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

void random_fill(std::uint8_t* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
}

std::array<std::uint8_t, 32> hkdf(std::span<const std::uint8_t> ikm, std::string_view info) {
    std::array<std::uint8_t, 32> out{};
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    OSSL_PARAM params[4];
    char digest[] = "SHA256";
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[1] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                                  ikm.size());
    params[2] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
    params[3] = OSSL_PARAM_construct_end();
    int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) throw std::runtime_error("HKDF failed");
    return out;
}

kivo::Result<std::string> meta_get(Database& db, std::string_view key, Bytes* blob) {
    auto st = db.prepare("SELECT value FROM meta WHERE key = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, key);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::string{};
    if (blob) *blob = st->column_bytes(0);
    auto b = st->column_blob(0);
    return std::string(b.begin(), b.end());
}

kivo::Result<void> meta_put(Database& db, std::string_view key, std::span<const std::uint8_t> value) {
    auto st = db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)");
    if (!st) return std::unexpected(st.error());
    st->bind(1, key).bind(2, value);
    return st->exec();
}

}  // namespace

Bytes aead_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> plain) {
    Bytes out(kNonce + plain.size() + kTag);
    random_fill(out.data(), kNonce);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), out.data()) == 1 &&
              (aad.empty() ||
               EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
              (plain.empty() || EVP_EncryptUpdate(ctx.get(), out.data() + kNonce, &len, plain.data(),
                                                  static_cast<int>(plain.size())) == 1) &&
              EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonce + plain.size(), &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTag, out.data() + kNonce + plain.size()) == 1;
    if (!ok) throw std::runtime_error("seal failed");
    return out;
}

std::optional<Bytes> aead_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> aad,
                               std::span<const std::uint8_t> sealed) {
    if (sealed.size() < kNonce + kTag) return std::nullopt;
    std::size_t n = sealed.size() - kNonce - kTag;
    Bytes out(n);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    Bytes tag(sealed.end() - kTag, sealed.end());
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), sealed.data()) == 1 &&
              (aad.empty() ||
               EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
              (n == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data() + kNonce,
                                           static_cast<int>(n)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTag, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &len) == 1;
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    return out;
}

StoreCipher StoreCipher::plain() { return StoreCipher(); }

StoreCipher::StoreCipher(StoreCipher&& o) noexcept
    : sealed_(o.sealed_), value_key_(o.value_key_), index_key_(o.index_key_) {
    o.wipe();
}

StoreCipher& StoreCipher::operator=(StoreCipher&& o) noexcept {
    if (this != &o) {
        sealed_ = o.sealed_;
        value_key_ = o.value_key_;
        index_key_ = o.index_key_;
        o.wipe();
    }
    return *this;
}

StoreCipher::~StoreCipher() { wipe(); }

void StoreCipher::wipe() {
    OPENSSL_cleanse(value_key_.data(), value_key_.size());
    OPENSSL_cleanse(index_key_.data(), index_key_.size());
}

kivo::Result<StoreCipher> StoreCipher::open_or_create(Database& db, std::optional<std::string_view> passphrase) {
    if (auto r = db.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB NOT NULL)"); !r)
        return std::unexpected(r.error());
    auto kind = meta_get(db, "cipher", nullptr);
    if (!kind) return std::unexpected(kind.error());

    std::array<std::uint8_t, 32> store_key{};
    std::array<std::uint8_t, 32> kek{};
    auto derive_kek = [&](std::span<const std::uint8_t> salt) {
        if (PKCS5_PBKDF2_HMAC(passphrase->data(), static_cast<int>(passphrase->size()), salt.data(),
                              static_cast<int>(salt.size()), kPbkdf2Iterations, EVP_sha256(),
                              static_cast<int>(kek.size()), kek.data()) != 1)
            throw std::runtime_error("PBKDF2 failed");
    };
    auto finish = [&]() {
        StoreCipher c;
        c.sealed_ = true;
        c.value_key_ = hkdf(store_key, "value-v1");
        c.index_key_ = hkdf(store_key, "index-v1");
        OPENSSL_cleanse(store_key.data(), store_key.size());
        OPENSSL_cleanse(kek.data(), kek.size());
        return c;
    };

    if (kind->empty()) {
        // New database.
        if (!passphrase) {
            if (auto r = meta_put(db, "cipher", as_bytes(kCipherPlain)); !r) return std::unexpected(r.error());
            return StoreCipher();
        }
        std::array<std::uint8_t, 16> salt{};
        random_fill(salt.data(), salt.size());
        random_fill(store_key.data(), store_key.size());
        derive_kek(salt);
        Bytes wrapped = aead_seal(kek, as_bytes(kWrapAad), store_key);
        if (auto r = meta_put(db, "salt", salt); !r) return std::unexpected(r.error());
        if (auto r = meta_put(db, "wrapped_key", wrapped); !r) return std::unexpected(r.error());
        if (auto r = meta_put(db, "cipher", as_bytes(kCipherSealed)); !r) return std::unexpected(r.error());
        return finish();
    }
    if (*kind == kCipherPlain) {
        // Opening a plain store with a passphrase would leave the caller believing its data is sealed.
        if (passphrase) return store_fail("store is not sealed");
        return StoreCipher();
    }
    if (*kind != kCipherSealed) return store_fail("unknown store cipher");
    if (!passphrase) return store_fail("store passphrase required");
    Bytes salt, wrapped;
    if (auto r = meta_get(db, "salt", &salt); !r) return std::unexpected(r.error());
    if (auto r = meta_get(db, "wrapped_key", &wrapped); !r) return std::unexpected(r.error());
    derive_kek(salt);
    auto key = aead_open(kek, as_bytes(kWrapAad), wrapped);
    if (!key || key->size() != store_key.size()) {
        OPENSSL_cleanse(kek.data(), kek.size());
        return store_fail("wrong store passphrase");
    }
    std::copy(key->begin(), key->end(), store_key.begin());
    OPENSSL_cleanse(key->data(), key->size());
    return finish();
}

namespace {
Bytes make_aad(std::string_view table, std::span<const std::uint8_t> row_key) {
    Bytes aad(table.begin(), table.end());
    aad.push_back(0);
    aad.insert(aad.end(), row_key.begin(), row_key.end());
    return aad;
}
}  // namespace

Bytes StoreCipher::seal(std::string_view table, std::span<const std::uint8_t> row_key,
                        std::span<const std::uint8_t> plain) const {
    if (!sealed_) return Bytes(plain.begin(), plain.end());
    return aead_seal(value_key_, make_aad(table, row_key), plain);
}

kivo::Result<Bytes> StoreCipher::open(std::string_view table, std::span<const std::uint8_t> row_key,
                                      std::span<const std::uint8_t> sealed) const {
    if (!sealed_) return Bytes(sealed.begin(), sealed.end());
    auto r = aead_open(value_key_, make_aad(table, row_key), sealed);
    if (!r) return store_fail("stored value failed to open");
    return std::move(*r);
}

Bytes StoreCipher::index_key(std::string_view id) const {
    if (!sealed_) return Bytes(id.begin(), id.end());
    Bytes out(32);
    unsigned int len = 0;
    HMAC(EVP_sha256(), index_key_.data(), static_cast<int>(index_key_.size()),
         reinterpret_cast<const unsigned char*>(id.data()), id.size(), out.data(), &len);
    return out;
}

}  // namespace mx::store
