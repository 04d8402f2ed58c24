// Data protection on Linux: AES-256-GCM under a per-user master key. The key lives in the Secret
// Service (GNOME Keyring, KWallet ...) when one answers, else in a 0600 file in the config folder.
//
// Blob: "KVP" 0x01 | 12-byte nonce | ciphertext | 16-byte tag; the 4-byte header is authenticated.
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/files.h"
#include "core/log.h"
#include "platform/platform.h"

namespace kivo::platform {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::array<std::uint8_t, 4> kHeader = {'K', 'V', 'P', 1};

using Key = std::array<std::uint8_t, kKeySize>;

auto logger() { return log::get("kivo::platform::linux"); }

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

std::filesystem::path config_dir() {
    if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v == '/') return std::filesystem::path(v) / std::string(kAppId);
    if (const char* h = std::getenv("HOME"); h && *h == '/') return std::filesystem::path(h) / ".config" / std::string(kAppId);
    return {};
}

// --- key file ---------------------------------------------------------------------------------

Result<Key> key_from_bytes(const std::string& bytes, const std::filesystem::path& where) {
    if (bytes.size() != kKeySize) return fail("the master key in " + where.string() + " is damaged");
    Key k;
    std::memcpy(k.data(), bytes.data(), kKeySize);
    return k;
}

Result<Key> new_key() {
    Key k;
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return fail("no random bytes for a new master key");
    return k;
}

Result<Key> load_or_create_key_file(const std::filesystem::path& file) {
    auto existing = read_file(file);
    if (existing) {
        auto k = key_from_bytes(*existing, file);
        wipe(existing->data(), existing->size());
        return k;
    }
    if (!is_not_found(existing.error())) return fail(existing.error().context("cannot read the master key"));
    auto k = new_key();
    if (!k) return k;
    std::string bytes(reinterpret_cast<const char*>(k->data()), k->size());
    auto written = write_file_atomic(file, bytes, /*private_file=*/true);
    wipe(bytes.data(), bytes.size());
    if (!written) return fail(written.error().context("cannot store the master key"));
    return k;
}

// --- Secret Service -----------------------------------------------------------------------------

