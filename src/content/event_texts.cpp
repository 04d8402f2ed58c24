/*
 * Produces the short Russian lines that stand for a timeline event. event_preview_text picks a
 * helper by the kind of content, and message, membership and state content each have their own.
 * State sentences leave out who acted, while membership sentences begin with the member's name.
 * Where a needed field is missing, the state and raw JSON functions return nullopt and leave the
 * fallback to the caller. Room names, topics and member names are isolated before they join a
 * sentence, so their writing direction cannot reorder it.
 */
#include "content/event_texts.h"

#include <type_traits>

#include "content/plain_body.h"
#include "core/outside_text.h"
#include "matrix/core/json.h"

namespace kivo::content {

namespace {

using json = nlohmann::ordered_json;

// Joins several lambdas into one callable, and std::visit picks the one that fits the held type.
// An alternative that no lambda accepts fails to compile, so a new content kind has to be given a
// text here.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string message_preview(const mx::MessageContent& m) {
    const std::string& t = m.msgtype;
    // A caption written by the sender wins over the fixed label.
    auto caption_or = [&](const char* label) { return media_caption(m.filename, m.body).value_or(label); };
    if (t == "m.text" || t == "m.notice") return clean_plain_body(m.body);
    if (t == "m.emote") return "* " + clean_plain_body(m.body);
    if (t == "m.image") return caption_or("Фото");
    if (t == "m.video") return caption_or("Видео");
    if (t == "m.audio") return caption_or("Аудио");
    if (t == "m.file") {
        if (auto caption = media_caption(m.filename, m.body)) return *caption;
        // Without a caption the body is shown after the clip, in place of a general label as for
        // the other media.
        return "📎 " + m.body;
    }
    if (t == "m.location") return "📍 Геопозиция";
    // A msgtype not listed above still shows its body.
    return clean_plain_body(m.body);
}

std::string msg_like_preview(const mx::MsgLike& m) {
    return std::visit(Overload{
                          [](const mx::MessageContent& c) { return message_preview(c); },
                          [](const mx::StickerContent& s) { return "Стикер · " + s.body; },
                          [](const mx::PollState& p) { return "📊 " + p.question; },
                          [](const mx::RedactedContent&) { return std::string("Сообщение удалено"); },
                          [](const mx::UnableToDecrypt&) { return std::string("🔒 Зашифрованное сообщение"); },
                          [](const mx::OtherMessageLike&) { return std::string("Событие"); },
                      },
                      m.kind);
}

// The member's name is isolated: a right-to-left one first would turn the line right-to-left.
std::string membership_sentence(const mx::MembershipChange& c) {
    return membership_change_text(unicode::isolate_outside_text(member_name(c)), c.change);
}

// A missing content or a missing list counts as zero pins, so the first pin in a room compares 1
// with 0.
std::size_t pinned_count(const json* content) {
    if (!content) return 0;
    const json* pinned = mx::get_array(*content, "pinned");
    return pinned ? pinned->size() : 0;
}

}  // namespace

// The body is a caption only when a separate filename is given and differs from it. With filename
// "a.jpg", the body "At sea" is a caption and the body "a.jpg" is not; with no filename there is
// nothing to tell the two apart, so the result is empty.
std::optional<std::string> media_caption(const std::optional<std::string>& filename, const std::string& body) {
    if (filename && *filename != body) return body;
    return std::nullopt;
}

// The name from before the change helps when the event brings no new one; the user id is the last
// resort.
std::string member_name(const mx::MembershipChange& change) {
    if (change.display_name) return *change.display_name;
    if (change.prev_display_name) return *change.prev_display_name;
    return change.user_id;
}

// The result points into `event` and is valid only as long as that object is. Null is an ordinary
// result, and event_preview_text accepts it.
const json* prev_content_of(const json& event) {
    const json* u = mx::get_object(event, "unsigned");
    return u ? mx::get_object(*u, "prev_content") : nullptr;
}

std::string event_preview_text(const mx::TimelineItemContent& content, const json* prev_content) {
    return std::visit(Overload{
                          [](const mx::MsgLike& m) { return msg_like_preview(m); },
                          [](const mx::MembershipChange& c) { return membership_sentence(c); },
                          [](const mx::ProfileChange&) { return std::string("обновил(а) профиль"); },
                          [&](const mx::OtherState& s) {
                              // The fallback covers both state types without a sentence and known
                              // types whose content lacks the needed field.
                              return state_event_sentence(s, prev_content).value_or("Изменение комнаты");
                          },
                          [](const mx::FailedToParseMessageLike&) { return std::string("Неподдерживаемое событие"); },
                          [](const mx::FailedToParseState&) { return std::string("Неподдерживаемое событие"); },
                          [](const mx::CallInvite&) { return std::string("Звонок"); },
                          [](const mx::CallNotify&) { return std::string("Звонок"); },
                          [](const mx::LiveLocation&) { return std::string("📍 Геопозиция в реальном времени"); },
                      },
                      content);
}

