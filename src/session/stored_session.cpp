/*
 * Turns a login into protected bytes on disk and back. Saving goes from JSON text through the
 * protect callback to a header plus sealed bytes, written in one atomic replacement. Loading tells
 * plain JSON from the sealed form by its first bytes, unprotects if needed, then validates the
 * fields before a StoredSession is handed out. A renewal and the removal at sign-out share one
 * mutex, so a delete cannot fall between a renewal's check and its write. The helpers at the end
 * make names and passphrases for new stores.
 */
#include "session/stored_session.h"

#include <chrono>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "matrix/core/random.h"
#include "platform/platform.h"

namespace kivo::session {

using json = nlohmann::ordered_json;

namespace {

// Context for bytes that could not be turned into JSON text; kDamaged below is for text that was
// readable but whose content is refused.
constexpr std::string_view kNotDecrypted = "session.json не расшифровался";
constexpr std::string_view kDamaged = "session.json повреждён";

Error damaged(std::string why) { return Error(std::move(why)).context(std::string(kDamaged)); }

// Reads a JSON text and refuses an object that names a key twice (the reader would keep the last).
Result<json> parse_strict(std::string_view text) {
    // One set of key names per object still open, innermost last, so different objects may use the
    // same key. In {"a":{"a":1},"a":2} the inner a lands in its own set, while the second outer a
    // fails to insert and counts as a duplicate.
    std::vector<std::set<std::string>> open;
    std::string duplicate;
    auto cb = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: open.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case json::parse_event_t::key:
                // Remembers just the first repeated key and lets the parse run on; the refusal
                // follows once parse() has returned.
                if (!open.empty() && parsed.is_string() && !open.back().insert(parsed.get<std::string>()).second &&
                    duplicate.empty())
                    duplicate = parsed.get<std::string>();
                break;
            default: break;
        }
        // True keeps the value in the tree; false would make the parser discard it.
        return true;
    };
    try {
        json value = json::parse(text.begin(), text.end(), cb);
        if (!duplicate.empty()) return fail("ключ \"" + duplicate + "\" указан дважды");
        return value;
    } catch (const json::exception& e) {
        // The parser throws on malformed text; callers get that as an ordinary failed Result.
        return fail(e.what());
    }
}

Result<std::string> required_string(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return fail(std::string("нет ключа \"") + key + "\"");
    if (!it->is_string()) return fail(std::string("ключ \"") + key + "\" не строка");
    return it->get<std::string>();
}

}  // namespace

ProtectFn platform_protect() {
    return [](std::span<const std::uint8_t> data, bool protect) { return platform::dpapi_transform(data, protect); };
}

std::filesystem::path session_path(const std::filesystem::path& data_dir) { return data_dir / "session.json"; }

// Expects a name that has already passed the check in parse_stored_session: the path operator
// drops data_dir when its right side is absolute.
std::filesystem::path store_path(const std::filesystem::path& data_dir, std::string_view name) {
    return data_dir / std::filesystem::path(std::string(name));
}

std::string stored_session_default_store() { return "store"; }

// Keys come out in the order they are inserted here, because json is the ordered variant. A
// missing refresh token leaves its key out, while a missing passphrase is written as null; the
// parser reads both forms as "none".
mx::SecretString write_stored_session(const StoredSession& stored) {
    json session = json::object();
    session["user_id"] = stored.session.user_id.str();
    session["device_id"] = stored.session.device_id.str();
    session["access_token"] = std::string(stored.session.access_token.view());
    if (stored.session.refresh_token) session["refresh_token"] = std::string(stored.session.refresh_token->view());
    json out = json::object();
    out["homeserver"] = stored.homeserver;
    out["session"] = std::move(session);
    out["store"] = stored.store;
    out["passphrase"] = stored.passphrase ? json(std::string(stored.passphrase->view())) : json(nullptr);
    // Must come before the wiping below, or the text would carry the overwritten values.
    std::string text = out.dump();
    // The tree held the token as plain strings; overwrite them before they are freed.
    auto wipe = [](json& v) {
        if (v.is_string()) mx::detail::cleanse(v.get_ref<std::string&>().data(), v.get_ref<std::string&>().size());
    };
    wipe(out["session"]["access_token"]);
    // Guarded because operator[] on an absent key would add a null entry to the tree.
    if (stored.session.refresh_token) wipe(out["session"]["refresh_token"]);
    wipe(out["passphrase"]);
    return mx::SecretString::take(text);
}

