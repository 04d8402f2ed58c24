/*
 * Decides what a message allows and leaves the acting to the caller, who gets plain values back.
 * Menu entries and menu keys rest on the same message flags, and the copy entry is offered exactly
 * when message_copy_text returns something. classify_link tries the "matrix:" scheme first, then
 * permalinks, then web links; a link that has one of the first two forms but is malformed ends as
 * None and does not fall through to the browser. The rest words quotes, reaction tooltips and vote
 * counts.
 */
#include "ui/room/message_actions.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "content/permalink.h"
#include "matrix/core/ids.h"

namespace kivo::ui::room {

namespace {

using content::MessageContent;

bool is_text_kind(const content::MessageEntry& m) {
    return std::holds_alternative<MessageContent::Text>(m.content.kind) ||
           std::holds_alternative<MessageContent::Emote>(m.content.kind) ||
           std::holds_alternative<MessageContent::Notice>(m.content.kind);
}

bool is_redacted(const content::MessageEntry& m) {
    return std::holds_alternative<MessageContent::Redacted>(m.content.kind);
}

std::optional<std::string> caption_of(const content::MessageEntry& m) {
    const auto* k = &m.content.kind;
    if (const auto* i = std::get_if<MessageContent::Image>(k); i && i->media.caption) return i->media.caption->str();
    if (const auto* v = std::get_if<MessageContent::Video>(k); v && v->media.caption) return v->media.caption->str();
    if (const auto* f = std::get_if<MessageContent::File>(k); f && f->file.caption) return f->file.caption->str();
    if (const auto* a = std::get_if<MessageContent::Audio>(k); a && a->audio.caption) return a->audio.caption->str();
    return std::nullopt;
}

}  // namespace

bool opens_message_menu(const content::MessageEntry& message) { return !is_redacted(message); }

MessageMenuEntries message_menu_entries(const content::MessageEntry& message, const MenuContext& context) {
    MessageMenuEntries e;
    if (!opens_message_menu(message)) return e;
    // Reactions, replies, readers and source are about an event, so a message with no event id, or
    // an empty one, offers none of them.
    const bool has_event = message.event_id.has_value() && !message.event_id->view().empty();
    const bool sent = message.send_state.kind == content::SendState::Kind::Sent;
    const bool has_text = message_copy_text(message).has_value();
    e.quick_reactions = has_event;
    e.reply = has_event;
    e.edit = message.can_edit;
    e.copy = has_text;
    e.pin = context.can_pin && has_event && sent;
    e.pinned = e.pin && context.pinned;
    e.readers = has_event;
    e.source = has_event;
    // Does not ask for an event id, unlike the entries above, so an own message without one still
    // offers removal.
    e.remove = message.is_own || context.can_moderate;
    e.remove_as_moderator = e.remove && !message.is_own;
    return e;
}

std::optional<std::string> message_copy_text(const content::MessageEntry& message) {
    // plain_text is the body as written, so an emote comes without the "* " of its display.
    if (is_text_kind(message)) {
        if (!message.plain_text) return std::nullopt;
        return message.plain_text->str();
    }
    return caption_of(message);
}

std::string quote_block(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    // The "<=" lets empty text run once and give a single ">". "a\n\nb" becomes the lines "> a",
    // ">" and "> b", and a trailing line feed adds one more bare ">".
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        // Text with CRLF line ends would otherwise carry the carriage return into the quote, and
        // an empty line would not be seen as empty.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += line.empty() ? ">" : "> ";
        out += line;
        out += '\n';
        start = end + 1;
    }
    // Without an empty line Markdown takes the text that follows as part of the quoted paragraph.
    out += '\n';
    return out;
}

MenuKeyAction message_menu_key(std::string_view key, bool control, const content::MessageEntry& message,
                               bool moderator) {
    // Tested before the control branch, so Escape closes the menu with or without that key held.
    if (key == "escape") return MenuKeyAction::Close;
    if (control) {
        if (key == "r") return MenuKeyAction::Reply;
        if (key == "c") return MenuKeyAction::Copy;
        return MenuKeyAction::None;
    }
    // Up and delete follow the same conditions as the edit and remove entries of the menu, so
    // change them together.
    if (key == "up" && message.can_edit) return MenuKeyAction::Edit;
    if (key == "delete" && (message.is_own || moderator)) return MenuKeyAction::Delete;
    return MenuKeyAction::None;
}

