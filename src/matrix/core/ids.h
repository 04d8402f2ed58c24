#pragma once
// Matrix identifiers as value types. Every identifier from the network or the user is parsed with
// the full grammar before use; a parsed value is always valid (a default-constructed one is empty
// and only a placeholder).
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "matrix/core/error.h"

namespace mx {

// Lenient accepts what may appear in events (historical ids); Strict is for what a user types.
enum class Strictness { Lenient, Strict };

inline constexpr std::size_t kMaxIdLength = 255;

namespace detail {

template <class Derived>
class StringId {
public:
    const std::string& str() const { return s_; }
    bool empty() const { return s_.empty(); }
    friend bool operator==(const Derived& a, const Derived& b) { return a.str() == b.str(); }
    friend std::strong_ordering operator<=>(const Derived& a, const Derived& b) { return a.str() <=> b.str(); }

protected:
    StringId() = default;
    explicit StringId(std::string s) : s_(std::move(s)) {}
    std::string s_;
};

}  // namespace detail

// hostname [":" port]; hostname = IPv4 / "[" IPv6 "]" / DNS name.
class ServerName : public detail::StringId<ServerName> {
public:
    ServerName() = default;
    static Result<ServerName> parse(std::string_view s, Strictness = Strictness::Lenient);
    std::string_view host() const;              // without the port; IPv6 keeps its brackets
    std::optional<std::uint32_t> port() const;  // 1-5 digits

private:
    explicit ServerName(std::string s) : StringId(std::move(s)) {}
};

class UserId : public detail::StringId<UserId> {
public:
    UserId() = default;
    static Result<UserId> parse(std::string_view s, Strictness = Strictness::Lenient);
    std::string_view localpart() const;    // between '@' and the first ':'
    std::string_view server_name() const;  // after the first ':'

private:
    explicit UserId(std::string s) : StringId(std::move(s)) {}
};

class RoomId : public detail::StringId<RoomId> {
public:
    RoomId() = default;
    static Result<RoomId> parse(std::string_view s, Strictness = Strictness::Lenient);
    std::optional<std::string_view> server_name() const;  // none for room version 12 ids

private:
    explicit RoomId(std::string s) : StringId(std::move(s)) {}
};

class RoomAliasId : public detail::StringId<RoomAliasId> {
public:
    RoomAliasId() = default;
    static Result<RoomAliasId> parse(std::string_view s, Strictness = Strictness::Lenient);
    std::string_view localpart() const;
    std::string_view server_name() const;

private:
    explicit RoomAliasId(std::string s) : StringId(std::move(s)) {}
};

class EventId : public detail::StringId<EventId> {
public:
    EventId() = default;
    static Result<EventId> parse(std::string_view s, Strictness = Strictness::Lenient);

private:
    explicit EventId(std::string s) : StringId(std::move(s)) {}
};

class DeviceId : public detail::StringId<DeviceId> {
public:
    DeviceId() = default;
    static Result<DeviceId> parse(std::string_view s, Strictness = Strictness::Lenient);

private:
    explicit DeviceId(std::string s) : StringId(std::move(s)) {}
};

class TransactionId : public detail::StringId<TransactionId> {
public:
    TransactionId() = default;
    static Result<TransactionId> parse(std::string_view s, Strictness = Strictness::Lenient);
    // 20 random URL-safe characters.
    static TransactionId generate();

private:
    explicit TransactionId(std::string s) : StringId(std::move(s)) {}
};

class SessionId : public detail::StringId<SessionId> {
public:
    SessionId() = default;
    static Result<SessionId> parse(std::string_view s, Strictness = Strictness::Lenient);

private:
    explicit SessionId(std::string s) : StringId(std::move(s)) {}
};

// "mxc://" ServerName "/" media_id
class MxcUri : public detail::StringId<MxcUri> {
public:
    MxcUri() = default;
    static Result<MxcUri> parse(std::string_view s, Strictness = Strictness::Lenient);
    std::string_view server_name() const;
    std::string_view media_id() const;

private:
    explicit MxcUri(std::string s) : StringId(std::move(s)) {}
};

// algorithm ":" id, e.g. "ed25519:DEVICE", "signed_curve25519:AAAAHQ".
class KeyId : public detail::StringId<KeyId> {
public:
    KeyId() = default;
    static Result<KeyId> parse(std::string_view s, Strictness = Strictness::Lenient);
    static Result<KeyId> make(std::string_view algorithm, std::string_view id);
    std::string_view algorithm() const;
    std::string_view key_name() const;

private:
    explicit KeyId(std::string s) : StringId(std::move(s)) {}
};

// A room id or an alias, chosen by sigil.
class RoomOrAliasId {
public:
    RoomOrAliasId() = default;
    RoomOrAliasId(RoomId id) : v_(std::move(id)) {}
    RoomOrAliasId(RoomAliasId alias) : v_(std::move(alias)) {}
    static Result<RoomOrAliasId> parse(std::string_view s, Strictness = Strictness::Lenient);

    bool is_room_id() const { return std::holds_alternative<RoomId>(v_); }
    bool is_alias() const { return std::holds_alternative<RoomAliasId>(v_); }
    const RoomId* room_id() const { return std::get_if<RoomId>(&v_); }
    const RoomAliasId* alias() const { return std::get_if<RoomAliasId>(&v_); }
    const std::string& str() const;
    friend bool operator==(const RoomOrAliasId& a, const RoomOrAliasId& b) { return a.str() == b.str(); }
    friend std::strong_ordering operator<=>(const RoomOrAliasId& a, const RoomOrAliasId& b) {
        return a.str() <=> b.str();
    }

private:
    std::variant<RoomId, RoomAliasId> v_;
};

// A timeline item is known by its transaction id until the server gives it an event id.
using ItemId = std::variant<TransactionId, EventId>;
const std::string& item_id_str(const ItemId& id);

}  // namespace mx

#define MX_ID_HASH(T)                                                                                       \
    template <>                                                                                             \
    struct std::hash<mx::T> {                                                                               \
        std::size_t operator()(const mx::T& v) const noexcept { return std::hash<std::string>{}(v.str()); } \
    };
MX_ID_HASH(ServerName)
MX_ID_HASH(UserId)
MX_ID_HASH(RoomId)
MX_ID_HASH(RoomAliasId)
MX_ID_HASH(EventId)
MX_ID_HASH(DeviceId)
MX_ID_HASH(TransactionId)
MX_ID_HASH(SessionId)
MX_ID_HASH(MxcUri)
MX_ID_HASH(KeyId)
MX_ID_HASH(RoomOrAliasId)
#undef MX_ID_HASH
