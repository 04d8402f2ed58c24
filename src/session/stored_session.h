#pragma once
// The saved login "session.json": its JSON form, the protected file layout, store folder names and
// the store passphrase.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "matrix/client/session.h"
#include "matrix/core/secret.h"

namespace kivo::session {

struct StoredSession {
    std::string homeserver;
    mx::Session session;
    std::string store = "store";
    std::optional<mx::SecretString> passphrase;
};

// Protect (true) or unprotect (false) a buffer; the platform's data protection by default.
using ProtectFn = std::function<Result<std::vector<std::uint8_t>>(std::span<const std::uint8_t>, bool)>;
ProtectFn platform_protect();

inline constexpr std::string_view kSessionMagic = "KIVO-DPAPI1\n";

std::filesystem::path session_path(const std::filesystem::path& data_dir);
std::filesystem::path store_path(const std::filesystem::path& data_dir, std::string_view name);
std::string stored_session_default_store();

// Compact JSON, keys in the order homeserver, session, store, passphrase. Holds the token: wipe
// the result after use (it is a SecretString for that reason).
mx::SecretString write_stored_session(const StoredSession& stored);
// Keys in any order, unknown keys ignored, a key given twice refused.
Result<StoredSession> parse_stored_session(std::string_view json_text);

// The 12-byte header followed by the protected bytes.
Result<std::string> protect_with_magic(std::string_view plain, const ProtectFn& protect);

struct DecodedSessionFile {
    StoredSession stored;
    bool plain = false;  // the file was unprotected JSON and must be rewritten protected
};
// Steps 1-6 of reading the file: header or plain JSON, unprotect, parse, with the context texts
// "session.json не расшифровался" and "session.json повреждён".
Result<DecodedSessionFile> decode_session_file(std::string_view bytes, const ProtectFn& protect);

// Writes the whole file atomically (temporary file, fsync, rename), private to the user.
Result<void> write_session_file(const std::filesystem::path& path, std::string_view bytes);

// Serialises, protects and writes the saved login.
Result<void> save_stored_session(const std::filesystem::path& data_dir, const StoredSession& stored,
                                 const ProtectFn& protect);

// Renewed tokens of a running login: written only while "session.json" still holds that login (same
// store and device). A renewal that lands after sign-out removed the file, or after another sign-in
// replaced it, must not bring the old login back. False when nothing was written.
Result<bool> save_renewed_session(const std::filesystem::path& data_dir, const StoredSession& stored,
                                  const ProtectFn& protect);
// Removes "session.json" (a missing file is no failure), never in the middle of a renewal's write.
Result<void> delete_session_file(const std::filesystem::path& data_dir);

void append_hex(std::span<const std::uint8_t> bytes, std::string& text);

// "store-" and the milliseconds since 1970 (0 before 1970).
std::string store_name_at(std::int64_t unix_ms);
std::string new_store_name();
// 32 random bytes as 64 lower-case hexadecimal digits.
mx::SecretString new_store_passphrase();

}  // namespace kivo::session
