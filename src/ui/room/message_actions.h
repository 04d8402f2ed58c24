#pragma once
// What may be done with one message and how: the entries of its context menu, the menu's keys, the
// text that copy and quote take, where a clicked link leads, and who a reaction
// tooltip names. Pure: the room view runs the operations.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/room_ops.h"
#include "content/message_entry.h"
#include "ui/room/room_rules.h"

namespace kivo::ui::room {

// The rights and room state the menu depends on besides the message itself.
struct MenuContext {
    bool can_pin = false;
    bool can_moderate = false;
    bool pinned = false;  // the message's event is among the room's pinned events
};

struct MessageMenuEntries {
    bool quick_reactions = false;
    bool reply = false;
    bool edit = false;
    bool copy = false;
    bool pin = false;
    bool pinned = false;  // the pin row unpins
    bool readers = false;
    bool source = false;
    bool remove = false;
    bool remove_as_moderator = false;  // someone else's message
};

// A redacted message opens no menu.
bool opens_message_menu(const content::MessageEntry& message);
MessageMenuEntries message_menu_entries(const content::MessageEntry& message, const MenuContext& context);

// The plain body of a text, emote or notice, else the caption of a media message; none without text.
std::optional<std::string> message_copy_text(const content::MessageEntry& message);
// The text as a Markdown quote, each line behind "> ", followed by an empty line for the answer.
std::string quote_block(std::string_view text);

enum class MenuKeyAction { None, Reply, Copy, Edit, Delete, Close };
// A key pressed while the message menu is open; None leaves the menu open and the key unhandled.
// `key` is the lower-case key name ("r", "c", "up", "delete", "escape").
MenuKeyAction message_menu_key(std::string_view key, bool control, const content::MessageEntry& message,
                               bool can_moderate);

// A group room whose first member entry for the own user ranks creator, admin or moderator.
bool can_moderate(bool is_direct, const std::vector<backend::RoomMemberEntry>& members, std::string_view own_user_id);

// Where a link in a message leads. Permalinks open inside the program; only web and mail links
// go to the system; anything else is not opened at all.
struct LinkTarget {
    enum class Kind { None, Web, User, Room };
    Kind kind = Kind::None;
    std::string target;                   // the URL, the user id, or the room id or alias
    std::optional<std::string> event_id;  // Room: the event the link points at
    friend bool operator==(const LinkTarget&, const LinkTarget&) = default;
};
LinkTarget classify_link(std::string_view href);

struct TooltipPerson {
    std::string user_id;
    std::string display_name;
    std::optional<std::string> avatar_url;
    friend bool operator==(const TooltipPerson&, const TooltipPerson&) = default;
};

struct ReactionTooltip {
    std::vector<TooltipPerson> people;  // at most 8, the own user last
    std::string key;
    std::uint64_t total = 0;
    bool is_reaction = true;
    std::uint64_t more() const { return total > people.size() ? total - people.size() : 0; }
};

ReactionTooltip reaction_tooltip_names(std::string key, bool is_reaction, std::uint64_t total,
                                       std::vector<std::string> user_ids, std::string_view own_user_id,
                                       const std::map<std::string, MemberProfile>& profiles);

// "1 голос", "3 голоса", "11 голосов".
std::string vote_count_text(std::uint64_t total);

}  // namespace kivo::ui::room