Result<StoredSession> parse_stored_session(std::string_view json_text) {
    auto parsed = parse_strict(json_text);
    if (!parsed) return fail(std::move(parsed.error()).context(std::string(kDamaged)));
    const json& root = *parsed;
    if (!root.is_object()) return fail(damaged("не объект JSON"));
    StoredSession out;
    auto homeserver = required_string(root, "homeserver");
    if (!homeserver) return fail(std::move(homeserver.error()).context(std::string(kDamaged)));
    out.homeserver = *homeserver;

    auto s = root.find("session");
    if (s == root.end()) return fail(damaged("нет ключа \"session\""));
    if (!s->is_object()) return fail(damaged("ключ \"session\" не объект"));
    auto user = required_string(*s, "user_id");
    // Each lookup runs only if the one before succeeded and otherwise passes its error along.
    // Testing token alone therefore covers all three and reports the first missing key.
    auto device = user ? required_string(*s, "device_id") : user;
    auto token = device ? required_string(*s, "access_token") : device;
    if (!token) return fail(std::move(token.error()).context(std::string(kDamaged)));
    auto user_id = mx::UserId::parse(*user);
    if (!user_id) return fail(damaged("неверный \"user_id\": " + user_id.error().display()));
    auto device_id = mx::DeviceId::parse(*device);
    if (!device_id) return fail(damaged("неверный \"device_id\": " + device_id.error().display()));
    out.session.user_id = *user_id;
    out.session.device_id = *device_id;
    out.session.access_token = mx::SecretString::take(*token);
    // Absent and null both mean no refresh token; any other type that is not a string, such as a
    // number, is refused.
    if (auto r = s->find("refresh_token"); r != s->end() && !r->is_null()) {
        if (!r->is_string()) return fail(damaged("ключ \"refresh_token\" не строка"));
        out.session.refresh_token = mx::SecretString(r->get_ref<const std::string&>());
    }

    // Without the key the default "store" stays. Null is refused here, unlike for the refresh
    // token and the passphrase.
    if (auto st = root.find("store"); st != root.end()) {
        if (!st->is_string()) return fail(damaged("ключ \"store\" не строка"));
        out.store = st->get<std::string>();
    }
    if (auto p = root.find("passphrase"); p != root.end() && !p->is_null()) {
        if (!p->is_string()) return fail(damaged("ключ \"passphrase\" не строка"));
        out.passphrase = mx::SecretString(p->get_ref<const std::string&>());
    }
    // The store name becomes a path inside the data directory: it must stay a plain store folder name.
    if (out.store != "store" &&
        (!out.store.starts_with("store-") || out.store.find_first_of("/\\") != std::string::npos ||
         out.store == "store-." || out.store.find("..") != std::string::npos))
        return fail(damaged("неверное имя хранилища"));
    return out;
}

// The header goes in front unsealed, so decode_session_file can recognise the format before it
// unprotects anything.
Result<std::string> protect_with_magic(std::string_view plain, const ProtectFn& protect) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    auto sealed = protect(bytes, true);
    if (!sealed) return fail(std::move(sealed.error()));
    std::string out(kSessionMagic);
    out.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
    return out;
}

Result<DecodedSessionFile> decode_session_file(std::string_view bytes, const ProtectFn& protect) {
    DecodedSessionFile out;
    mx::SecretString text;
    if (bytes.empty()) return fail(Error("неизвестный формат").context(std::string(kNotDecrypted)));
    // The header starts with K, so the first byte is enough to tell plain JSON from the sealed
    // form. JSON with leading white space matches neither branch and is an unknown format.
    if (bytes.front() == '{') {
        out.plain = true;
        text = mx::SecretString(bytes);
    } else if (bytes.size() >= kSessionMagic.size() && bytes.starts_with(kSessionMagic)) {
        auto rest = bytes.substr(kSessionMagic.size());
        auto opened = protect(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()), false);
        if (!opened) return fail(std::move(opened.error()).context(std::string(kNotDecrypted)));
        text = mx::SecretString(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
        // The unprotected buffer holds the access token in clear, so it is overwritten as soon as
        // text has been built from it.
        mx::detail::cleanse(opened->data(), opened->size());
    } else {
        return fail(Error("неизвестный формат").context(std::string(kNotDecrypted)));
    }
    auto stored = parse_stored_session(text.view());
    // No context is added, as the parser has already put kDamaged on its errors.
    if (!stored) return fail(std::move(stored.error()));
    out.stored = std::move(*stored);
    return out;
}

