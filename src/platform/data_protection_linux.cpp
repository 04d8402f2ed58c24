// Data protection on Linux: AES-256-GCM under a per-user master key. The key lives in the Secret
// Service (GNOME Keyring, KWallet ...) when one answers, else in a 0600 file in the config folder.
// Losing the key loses everything protected with it, so no path here ever replaces a key: a
// locked keyring, or one that once held our key and no longer shows it, is an error.
//
// Blob: "KVP" 0x01 | 12-byte nonce | ciphertext | 16-byte tag; the 4-byte header is authenticated.
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/files.h"
#include "core/log.h"
#include "platform/platform.h"

namespace kivo::platform {

namespace {

// Encrypts and decrypts byte blobs: dpapi_transform takes the master key from cached_master_key
// and hands it to seal or open. On a cache miss master_key picks the source in a fixed order: the
// key file when forced or already present, then the keyring. The key file and the keyring marker
// carry that choice over to later runs. Failures travel back as Result errors with their reason.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::array<std::uint8_t, 4> kHeader = {'K', 'V', 'P', 1};

// The master key; every copy wipes itself.
struct Key {
    std::array<std::uint8_t, kKeySize> bytes{};
    Key() = default;
    // Declaring the copy operations leaves the type without implicit moves, so even returning a
    // key through Result copies the bytes and the source still wipes itself.
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
    // A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not.
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    const std::uint8_t* data() const { return bytes.data(); }
    std::uint8_t* data() { return bytes.data(); }
};

auto logger() { return log::get("kivo::platform::linux"); }

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

std::filesystem::path config_dir() {
    // Only absolute paths count; a relative or empty value is treated as unset. With neither
    // variable usable the path is empty, which master_key turns into an error.
    if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v == '/')
        return std::filesystem::path(v) / std::string(kAppId);
    if (const char* h = std::getenv("HOME"); h && *h == '/')
        return std::filesystem::path(h) / ".config" / std::string(kAppId);
    return {};
}

// --- key file ---------------------------------------------------------------------------------

Result<Key> key_from_bytes(const std::string& bytes, const std::filesystem::path& where) {
    // The file holds exactly 32 raw bytes. A shorter or longer one is an error, not a reason to
    // make a new key.
    if (bytes.size() != kKeySize) return fail("the master key in " + where.string() + " is damaged");
    Key k;
    std::memcpy(k.data(), bytes.data(), kKeySize);
    return k;
}

Result<Key> new_key() {
    Key k;
    if (RAND_bytes(k.data(), static_cast<int>(kKeySize)) != 1) return fail("no random bytes for a new master key");
    return k;
}

Result<Key> load_or_create_key_file(const std::filesystem::path& file) {
    auto existing = read_file(file);
    if (existing) {
        auto k = key_from_bytes(*existing, file);
        // The key was copied out one line above; std::string would release its buffer with the
        // bytes still in it.
        wipe(existing->data(), existing->size());
        return k;
    }
    // Only a file that does not exist leads to a new key. A permission or disk error stops here,
    // because the old key may still be there.
    if (!is_not_found(existing.error())) return fail(existing.error().context("cannot read the master key"));
    auto k = new_key();
    if (!k) return k;
    // The key must be on disk before it is returned, or data could be encrypted under a key that
    // is gone after exit.
    auto written = write_file_atomic(file, std::string_view(reinterpret_cast<const char*>(k->data()), kKeySize),
                                     /*private_file=*/true);
    if (!written) return fail(written.error().context("cannot store the master key"));
    return k;
}

// --- Secret Service -----------------------------------------------------------------------------

const SecretSchema* schema() {
    // The schema name and the "app" attribute are what a search matches on, so changing either
    // would hide the item already stored.
    static const SecretSchema s = {"chat.kivo.desktop.MasterKey",
                                   SECRET_SCHEMA_NONE,
                                   {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// The key is kept in the keyring as 64 lowercase hex digits.
constexpr std::size_t kHexSize = 2 * kKeySize;

void to_hex(const Key& k, char (&out)[kHexSize + 1]) {
    static const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < kKeySize; ++i) {
        // High half first: the byte 0xA7 becomes "a7". The buffer is 65 characters, 64 digits and
        // the terminator.
        out[2 * i] = digits[k.bytes[i] >> 4];
        out[2 * i + 1] = digits[k.bytes[i] & 15];
    }
    out[kHexSize] = '\0';
}

std::optional<Key> from_hex(std::string_view s) {
    if (s.size() != kHexSize) return std::nullopt;
    // Accepts just what to_hex writes: an upper-case digit gives -1 and the whole text is
    // rejected. "3f" becomes 3 << 4 | 15, which is 63.
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Key k;
    for (std::size_t i = 0; i < kKeySize; ++i) {
        int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        k.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return k;
}

void free_item_list(GList* l) { g_list_free_full(l, g_object_unref); }

std::string take_message(GError*& error) {
    // The message is copied before the error is freed. Clearing also sets the caller's pointer to
    // null, so it can be used for another call.
    std::string msg = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    return msg;
}

// The four outcomes must stay apart because master_key treats them differently: Locked always
// fails, Unreachable may fall back to the key file, and only Missing may lead to a new keyring
// item.
enum class Lookup { Found, Missing, Locked, Unreachable };

struct LookupResult {
    Lookup status;
    Key key{};
    std::string error;
};

// Searching and storing use this same set, so keyring_lookup finds what keyring_create wrote.
std::unique_ptr<GHashTable, void (*)(GHashTable*)> attributes() {
    return {secret_attributes_build(schema(), "app", std::string(kAppId).c_str(), nullptr), g_hash_table_unref};
}

std::unique_ptr<SecretService, void (*)(gpointer)> connect_service(std::string& error_text) {
    GError* error = nullptr;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!s) error_text = take_message(error);
    return {s, g_object_unref};
}

// Searches locked and unlocked items alike and asks to unlock them: a keyring that stays locked
// (the prompt was closed) must read as locked, never as "no key".
LookupResult keyring_lookup() {
    std::string why;
    auto service = connect_service(why);
    if (!service) return {Lookup::Unreachable, {}, why};
    GError* error = nullptr;
    auto attrs = attributes();
    // Without SECRET_SEARCH_ALL a search returns a single match; SECRET_SEARCH_LOAD_SECRETS
    // fetches the values that the second loop reads.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                      SECRET_SEARCH_LOAD_SECRETS);
    std::unique_ptr<GList, void (*)(GList*)> items(
        secret_service_search_sync(service.get(), schema(), attrs.get(), flags, nullptr, &error), free_item_list);
    if (error) return {Lookup::Unreachable, {}, take_message(error)};
    // An empty GList is a null pointer, and so is the result of a failed search; the error check
    // must therefore come first, or a failure would read as Missing.
    if (!items) return {Lookup::Missing, {}, {}};
    // All items are checked for a lock before any secret is read, so one locked item among several
    // gives Locked instead of a key picked from the rest.
    for (GList* l = items.get(); l; l = l->next)
        if (secret_item_get_locked(SECRET_ITEM(l->data))) return {Lookup::Locked, {}, "the keyring is locked"};
    for (GList* l = items.get(); l; l = l->next) {
        SecretValue* value = secret_item_get_secret(SECRET_ITEM(l->data));
        // An item without a secret or with unreadable text is skipped; the first one that parses
        // wins.
        if (!value) continue;
        gsize size = 0;
        const gchar* text = secret_value_get(value, &size);
        auto k = from_hex(std::string_view(text, size));
        secret_value_unref(value);  // libsecret wipes its copy
        if (k) return {Lookup::Found, *k, {}};
    }
    // Items exist but none parses. Reporting Missing here would let master_key add a second item
    // beside them.
    return {Lookup::Unreachable, {}, "the master key in the keyring is damaged"};
}

// Adds a new item; never replaces one (an existing item would hold the key everything so far
// was protected with).
Result<void> keyring_create(const Key& k) {
    std::string why;
    auto service = connect_service(why);
    if (!service) return fail("cannot store the master key in the keyring: " + why);
    GError* error = nullptr;
    std::unique_ptr<SecretCollection, void (*)(gpointer)> collection(
        secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                         &error),
        g_object_unref);
    if (!collection) {
        if (error) return fail("cannot store the master key in the keyring: " + take_message(error));
        return fail("cannot store the master key in the keyring: it has no default collection");
    }
    if (secret_collection_get_locked(collection.get())) {
        // A one-node list on the stack is enough for the call and needs no freeing.
        GList one = {collection.get(), nullptr, nullptr};
        secret_service_unlock_sync(service.get(), &one, nullptr, nullptr, &error);
        if (error) return fail("cannot store the master key in the keyring: " + take_message(error));
        // The unlock call can return without an error although the prompt was dismissed, so the
        // lock is asked about again.
        if (secret_collection_get_locked(collection.get()))
            return fail("cannot store the master key: the keyring is locked");
    }
    char hex[kHexSize + 1];
    to_hex(k, hex);
    // The length leaves out the terminator, since from_hex wants exactly 64 characters. The value
    // keeps its own copy, so the local buffer can be wiped at once.
    SecretValue* value = secret_value_new(hex, kHexSize, "text/plain");
    wipe(hex, sizeof hex);
    auto attrs = attributes();
    SecretItem* item = secret_item_create_sync(collection.get(), schema(), attrs.get(), "Kivo master key", value,
                                               SECRET_ITEM_CREATE_NONE, nullptr, &error);
    secret_value_unref(value);
    if (!item) return fail("cannot store the master key in the keyring: " + take_message(error));
    g_object_unref(item);
    return {};
}

// --- choosing the key ---------------------------------------------------------------------------

// The key file, used where no keyring answers; and a marker that says our key is in the keyring,
// so a keyring that stops answering or loses the item is an error rather than a reason to make a
// new key (which would make everything protected so far unreadable).
std::filesystem::path key_file() { return config_dir() / "master.key"; }
std::filesystem::path keyring_marker() { return config_dir() / "master-key-in-keyring"; }

Result<Key> master_key() {
    auto dir = config_dir();
    if (dir.empty()) return fail("no home folder for the master key");
    const char* forced = std::getenv("KIVO_KEYRING");
    // Only the exact word "file" forces the key file; other values do not change the choice.
    const bool file_only = forced && std::string_view(forced) == "file";

    std::error_code ec;
    // An existing key file wins without asking the keyring, so a user who once fell back to the
    // file keeps the same key after a keyring becomes available.
    if (file_only || std::filesystem::exists(key_file(), ec)) return load_or_create_key_file(key_file());

    auto found = keyring_lookup();
    const bool used_keyring = std::filesystem::exists(keyring_marker(), ec);
    switch (found.status) {
        case Lookup::Found: return found.key;
        case Lookup::Locked: return fail("the keyring holding the master key is locked");
        case Lookup::Unreachable:
            // With the marker present the key is known to be in the keyring, so falling back to a
            // file would start a second, different key.
            if (used_keyring) return fail("the keyring holding the master key cannot be read: " + found.error);
            logger()->warn("связка ключей недоступна ({}), ключ хранится в файле {}", found.error, key_file().string());
            return load_or_create_key_file(key_file());
        case Lookup::Missing:
            if (used_keyring) return fail("the master key is missing from the keyring");
            break;
    }
    // Reached only when the keyring answered, holds no item and no marker says it ever did.
    auto k = new_key();
    if (!k) return k;
    // If storing fails the new key is dropped before anything was encrypted with it.
    if (auto stored = keyring_create(*k); !stored) return fail(stored.error());
    // The marker follows the item: written first, a crash in between would make later runs fail
    // over a key that never existed. Failing to write it is only a warning, as the key itself is
    // already stored.
    if (auto marked = write_file_atomic(keyring_marker(), "", true); !marked)
        logger()->warn("не удалось записать отметку о ключе: {}", marked.error().display());
    return k;
}

// The key is looked up once per source and kept for the process's life; a replaced copy and the
// last one at exit wipe themselves.
Result<Key> cached_master_key() {
    static std::mutex mutex;
    static std::string cached_for;
    static std::optional<Key> cached;
    const char* forced = std::getenv("KIVO_KEYRING");
    // Folder and override together name the source, so changing either environment variable during
    // the run causes a new lookup.
    std::string source = config_dir().string() + "|" + (forced ? forced : "");
    // Held through the whole lookup, so two threads asking at once cannot each create a key.
    std::lock_guard lock(mutex);
    if (cached && cached_for == source) return *cached;
    // Cleared before the lookup: a failure leaves nothing cached, and the next call tries again.
    cached.reset();
    auto k = master_key();
    if (!k) return k;
    cached = *k;
    cached_for = source;
    return k;
}

// --- AES-256-GCM --------------------------------------------------------------------------------

struct CipherCtx {
    // May be null when allocation fails; seal and open test it before use, and the free call
    // accepts null.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

Result<std::vector<std::uint8_t>> seal(const Key& key, std::span<const std::uint8_t> data) {
    // Sized for the whole blob at once: 10 bytes of data take 4 + 12 + 10 + 16 = 42, empty data
    // 32.
    std::vector<std::uint8_t> out(kHeader.size() + kNonceSize + data.size() + kTagSize);
    std::memcpy(out.data(), kHeader.data(), kHeader.size());
    std::uint8_t* nonce = out.data() + kHeader.size();
    std::uint8_t* body = nonce + kNonceSize;
    // GCM breaks down when a nonce repeats under one key, so each call draws a fresh one. Equal
    // data therefore gives different blobs.
    if (RAND_bytes(nonce, kNonceSize) != 1) return fail("no random bytes");
    CipherCtx c;
    int len = 0;
    // The update with a null output feeds the header in as authenticated data and must precede the
    // content. GCM keeps the length, so the final step adds no bytes and the tag, available only
    // after it, goes right behind the ciphertext.
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &len, kHeader.data(), static_cast<int>(kHeader.size())) != 1 ||
        (!data.empty() && EVP_EncryptUpdate(c.ctx, body, &len, data.data(), static_cast<int>(data.size())) != 1) ||
        EVP_EncryptFinal_ex(c.ctx, body + data.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, body + data.size()) != 1)
        return fail("encryption failed");
    return out;
}

Result<std::vector<std::uint8_t>> open(const Key& key, std::span<const std::uint8_t> blob) {
    // The smallest valid blob is 32 bytes, for empty data. This check also keeps the subtraction
    // for body_len from wrapping around.
    if (blob.size() < kHeader.size() + kNonceSize + kTagSize ||
        !std::equal(kHeader.begin(), kHeader.end(), blob.begin()))
        return fail("the data was not protected by this program");
    const std::uint8_t* nonce = blob.data() + kHeader.size();
    const std::uint8_t* body = nonce + kNonceSize;
    const std::size_t body_len = blob.size() - kHeader.size() - kNonceSize - kTagSize;
    std::array<std::uint8_t, kTagSize> tag;
    // The control call takes a non-const pointer, so the tag is copied out of the read-only blob.
    std::memcpy(tag.data(), body + body_len, kTagSize);
    std::vector<std::uint8_t> out(body_len);
    CipherCtx c;
    int len = 0;
    // The same header bytes as in seal must go in first. The tag is set before the final step,
    // because that step compares it and decides whether the result counts.
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, kHeader.data(), static_cast<int>(kHeader.size())) == 1 &&
              (body_len == 0 || EVP_DecryptUpdate(c.ctx, out.data(), &len, body, static_cast<int>(body_len)) == 1) &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(c.ctx, out.data() + body_len, &len) == 1;
    if (!ok) {
        // Decryption fills the buffer before the tag is checked, so on failure it may hold
        // unverified plaintext.
        wipe(out.data(), out.size());
        return fail("the data is damaged or was protected with another key");
    }
    return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> dpapi_transform(std::span<const std::uint8_t> data, bool protect) {
    // OpenSSL takes lengths as int, so the bound comes before the casts in seal and open. It
    // applies in both directions and is tested before any key is looked up.
    if (data.size() > static_cast<std::size_t>(INT32_MAX) - 64) return fail("the data is too large to protect");
    auto key = cached_master_key();
    if (!key) return fail(key.error());
    return protect ? seal(*key, data) : open(*key, data);
}

}  // namespace kivo::platform
