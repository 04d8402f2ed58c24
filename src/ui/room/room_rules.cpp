/*
 * Stateless rules that turn room data into the short texts and positions the room shows: the
 * subtitle, the typing line, the pinned bar, the unread badge and message summaries, plus two
 * lookups over the timeline rows. Results depend on the arguments alone. Texts that may span
 * several lines go through first_line, and an empty result there leads to a fallback.
 */
#include "ui/room/room_rules.h"

#include <algorithm>
#include <variant>

#include "core/outside_text.h"
#include "core/unicode.h"
#include "shell/labels.h"

namespace kivo::ui::room {

namespace {

// Takes the display name up to its first space, so "Anna Petrova" gives "Anna". A user without a
// profile is shown by the full user id.
std::string short_name(const std::string& user_id, const std::map<std::string, MemberProfile>& profiles) {
    const auto it = profiles.find(user_id);
    const std::string& name = it == profiles.end() ? user_id : it->second.display_name;
    const auto space = name.find(' ');
    // Isolated: a right-to-left name first would turn the whole line right-to-left.
    return unicode::isolate_outside_text(space == std::string::npos ? name : name.substr(0, space));
}

std::string first_line(std::string_view text) {
    // Trimming comes first so that leading blank lines do not yield an empty result:
    // "\n\nHi\r\nthere" gives "Hi". The view points into this local string, hence the copy on
    // return.
    const std::string trimmed = unicode::trim_white_space(text);
    std::string_view line = trimmed;
    if (const auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line);
}

}  // namespace

std::string room_subtitle(const content::RoomEntry& room) {
    // A direct room shows the other user's id or nothing; its topic and member count are not used.
    if (room.is_direct) return room.dm_user_id ? room.dm_user_id->str() : std::string();
    if (room.topic) {
        std::string line = first_line(room.topic->view());
        // A topic of white space alone falls through to the member count.
        if (!line.empty()) return line;
    }
    return labels::member_count_label(room.member_count);
}

std::string typing_line(const std::vector<std::string>& user_ids,
                        const std::map<std::string, MemberProfile>& profiles) {
    switch (user_ids.size()) {
        case 0: return {};
        case 1: return short_name(user_ids[0], profiles) + " печатает…";
        case 2: return short_name(user_ids[0], profiles) + " и " + short_name(user_ids[1], profiles) + " печатают…";
        default:
            // The first user is named and the rest counted: four ids give one name and "ещё 3".
            return short_name(user_ids[0], profiles) + " и ещё " + std::to_string(user_ids.size() - 1) + " печатают…";
    }
}

PinnedBar pinned_bar(std::size_t count, std::size_t index) {
    PinnedBar bar;
    if (count == 0) return bar;
    // An index past the end, as after the list shrank, shows the last message instead.
    bar.shown = std::min(index, count - 1);
    bar.title = count == 1 ? "Закреплённое сообщение" : "Закреплённое сообщение #" + std::to_string(bar.shown + 1);
    bar.segments = std::min<std::size_t>(count, 4);
    // Up to four messages have a segment each. Beyond that the position is scaled with integer
    // division: of 10 messages, index 9 gives 36 / 10 = 3 and index 2 gives 8 / 10 = 0, so the
    // result stays within 0 to 3.
    bar.active_segment = count <= 4 ? bar.shown : bar.shown * 4 / count;
    return bar;
}

std::string jump_badge(const content::RoomEntry& room) {
    // The two counters are not added up; the larger one is shown. 999 appears as it is, 1000 as
    // "999+".
    const auto n = std::max(room.unread_messages, room.unread_notifications);
    if (n == 0) return {};
    return n < 1000 ? std::to_string(n) : "999+";
}

std::string message_summary_text(const content::MessageEntry& message) {
    using C = content::MessageContent;
    // The first line of the message's own text wins; the fallback serves when that text is absent
    // or blank.
    const auto text_or = [&](const char* fallback) {
        if (message.plain_text) {
            std::string line = first_line(message.plain_text->view());
            if (!line.empty()) return line;
        }
        return std::string(fallback);
    };
    // The branches are chosen at compile time by the content type. The last one takes whatever is
    // left and reads its text member, so a new kind without such a member does not compile until
    // it gets its own branch.
    return std::visit(
        [&](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, C::Text> || std::is_same_v<K, C::Emote> || std::is_same_v<K, C::Notice>)
                return text_or("Сообщение");
            else if constexpr (std::is_same_v<K, C::Image>)
                return k.media.is_sticker ? "Стикер · " + k.media.name.str() : text_or("🖼 Фото");
            else if constexpr (std::is_same_v<K, C::Video>) return text_or("🎬 Видео");
            else if constexpr (std::is_same_v<K, C::File>) return text_or(("📎 " + k.file.name.str()).c_str());
            else if constexpr (std::is_same_v<K, C::Audio>) return text_or("🎵 Аудио");
            else if constexpr (std::is_same_v<K, C::Location>) return "📍 Геопозиция";
            else if constexpr (std::is_same_v<K, C::Poll>) return "📊 " + k.poll.question;
            else if constexpr (std::is_same_v<K, C::Redacted>) return "Сообщение удалено";
            else if constexpr (std::is_same_v<K, C::Undecryptable>) return "🔒 Зашифрованное сообщение";
            else return k.text.str();
        },
        message.content.kind);
}

const content::MessageEntry* last_editable_message(const std::vector<content::TimelineEntry>& rows) {
    // Walks from the newest row back, skipping rows that are not messages. The pointer belongs to
    // the row's entry and is not to be kept beyond it.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const auto* m = std::get_if<content::TimelineEntry::Message>(&it->kind);
        if (m && m->entry && m->entry->can_edit) return m->entry.get();
    }
    return nullptr;
}

std::vector<std::string> typing_without_fresh_senders(std::vector<std::string> typing,
                                                      const std::vector<content::TimelineEntry>& rows,
                                                      std::uint64_t now_ms) {
    // The times are unsigned: at 10000 ms, subtracting 15000 would wrap to a huge threshold and
    // make all messages look old.
    const std::uint64_t threshold = now_ms < 15000 ? 0 : now_ms - 15000;
    // Looks at the last 20 rows at most: with 50 rows, i runs from 50 down to 31 and reads rows 49
    // to 30. Counting one above the row keeps the unsigned index from passing below zero.
    const std::size_t from = rows.size() > 20 ? rows.size() - 20 : 0;
    for (std::size_t i = rows.size(); i > from; --i) {
        const auto* m = std::get_if<content::TimelineEntry::Message>(&rows[i - 1].kind);
        // A message exactly 15 seconds old is no longer fresh, so its sender stays in the typing
        // list.
        if (!m || !m->entry || m->entry->timestamp <= threshold) continue;
        std::erase(typing, m->entry->sender_id.str());
    }
    return typing;
}

}  // namespace kivo::ui::room