const SecretSchema* schema() {
    static const SecretSchema s = {
        "chat.kivo.desktop.MasterKey",
        SECRET_SCHEMA_NONE,
        {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

std::string app_attr() { return std::string(kAppId); }

enum class Lookup { Found, Missing, Unreachable };

struct LookupResult {
    Lookup status;
    Key key{};
    std::string error;
};

std::string to_hex(const Key& k) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto b : k) s += digits[b >> 4], s += digits[b & 15];
    return s;
}

std::optional<Key> from_hex(std::string_view s) {
    if (s.size() != 2 * kKeySize) return std::nullopt;
    Key k;
    for (std::size_t i = 0; i < kKeySize; ++i) {
        auto nib = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        k[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return k;
}

LookupResult keyring_lookup() {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "app", app_attr().c_str(), nullptr);
    if (error) {
        std::string msg = error->message ? error->message : "unknown error";
        g_error_free(error);
        return {Lookup::Unreachable, {}, msg};
    }
    if (!secret) return {Lookup::Missing, {}, {}};
    auto k = from_hex(secret);
    secret_password_free(secret);
    if (!k) return {Lookup::Unreachable, {}, "the master key in the keyring is damaged"};
    return {Lookup::Found, *k, {}};
}

Result<void> keyring_store(const Key& k) {
    GError* error = nullptr;
    auto hex = to_hex(k);
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Kivo master key", hex.c_str(), nullptr, &error,
                                             "app", app_attr().c_str(), nullptr);
    wipe(hex.data(), hex.size());
    if (!ok || error) {
        std::string msg = error && error->message ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail("cannot store the master key in the keyring: " + msg);
    }
    return {};
}

// --- choosing the key ---------------------------------------------------------------------------

// The key file, used where no keyring answers; and a marker that says our key is in the keyring,
// so a keyring that stops answering is an error rather than a reason to make a new key (which
// would make everything protected so far unreadable).
std::filesystem::path key_file() { return config_dir() / "master.key"; }
std::filesystem::path keyring_marker() { return config_dir() / "master-key-in-keyring"; }

Result<Key> master_key() {
    auto dir = config_dir();
    if (dir.empty()) return fail("no home folder for the master key");
    const char* forced = std::getenv("KIVO_KEYRING");
    const bool file_only = forced && std::string_view(forced) == "file";

    std::error_code ec;
    if (file_only || std::filesystem::exists(key_file(), ec)) return load_or_create_key_file(key_file());

    auto found = keyring_lookup();
    const bool used_keyring = std::filesystem::exists(keyring_marker(), ec);
    switch (found.status) {
    case Lookup::Found:
        return found.key;
    case Lookup::Unreachable:
        if (used_keyring) return fail("the keyring holding the master key cannot be read: " + found.error);
        logger()->warn("связка ключей недоступна ({}), ключ хранится в файле {}", found.error, key_file().string());
        return load_or_create_key_file(key_file());
    case Lookup::Missing:
        break;
    }
    if (used_keyring) logger()->warn("ключ шифрования пропал из связки ключей; создаётся новый");
    auto k = new_key();
    if (!k) return k;
    if (auto stored = keyring_store(*k); !stored) {
        logger()->warn("{}; ключ хранится в файле {}", stored.error().display(), key_file().string());
        return load_or_create_key_file(key_file());
    }
    if (auto marked = write_file_atomic(keyring_marker(), "", true); !marked)
        logger()->warn("не удалось записать отметку о ключе: {}", marked.error().display());
    return k;
}

// The key is looked up once per source and kept for the process's life.
Result<Key> cached_master_key() {
    static std::mutex mutex;
    static std::string cached_for;
    static std::optional<Key> cached;
    const char* forced = std::getenv("KIVO_KEYRING");
    std::string source = config_dir().string() + "|" + (forced ? forced : "");
    std::lock_guard lock(mutex);
    if (cached && cached_for == source) return *cached;
    auto k = master_key();
    if (!k) return k;
    cached = *k;
    cached_for = source;
    return k;
}

// --- AES-256-GCM --------------------------------------------------------------------------------

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

Result<std::vector<std::uint8_t>> seal(const Key& key, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(kHeader.size() + kNonceSize + data.size() + kTagSize);
    std::memcpy(out.data(), kHeader.data(), kHeader.size());
    std::uint8_t* nonce = out.data() + kHeader.size();
    std::uint8_t* body = nonce + kNonceSize;
    if (RAND_bytes(nonce, kNonceSize) != 1) return fail("no random bytes");
    CipherCtx c;
    int len = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &len, kHeader.data(), static_cast<int>(kHeader.size())) != 1 ||
        (!data.empty() && EVP_EncryptUpdate(c.ctx, body, &len, data.data(), static_cast<int>(data.size())) != 1) ||
        EVP_EncryptFinal_ex(c.ctx, body + data.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, body + data.size()) != 1)
        return fail("encryption failed");
    return out;
}

Result<std::vector<std::uint8_t>> open(const Key& key, std::span<const std::uint8_t> blob) {
    if (blob.size() < kHeader.size() + kNonceSize + kTagSize || !std::equal(kHeader.begin(), kHeader.end(), blob.begin()))
        return fail("the data was not protected by this program");
    const std::uint8_t* nonce = blob.data() + kHeader.size();
    const std::uint8_t* body = nonce + kNonceSize;
    const std::size_t body_len = blob.size() - kHeader.size() - kNonceSize - kTagSize;
    std::array<std::uint8_t, kTagSize> tag;
    std::memcpy(tag.data(), body + body_len, kTagSize);
    std::vector<std::uint8_t> out(body_len);
    CipherCtx c;
    int len = 0;
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, kHeader.data(), static_cast<int>(kHeader.size())) == 1 &&
              (body_len == 0 || EVP_DecryptUpdate(c.ctx, out.data(), &len, body, static_cast<int>(body_len)) == 1) &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(c.ctx, out.data() + body_len, &len) == 1;
    if (!ok) {
        wipe(out.data(), out.size());
        return fail("the data is damaged or was protected with another key");
    }
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> dpapi_transform(std::span<const std::uint8_t> data, bool protect) {
    if (data.size() > static_cast<std::size_t>(INT32_MAX) - 64) return fail("the data is too large to protect");
    auto key = cached_master_key();
    if (!key) return fail(key.error());
    auto result = protect ? seal(*key, data) : open(*key, data);
    wipe(key->data(), key->size());
    return result;
}

}  // namespace kivo::platform
