#pragma once
// Client-side unread counts: what came after the point the user has read up to.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "matrix/core/ids.h"
#include "matrix/core/json.h"
#include "matrix/core/push_rules.h"

namespace mx {

struct UnreadCounts {
    std::uint64_t messages = 0;
    std::uint64_t notifications = 0;
    std::uint64_t mentions = 0;
    bool lower_bound = false;  // the anchor was not in the known events: at least this many
    friend bool operator==(const UnreadCounts&, const UnreadCounts&) = default;
};

// One event of the locally known chain, oldest first. `event` is the clear event when it was
// decrypted (type "m.room.encrypted" while it is not); `actions` come from the push rules
// evaluated on that form.
struct UnreadEvent {
    json event;
    PushActions actions;
};

// The same as compute_unread reads it, pointing at the event instead of holding a copy.
struct UnreadItem {
    const json* event = nullptr;
    bool notify = false;
    bool highlight = false;
};

struct UnreadContext {
    UserId own_user_id;
    std::optional<std::string> read_receipt;          // event id of our "m.read"
    std::optional<std::string> private_read_receipt;  // event id of our "m.read.private"
    std::set<std::string, std::less<>> ignored_users;
    bool encrypted_room = false;
    // The server's "unread_notifications" for the room.
    std::optional<std::uint64_t> server_notification_count;
    std::optional<std::uint64_t> server_highlight_count;
};

// Whether an event counts as unread at all: a message (not an edit), sticker, poll start, call
// invite, or an encrypted event not decrypted yet; never a redacted one.
bool counts_as_unread(const json& event);

UnreadCounts compute_unread(const std::vector<UnreadItem>& chain, const UnreadContext& ctx);
UnreadCounts compute_unread(const std::vector<UnreadEvent>& chain, const UnreadContext& ctx);

}  // namespace mx
