/*
 * Converts the content of a timeline item into the MessageContent that gets displayed.
 * build_message_content picks the case by the variant alternative held, and from_message then
 * splits ordinary messages by msgtype. Text bodies go through render_html_body with the user's own
 * id. Fields of the info JSON are read leniently: a missing key or a wrong type makes the value
 * absent and does not fail the message. Content with no case of its own becomes an Unsupported
 * text that names its kind.
 */
#include "content/message_content.h"

#include <limits>

#include "content/body_render.h"
#include "content/event_texts.h"

namespace kivo::content {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kHtmlFormat = "org.matrix.custom.html";

// Null when j is not an object or lacks the key, so callers need no check of their own. The
// pointer leads into j and is valid as long as j is unchanged.
const json* member(const json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

std::optional<std::uint64_t> unsigned_value(const json& info, std::string_view key) {
    const json* v = member(info, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A non-negative number may also be stored as signed, for instance when the JSON was built
    // from an int. Negative numbers and fractions count as absent.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> string_value(const json& info, std::string_view key) {
    const json* v = member(info, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

std::optional<SharedString> shared(std::optional<std::string> s) {
    if (!s) return std::nullopt;
    return SharedString(std::move(*s));
}

// A missing source becomes a JSON null, so the message is still built.
MediaSource source_or_null(const std::optional<json>& s) { return s ? *s : json(); }

// Fills what image and video share and leaves the sources to the caller, since the two assign them
// differently. Without a file name, the body serves as the name.
MediaContent media_of(const mx::MessageContent& m) {
    MediaContent c;
    c.width = media_dimension(m.info, "w");
    c.height = media_dimension(m.info, "h");
    c.name = m.filename.value_or(m.body);
    c.caption = shared(media_caption(m.filename, m.body));
    c.mimetype = string_value(m.info, "mimetype");
    return c;
}

// Both fields are needed; with one of them missing the message is rendered from its plain body.
std::optional<FormattedBody> formatted_of(const mx::MessageContent& m) {
    if (!m.format || !m.formatted_body) return std::nullopt;
    return FormattedBody{*m.format, *m.formatted_body};
}

// Maps by the exact msgtype. A type not listed falls to the last line and is shown as text from
// its plain body, its formatted body left out.
MessageContent from_message(const mx::MessageContent& m, std::string_view own_user_id) {
    using C = MessageContent;
    const std::string& t = m.msgtype;
    if (t == "m.text") return {C::Text{render_formatted_body(own_user_id, m.body, formatted_of(m))}};
    if (t == "m.emote") return {C::Emote{render_formatted_body(own_user_id, m.body, formatted_of(m))}};
    if (t == "m.notice") return {C::Notice{render_formatted_body(own_user_id, m.body, formatted_of(m))}};
    if (t == "m.image") {
        MediaContent c = media_of(m);
        c.thumbnail = m.thumbnail_source;
        c.source = source_or_null(m.source);
        return {C::Image{std::move(c)}};
    }
    if (t == "m.video") {
        MediaContent c = media_of(m);
        // For a video, source is the picture to show: the thumbnail, or the video's own source
        // when there is none. The file to play goes into video.
        c.source = m.thumbnail_source ? *m.thumbnail_source : source_or_null(m.source);
        c.video = source_or_null(m.source);
        return {C::Video{std::move(c)}};
    }
    if (t == "m.file") {
        FileContent f;
        f.caption = shared(media_caption(m.filename, m.body));
        f.name = m.filename.value_or(m.body);
        // Read without the limits of media_dimension, so a size of zero or above 32 bits is kept.
        f.size = unsigned_value(m.info, "size");
        f.source = source_or_null(m.source);
        return {C::File{std::move(f)}};
    }
    if (t == "m.audio") {
        AudioContent a;
        a.caption = shared(media_caption(m.filename, m.body));
        a.name = m.filename.value_or(m.body);
        a.mimetype = string_value(m.info, "mimetype");
        a.duration_ms = unsigned_value(m.info, "duration");  // milliseconds on the wire
        a.source = source_or_null(m.source);
        return {C::Audio{std::move(a)}};
    }
    if (t == "m.location") return {C::Location{m.body}};
    return {C::Text{std::make_shared<const RenderedBody>(render_html_body(m.body, std::nullopt, own_user_id))}};
}

// Names the event type where the content carries one and a fixed type for member and call events.
// A message-like content other than OtherMessageLike matches none of the later tests and ends as
// unknown.
std::string describe_kind(const mx::TimelineItemContent& content) {
    if (const auto* m = std::get_if<mx::MsgLike>(&content))
        if (const auto* other = std::get_if<mx::OtherMessageLike>(&m->kind))
            return "(другое, " + other->event_type + ")";
    if (const auto* s = std::get_if<mx::OtherState>(&content)) return "(состояние, " + s->event_type + ")";
    if (const auto* f = std::get_if<mx::FailedToParseMessageLike>(&content))
        return "(не разобрано, " + f->event_type + ")";
    if (const auto* f = std::get_if<mx::FailedToParseState>(&content)) return "(не разобрано, " + f->event_type + ")";
    if (std::holds_alternative<mx::MembershipChange>(content)) return "(участие, m.room.member)";
    if (std::holds_alternative<mx::ProfileChange>(content)) return "(профиль, m.room.member)";
    if (std::holds_alternative<mx::CallInvite>(content)) return "(звонок, m.call.invite)";
    if (std::holds_alternative<mx::CallNotify>(content)) return "(звонок, m.call.notify)";
    return "(неизвестно)";
}

}  // namespace

std::optional<std::uint32_t> media_dimension(const json& info, std::string_view key) {
    // Zero and values beyond 32 bits are treated as absent, so every size computed from them is finite.
    auto v = unsigned_value(info, key);
    // 4294967295 is the largest size accepted; 4294967296 gives none.
    if (!v || *v == 0 || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

SharedBody render_formatted_body(std::string_view own_user_id, std::string_view plain_body,
                                 const std::optional<FormattedBody>& formatted) {
    std::optional<std::string> html;
    // HTML in another format is ignored and the plain body is rendered alone.
    if (formatted && formatted->format == kHtmlFormat) html = formatted->body;
    return std::make_shared<const RenderedBody>(render_html_body(plain_body, html, own_user_id));
}

MessageContent build_message_content(const mx::TimelineItemContent& content, std::string_view own_user_id) {
    using C = MessageContent;
    // Live location is an alternative of the outer variant, not a MsgLike kind, so it has to be
    // caught before the next test turns it into Unsupported.
    if (std::holds_alternative<mx::LiveLocation>(content)) return {C::Location{"Геопозиция в реальном времени"}};
    const auto* msg_like = std::get_if<mx::MsgLike>(&content);
    if (!msg_like) return {C::Unsupported{"Неподдерживаемое событие " + describe_kind(content)}};
    const auto& kind = msg_like->kind;
    if (const auto* m = std::get_if<mx::MessageContent>(&kind)) return from_message(*m, own_user_id);
    // A sticker is shown as an image marked is_sticker, with its body as the name; caption,
    // mimetype and thumbnail stay unset.
    if (const auto* s = std::get_if<mx::StickerContent>(&kind)) {
        MediaContent c;
        c.source = source_or_null(s->source);
        c.width = media_dimension(s->info, "w");
        c.height = media_dimension(s->info, "h");
        c.name = s->body;
        c.is_sticker = true;
        return {C::Image{std::move(c)}};
    }
    if (const auto* p = std::get_if<mx::PollState>(&kind)) {
        PollContent poll;
        poll.question = p->question;
        for (const auto& a : p->answers) poll.answers.push_back({a.id, a.text});
        poll.votes = p->votes;
        // A limit of zero is raised to 1, so that a poll allows at least one choice.
        poll.max_selections = p->max_selections == 0 ? 1 : p->max_selections;
        poll.disclosed = p->kind == mx::PollState::Kind::Disclosed;
        // The presence of an end time ends the poll; it is not compared with the clock.
        poll.ended = p->end_time.has_value();
        return {C::Poll{std::move(poll)}};
    }
    if (std::holds_alternative<mx::RedactedContent>(kind)) return {C::Redacted{}};
    if (std::holds_alternative<mx::UnableToDecrypt>(kind)) return {C::Undecryptable{}};
    // Reached by message-like kinds without a case above, such as OtherMessageLike, whose event
    // type goes into the text.
    return {C::Unsupported{"Неподдерживаемое событие " + describe_kind(content)}};
}

// Gives text messages their plain body, not the formatted one, and media messages their caption,
// which may be absent. Locations, unlisted message types, stickers and polls give none.
std::optional<std::string> message_plain_text(const mx::TimelineItemContent& content) {
    const auto* msg_like = std::get_if<mx::MsgLike>(&content);
    const auto* m = msg_like ? std::get_if<mx::MessageContent>(&msg_like->kind) : nullptr;
    if (!m) return std::nullopt;
    const std::string& t = m->msgtype;
    if (t == "m.text" || t == "m.emote" || t == "m.notice") return m->body;
    if (t == "m.image" || t == "m.video" || t == "m.file" || t == "m.audio") return media_caption(m->filename, m->body);
    return std::nullopt;
}

}  // namespace kivo::content