Result<void> write_session_file(const std::filesystem::path& path, std::string_view bytes) {
    return write_file_atomic(path, bytes, true);
}

// Protecting comes before the file is touched, so a failure there leaves the previous login in
// place. This takes no lock itself, which lets save_renewed_session call it while holding the
// mutex.
Result<void> save_stored_session(const std::filesystem::path& data_dir, const StoredSession& stored,
                                 const ProtectFn& protect) {
    auto text = write_stored_session(stored);
    auto sealed = protect_with_magic(text.view(), protect);
    if (!sealed) return fail(std::move(sealed.error()));
    return write_session_file(session_path(data_dir), *sealed);
}

namespace {

// Orders renewals against sign-out's removal within the process.
std::mutex& session_file_mutex() {
    // Not recursive: code that holds it must not call save_renewed_session or delete_session_file.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

Result<bool> save_renewed_session(const std::filesystem::path& data_dir, const StoredSession& stored,
                                  const ProtectFn& protect) {
    // Held from the read to the end of the write. If it were released after the comparison, a
    // sign-out could remove the file and the write would bring it back.
    std::lock_guard lock(session_file_mutex());
    auto bytes = read_file(session_path(data_dir));
    if (!bytes) {
        // A missing file means the login was signed out, which is a normal outcome; other read
        // errors are passed on.
        if (is_not_found(bytes.error())) return false;
        return std::unexpected(std::move(bytes.error()));
    }
    auto saved = decode_session_file(*bytes, protect);
    // Done before the result is checked, so the bytes are wiped on failure too; an unprotected
    // file holds the token in clear.
    mx::detail::cleanse(bytes->data(), bytes->size());
    if (!saved) return std::unexpected(std::move(saved.error()));
    // Tokens are left out of the comparison since they are what a renewal changes. The user id is
    // compared as well because a Matrix device id identifies a device only within one account.
    if (saved->stored.store != stored.store || saved->stored.session.device_id != stored.session.device_id ||
        saved->stored.session.user_id != stored.session.user_id)
        return false;
    // Writes the sealed form even if the file just read was plain JSON.
    if (auto written = save_stored_session(data_dir, stored, protect); !written)
        return std::unexpected(std::move(written.error()));
    return true;
}

Result<void> delete_session_file(const std::filesystem::path& data_dir) {
    std::lock_guard lock(session_file_mutex());
    std::error_code ec;
    // For a missing file remove() returns false without setting ec, so deleting twice succeeds.
    std::filesystem::remove(session_path(data_dir), ec);
    if (ec) return fail(Error(ec.message()).context("session.json не удалился"));
    return {};
}

// Appends to text without clearing it, high half of the byte first: 0xa7 adds "a7" and 0x05 adds
// "05".
void append_hex(std::span<const std::uint8_t> bytes, std::string& text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0f]);
    }
}

// Negative times are clamped to 0, so -5 gives "store-0" and not "store--5".
std::string store_name_at(std::int64_t unix_ms) { return "store-" + std::to_string(unix_ms < 0 ? 0 : unix_ms); }

std::string new_store_name() {
    // The system clock, because the name needs time since 1970, which a steady clock does not
    // give.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return store_name_at(ms.count());
}

mx::SecretString new_store_passphrase() {
    auto bytes = mx::random_bytes(32);
    std::string hex;
    append_hex(bytes, hex);
    // The raw bytes are equivalent to the passphrase, so they are wiped once the hex text exists.
    mx::detail::cleanse(bytes.data(), bytes.size());
    return mx::SecretString::take(hex);
}

}  // namespace kivo::session
