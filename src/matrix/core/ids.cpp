/*
 * Checks text against the grammar of each kind of Matrix identifier and hands back either a typed
 * value holding a copy of the whole text or an error carrying the reason. Parsing goes from
 * emptiness to length, sigil and structure, with host and port rules left to valid_server_name.
 * Accessors such as localpart() and port() have no stored offsets: they search the kept string
 * again and rely on parse having accepted it. The views they return point into the identifier, so
 * they must not outlive it. A default-constructed identifier never went through parse, so the
 * accessors also have to cope with an empty string.
 */
#include "matrix/core/ids.h"

#include <algorithm>

#include "matrix/core/random.h"

namespace mx {

namespace {

// Plain range tests keep the grammar ASCII whatever the locale, and accept negative char values,
// which std::isdigit does not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The message is built from the reason and the kind of identifier, without the rejected text
// itself.
Error bad(IdError reason, std::string_view what) {
    return id_error(reason, std::string(to_string(reason)) + " in " + std::string(what));
}

bool valid_ipv4(std::string_view s) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        int value = 0;
        while (i < s.size() && is_digit(s[i])) {
            value = value * 10 + (s[i] - '0');
            // Tested before i moves on, so i - start is 3 at a fourth digit. This also keeps value
            // small: it cannot overflow however long the digit run is. Leading zeros pass, as in
            // "010".
            if (i - start >= 3 || value > 255) return false;
            ++i;
        }
        if (i == start) return false;
        ++parts;
        if (i == s.size()) break;
        // A dot after the fourth part is refused here, so "1.2.3.4." fails; a trailing dot after
        // fewer parts fails on the empty run in the next turn.
        if (s[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4;
}

bool valid_host(std::string_view host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        // Four characters is the shortest form, "[::]". Inside the brackets length and character
        // set are tested, not the grouping of an IPv6 address.
        if (host.size() < 4 || host.back() != ']') return false;
        const auto inner = host.substr(1, host.size() - 2);
        if (inner.size() < 2 || inner.size() > 45) return false;
        return std::all_of(inner.begin(), inner.end(), [](char c) { return is_hex(c) || c == ':' || c == '.'; });
    }
    if (host.size() > 255) return false;
    if (!std::all_of(host.begin(), host.end(), [](char c) { return is_alnum(c) || c == '-' || c == '.'; }))
        return false;
    // Digits and dots only is meant as an IPv4 address and has to be one.
    if (std::all_of(host.begin(), host.end(), [](char c) { return is_digit(c) || c == '.'; })) return valid_ipv4(host);
    return true;
}

// Splits "host[:port]", taking care of the colons inside an IPv6 literal.
bool split_server(std::string_view s, std::string_view& host, std::optional<std::string_view>& port) {
    std::size_t colon;
    if (!s.empty() && s.front() == '[') {
        const auto close = s.find(']');
        if (close == std::string_view::npos) return false;
        // npos stands for "no port". For "[::1]:8448" close is 4, so colon becomes 5, host "[::1]"
        // and port "8448"; for "[::1]" the bracket is the last character and there is no port.
        colon = close + 1 == s.size() ? std::string_view::npos : close + 1;
        if (colon != std::string_view::npos && s[colon] != ':') return false;
    } else {
        colon = s.find(':');
    }
    host = s.substr(0, colon);
    port.reset();
    // "host:" gives a port that is present but empty, which valid_server_name can then refuse;
    // "host" leaves it unset.
    if (colon != std::string_view::npos) port = s.substr(colon + 1);
    return true;
}

bool valid_server_name(std::string_view s) {
    std::string_view host;
    std::optional<std::string_view> port;
    if (!split_server(s, host, port)) return false;
    if (!valid_host(host)) return false;
    if (port) {
        // The limit is on digits, not on the value, so 99999 passes. Five digits fit the 32-bit
        // result of ServerName::port().
        if (port->empty() || port->size() > 5) return false;
        if (!std::all_of(port->begin(), port->end(), is_digit)) return false;
    }
    return true;
}

bool strict_user_localpart_char(char c) {
    return (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '_' || c == '=' || c == '-' || c == '/' ||
           c == '+';
}

// Common shape of "<sigil>localpart:server" identifiers.
Result<std::string> sigil_colon_server(std::string_view s, char sigil, std::string_view what) {
    // Has to come first: front() on an empty view is undefined.
    if (s.empty()) return fail(bad(IdError::Empty, what));
    if (s.size() > kMaxIdLength) return fail(bad(IdError::TooLong, what));
    if (s.front() != sigil) return fail(bad(IdError::MissingSigil, what));
    if (s.find('\0') != std::string_view::npos) return fail(bad(IdError::InvalidCharacter, what));
    // The first colon ends the localpart, so a port stays with the server: "@a:example.org:8448"
    // splits at 2 into "a" and "example.org:8448".
    const auto colon = s.find(':');
    if (colon == std::string_view::npos) return fail(bad(IdError::MissingColon, what));
    if (colon == 1) return fail(bad(IdError::EmptyLocalpart, what));
    if (!valid_server_name(s.substr(colon + 1))) return fail(bad(IdError::InvalidServerName, what));
    return std::string(s);
}

Result<std::string> opaque_id(std::string_view s, std::string_view what) {
    if (s.empty()) return fail(bad(IdError::Empty, what));
    if (s.size() > kMaxIdLength) return fail(bad(IdError::TooLong, what));
    // Refuses ASCII control characters; spaces, colons and bytes from 0x80 up pass.
    for (unsigned char c : s)
        if (is_control(c)) return fail(bad(IdError::InvalidCharacter, what));
    return std::string(s);
}

bool url_safe_base64_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }

// Parts of an id that passed sigil_colon_server; empty for a default-constructed id.
std::string_view localpart_of(const std::string& id) {
    // Without this, substr(1) on an empty string would throw. For "@alice:example.org" the colon
    // is at 6, giving 5 characters from position 1.
    if (id.empty()) return {};
    return std::string_view(id).substr(1, id.find(':') - 1);
}

std::string_view server_part_of(const std::string& id) {
    const auto colon = id.find(':');
    return colon == std::string::npos ? std::string_view{} : std::string_view(id).substr(colon + 1);
}

}  // namespace

// ---- ServerName

Result<ServerName> ServerName::parse(std::string_view s, Strictness) {
    if (s.empty()) return fail(bad(IdError::Empty, "server name"));
    if (!valid_server_name(s)) return fail(bad(IdError::InvalidServerName, "server name"));
    return ServerName(std::string(s));
}

std::string_view ServerName::host() const {
    std::string_view host;
    std::optional<std::string_view> port;
    // The result can be ignored: parse accepted the same text through split_server, and an empty
    // string gives an empty host and no port.
    split_server(s_, host, port);
    return host;
}

std::optional<std::uint32_t> ServerName::port() const {
    std::string_view host;
    std::optional<std::string_view> port;
    split_server(s_, host, port);
    if (!port) return std::nullopt;
    std::uint32_t v = 0;
    // No digit test or overflow check is needed, since parse let through one to five digits.
    for (char c : *port) v = v * 10 + static_cast<std::uint32_t>(c - '0');
    return v;
}

// ---- UserId

Result<UserId> UserId::parse(std::string_view s, Strictness strictness) {
    auto r = sigil_colon_server(s, '@', "user id");
    if (!r) return fail(std::move(r.error()));
    if (strictness == Strictness::Strict) {
        // The colon is known to exist once sigil_colon_server has succeeded. Lenient parsing skips
        // this character test, so "@Alice:example.org" passes there and fails in Strict.
        const auto local = s.substr(1, s.find(':') - 1);
        if (!std::all_of(local.begin(), local.end(), strict_user_localpart_char))
            return fail(bad(IdError::InvalidLocalpart, "user id"));
    }
    return UserId(std::move(*r));
}

std::string_view UserId::localpart() const { return localpart_of(s_); }

std::string_view UserId::server_name() const { return server_part_of(s_); }

// ---- RoomId

Result<RoomId> RoomId::parse(std::string_view s, Strictness strictness) {
    constexpr std::string_view what = "room id";
    // Does not use sigil_colon_server, because a room id may have no colon and no server part.
    if (s.empty()) return fail(bad(IdError::Empty, what));
    if (s.size() > kMaxIdLength) return fail(bad(IdError::TooLong, what));
    if (s.front() != '!') return fail(bad(IdError::MissingSigil, what));
    if (s.find('\0') != std::string_view::npos) return fail(bad(IdError::InvalidCharacter, what));
    const auto colon = s.find(':');
    const auto opaque = s.substr(1, colon == std::string_view::npos ? std::string_view::npos : colon - 1);
    if (opaque.empty()) return fail(bad(IdError::EmptyLocalpart, what));
    // With a colon, both modes check the server name and nothing more of the opaque part. Without
    // one, Lenient takes any non-empty text free of NUL, while Strict wants the exact hash form
    // and reports a wrong length as InvalidCharacter too.
    if (colon != std::string_view::npos) {
        if (!valid_server_name(s.substr(colon + 1))) return fail(bad(IdError::InvalidServerName, what));
    } else if (strictness == Strictness::Strict) {
        // Room version 12: the reference hash of the create event, URL-safe unpadded base64.
        if (opaque.size() != 43 || !std::all_of(opaque.begin(), opaque.end(), url_safe_base64_char))
            return fail(bad(IdError::InvalidCharacter, what));
    }
    return RoomId(std::string(s));
}

// A default-constructed id has no colon either, so it also gives nullopt.
std::optional<std::string_view> RoomId::server_name() const {
    const auto colon = s_.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::string_view(s_).substr(colon + 1);
}

// ---- RoomAliasId

Result<RoomAliasId> RoomAliasId::parse(std::string_view s, Strictness) {
    auto r = sigil_colon_server(s, '#', "room alias");
    if (!r) return fail(std::move(r.error()));
    return RoomAliasId(std::move(*r));
}

std::string_view RoomAliasId::localpart() const { return localpart_of(s_); }

std::string_view RoomAliasId::server_name() const { return server_part_of(s_); }

// ---- EventId

Result<EventId> EventId::parse(std::string_view s, Strictness) {
    constexpr std::string_view what = "event id";
    if (s.empty()) return fail(bad(IdError::Empty, what));
    if (s.size() > kMaxIdLength) return fail(bad(IdError::TooLong, what));
    if (s.front() != '$') return fail(bad(IdError::MissingSigil, what));
    const auto colon = s.find(':');
    const auto opaque = s.substr(1, colon == std::string_view::npos ? std::string_view::npos : colon - 1);
    if (opaque.empty()) return fail(bad(IdError::EmptyLocalpart, what));
    // Allows printable ASCII without the space. Bytes from 0x80 up fail whether char is signed
    // (below 0x21) or unsigned (above 0x7E).
    for (char c : opaque)
        if (c < 0x21 || c > 0x7E) return fail(bad(IdError::InvalidCharacter, what));
    if (colon != std::string_view::npos && !valid_server_name(s.substr(colon + 1)))
        return fail(bad(IdError::InvalidServerName, what));
    return EventId(std::string(s));
}

// ---- Opaque ids

Result<DeviceId> DeviceId::parse(std::string_view s, Strictness) {
    auto r = opaque_id(s, "device id");
    if (!r) return fail(std::move(r.error()));
    return DeviceId(std::move(*r));
}

Result<TransactionId> TransactionId::parse(std::string_view s, Strictness) {
    auto r = opaque_id(s, "transaction id");
    if (!r) return fail(std::move(r.error()));
    return TransactionId(std::move(*r));
}

// Builds the value directly, without parse and so without a failure path for the caller.
TransactionId TransactionId::generate() { return TransactionId(random_url_safe(20)); }

Result<SessionId> SessionId::parse(std::string_view s, Strictness) {
    auto r = opaque_id(s, "session id");
    if (!r) return fail(std::move(r.error()));
    return SessionId(std::move(*r));
}

// ---- MxcUri

Result<MxcUri> MxcUri::parse(std::string_view s, Strictness) {
    constexpr std::string_view what = "mxc uri";
    constexpr std::string_view scheme = "mxc://";
    if (s.empty()) return fail(bad(IdError::Empty, what));
    if (s.size() > kMaxIdLength) return fail(bad(IdError::TooLong, what));
    if (!s.starts_with(scheme)) return fail(bad(IdError::MissingSigil, what));
    const auto rest = s.substr(scheme.size());
    const auto slash = rest.find('/');
    // A missing slash is reported as an empty localpart, the same as a slash with nothing after
    // it.
    if (slash == std::string_view::npos) return fail(bad(IdError::EmptyLocalpart, what));
    if (!valid_server_name(rest.substr(0, slash))) return fail(bad(IdError::InvalidServerName, what));
    const auto media = rest.substr(slash + 1);
    if (media.empty()) return fail(bad(IdError::EmptyLocalpart, what));
    // A second slash or a query is refused here, so an accepted URI has one slash after the scheme
    // and the accessors can split on it.
    if (!std::all_of(media.begin(), media.end(), url_safe_base64_char))
        return fail(bad(IdError::InvalidCharacter, what));
    return MxcUri(std::string(s));
}

std::string_view MxcUri::server_name() const {
    if (s_.empty()) return {};
    const auto rest = std::string_view(s_).substr(6);
    return rest.substr(0, rest.find('/'));
}

std::string_view MxcUri::media_id() const {
    if (s_.empty()) return {};
    const auto rest = std::string_view(s_).substr(6);
    return rest.substr(rest.find('/') + 1);
}

// ---- KeyId

Result<KeyId> KeyId::parse(std::string_view s, Strictness) {
    constexpr std::string_view what = "key id";
    if (s.empty()) return fail(bad(IdError::Empty, what));
    if (s.size() > kMaxIdLength) return fail(bad(IdError::TooLong, what));
    for (unsigned char c : s)
        if (is_control(c)) return fail(bad(IdError::InvalidCharacter, what));
    const auto colon = s.find(':');
    if (colon == std::string_view::npos) return fail(bad(IdError::MissingColon, what));
    // Both sides of the first colon must be non-empty; later colons belong to the key name.
    if (colon == 0 || colon + 1 == s.size()) return fail(bad(IdError::EmptyLocalpart, what));
    return KeyId(std::string(s));
}

Result<KeyId> KeyId::make(std::string_view algorithm, std::string_view id) {
    // A colon in the algorithm would move the split: "a:b" with "c" would read back as "a" and
    // "b:c". The id may contain colons, and parse checks the rest, including empty parts.
    if (algorithm.find(':') != std::string_view::npos) return fail(bad(IdError::InvalidCharacter, "key id"));
    std::string s(algorithm);
    s += ':';
    s += id;
    return parse(s);
}

std::string_view KeyId::algorithm() const { return std::string_view(s_).substr(0, s_.find(':')); }

std::string_view KeyId::key_name() const {
    const auto colon = s_.find(':');
    return colon == std::string::npos ? std::string_view{} : std::string_view(s_).substr(colon + 1);
}

// ---- RoomOrAliasId

Result<RoomOrAliasId> RoomOrAliasId::parse(std::string_view s, Strictness strictness) {
    // Keeps front() off an empty view; the sigil then picks the parser, whose error is passed on
    // unchanged.
    if (s.empty()) return fail(bad(IdError::Empty, "room id or alias"));
    if (s.front() == '!') {
        auto r = RoomId::parse(s, strictness);
        if (!r) return fail(std::move(r.error()));
        return RoomOrAliasId(std::move(*r));
    }
    if (s.front() == '#') {
        auto r = RoomAliasId::parse(s, strictness);
        if (!r) return fail(std::move(r.error()));
        return RoomOrAliasId(std::move(*r));
    }
    return fail(bad(IdError::MissingSigil, "room id or alias"));
}

const std::string& RoomOrAliasId::str() const {
    // The explicit return type matters: a deduced one would return a copy, leaving str() with a
    // reference to a dead temporary.
    return std::visit([](const auto& v) -> const std::string& { return v.str(); }, v_);
}

// Gives the text of whichever id is held, by reference into `id`, so it is valid only while that
// variant lives unchanged.
const std::string& item_id_str(const ItemId& id) {
    return std::visit([](const auto& v) -> const std::string& { return v.str(); }, id);
}

}  // namespace mx