bool can_moderate(bool is_direct, const std::vector<backend::RoomMemberEntry>& members, std::string_view own_user_id) {
    if (is_direct || own_user_id.empty()) return false;
    const auto it = std::find_if(members.begin(), members.end(),
                                 [&](const auto& m) { return m.user_id == own_user_id; });
    // An own user who is not in the list gets no rights, so a list not yet loaded counts as "no".
    return it != members.end() && it->rank < 3;
}

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    // Just the text is lowered, so the prefix must be given in lower case.
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// "matrix:u/bob:x", "matrix:r/lobby:x", "matrix:roomid/abc:x", each room form with an optional
// "/e/<event>"; the sigils are implied by the kind and every segment is percent-encoded.
LinkTarget classify_matrix_uri(std::string_view rest) {
    // find gives npos, the largest value, for a mark that is absent. The smaller result is
    // therefore the first mark present, and with neither present substr keeps everything.
    rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto slash = rest.find('/', start);
        // Decoding comes after the split, so an encoded slash, "%2F", stays inside its segment and
        // does not start a new one.
        parts.push_back(content::percent_decode(rest.substr(start, slash - start)));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Two parts name a user or room, four add an event. "u/bob:x/" has three, the last one empty,
    // and is refused.
    if (parts.size() != 2 && parts.size() != 4) return {};
    if (parts[0] == "u") {
        // "u/bob:x" becomes "@bob:x", which must then parse as a user id.
        const std::string id = "@" + parts[1];
        if (parts.size() != 2 || !mx::UserId::parse(id)) return {};
        return {LinkTarget::Kind::User, id, std::nullopt};
    }
    std::string room;
    if (parts[0] == "r") room = "#" + parts[1];
    else if (parts[0] == "roomid") room = "!" + parts[1];
    else return {};
    if (!mx::RoomOrAliasId::parse(room)) return {};
    std::optional<std::string> event;
    if (parts.size() == 4) {
        if (parts[2] != "e" || !mx::EventId::parse("$" + parts[3])) return {};
        event = "$" + parts[3];
    }
    return {LinkTarget::Kind::Room, room, event};
}

}  // namespace

LinkTarget classify_link(std::string_view href) {
    if (starts_with_nocase(href, "matrix:")) return classify_matrix_uri(href.substr(7));
    if (href.starts_with(content::kPermalinkPrefix)) {
        std::string_view rest = href.substr(content::kPermalinkPrefix.size());
        rest = rest.substr(0, rest.find('?'));  // "?via=" routing hints
        const auto slash = rest.find('/');
        // The cut at the slash is made on the encoded text here too. "!abc:x/$ev?via=x" gives the
        // room "!abc:x" and the event "$ev".
        const std::string first = content::percent_decode(rest.substr(0, slash));
        std::optional<std::string> second;
        if (slash != std::string_view::npos) {
            auto tail = rest.substr(slash + 1);
            tail = tail.substr(0, tail.find('/'));
            // A slash with nothing behind it counts as no event, so the link still opens the room.
            if (!tail.empty()) second = content::percent_decode(tail);
        }
        if (first.starts_with('@')) {
            // A user link has no event part; one that carries it is refused as a whole.
            if (second || !mx::UserId::parse(first)) return {};
            return {LinkTarget::Kind::User, first, std::nullopt};
        }
        if (first.starts_with('!') || first.starts_with('#')) {
            if (!mx::RoomOrAliasId::parse(first)) return {};
            if (second && (!second->starts_with('$') || !mx::EventId::parse(*second))) return {};
            return {LinkTarget::Kind::Room, first, second};
        }
        return {};  // a permalink to nothing we know is not sent to a browser either
    }
    if (content::is_allowed_link(href)) return {LinkTarget::Kind::Web, std::string(href), std::nullopt};
    return {};
}

ReactionTooltip reaction_tooltip_names(std::string key, bool is_reaction, std::uint64_t total,
                                       std::vector<std::string> user_ids, std::string_view own_user_id,
                                       const std::map<std::string, MemberProfile>& profiles) {
    // The own user goes last, so others are named first.
    std::stable_partition(user_ids.begin(), user_ids.end(),
                          [&](const std::string& id) { return own_user_id.empty() || id != own_user_id; });
    ReactionTooltip out;
    out.key = std::move(key);
    out.total = total;
    out.is_reaction = is_reaction;
    // At most 8 people are listed while total stays as given, so a total of 12 leaves more() at 4.
    for (std::size_t i = 0; i < user_ids.size() && i < 8; ++i) {
        const auto& id = user_ids[i];
        const auto profile = profiles.find(id);
        // The id serves as the name until a profile is found, and again below when the profile's
        // name is empty.
        TooltipPerson person{id, id, std::nullopt};
        if (profile != profiles.end()) person = {id, profile->second.display_name, profile->second.avatar_url};
        if (!own_user_id.empty() && id == own_user_id) person.display_name = "Вы";
        if (person.display_name.empty()) person.display_name = id;
        out.people.push_back(std::move(person));
    }
    return out;
}

std::string vote_count_text(std::uint64_t total) {
    // The last two digits decide the exceptions: 21 gives "голос" but 11 "голосов", and 22 gives
    // "голоса" but 112, with 12 as its last two digits, "голосов".
    const auto tens = total % 100;
    const auto ones = total % 10;
    const char* word = "голосов";
    if (ones == 1 && tens != 11) word = "голос";
    else if (ones >= 2 && ones <= 4 && (tens < 12 || tens > 14)) word = "голоса";
    return std::to_string(total) + " " + word;
}

}  // namespace kivo::ui::room