std::optional<std::string> state_event_sentence(const mx::OtherState& state, const json* prev_content) {
    const std::string& type = state.event_type;
    const json& c = state.content;
    // These three sentences use nothing from the content, so they hold even when it is empty.
    if (type == "m.room.create") return "создал(а) комнату";
    if (type == "m.room.avatar") return "сменил(а) аватар комнаты";
    if (type == "m.room.encryption") return "включил(а) сквозное шифрование";
    if (type == "m.room.name") {
        // A redacted content has lost its fields.
        auto name = mx::get_string(c, "name");
        if (!name) return std::nullopt;
        // The name is isolated: a right-to-left one keeps our quotes where they are.
        return "переименовал(а) комнату в «" + unicode::isolate_outside_text(*name) + "»";
    }
    if (type == "m.room.topic") {
        auto topic = mx::get_string(c, "topic");
        if (!topic) return std::nullopt;
        return "сменил(а) тему: " + unicode::isolate_outside_text(*topic);
    }
    if (type == "m.room.pinned_events") {
        // Without this check a content that lost its list would count as zero pins and read as an
        // unpinning.
        if (!mx::get_array(c, "pinned")) return std::nullopt;
        const std::size_t now = pinned_count(&c);
        // With two pins before and one now the text says unpinned; with no previous content and
        // one pin now it says pinned. Equal counts, such as one message swapped for another, get
        // the neutral sentence.
        const std::size_t before = pinned_count(prev_content);
        if (now < before) return "открепил(а) сообщение";
        if (now == before) return "изменил(а) закреплённые сообщения";
        return "закрепил(а) сообщение";
    }
    return std::nullopt;
}

// `name` is used as given, so a caller with an outside name isolates it first, as
// membership_sentence does.
std::string membership_change_text(std::string_view name, std::optional<mx::MembershipChangeKind> change) {
    using K = mx::MembershipChangeKind;
    std::string out(name);
    // A name cannot be declined, so every sentence begins with it; the timeline shows the sentence
    // without the name after the member's name.
    const char* tail = ": изменение участия";
    // An absent change and the kinds None, Error and NotImplemented keep the neutral tail. Each
    // tail brings its own leading space or punctuation, so it is appended to the name directly.
    if (change) switch (*change) {
            case K::Joined:
            case K::InvitationAccepted: tail = " вступил(а) в комнату"; break;
            case K::Left: tail = " покинул(а) комнату"; break;
            case K::Banned:
            case K::KickedAndBanned: tail = " заблокирован(а)"; break;
            case K::Unbanned: tail = " разблокирован(а)"; break;
            case K::Kicked: tail = " исключён(а)"; break;
            case K::Invited: tail = " приглашён(а)"; break;
            case K::InvitationRejected: tail = " отклонил(а) приглашение"; break;
            case K::InvitationRevoked: tail = " — приглашение отозвано"; break;
            case K::Knocked: tail = " просит доступ"; break;
            case K::KnockAccepted: tail = " — запрос на вступление одобрен"; break;
            case K::KnockRetracted:
            case K::KnockDenied: tail = " — запрос на вступление отклонён"; break;
            case K::None:
            case K::Error:
            case K::NotImplemented: break;
        }
    out += tail;
    return out;
}

// Works on raw message content and knows only images, video and audio. For other types, "m.file"
// among them, it returns nullopt, as it does for content that is not an object.
std::optional<std::string> media_preview_label(const json& content) {
    if (!content.is_object()) return std::nullopt;
    auto msgtype = mx::get_string(content, "msgtype");
    if (!msgtype) return std::nullopt;
    const char* label = nullptr;
    if (*msgtype == "m.image") label = "Фото";
    else if (*msgtype == "m.video") label = "Видео";
    else if (*msgtype == "m.audio") label = "Аудио";
    else return std::nullopt;
    auto filename = mx::get_string(content, "filename");
    auto body = mx::get_string(content, "body");
    // The same caption rule as media_caption, except that the body may be missing here as well;
    // the label is used then.
    if (filename && body && *filename != *body) return *body;
    return std::string(label);
}

}  // namespace kivo::content
