// Content kinds of single events, before any aggregation. Network data is read only through
// the checked getters: a wrong type gives a "failed to parse" item, never an exception.
#include <ctime>

#include "core/civil_date.h"

#include "matrix/client/timeline_build.h"
#include "matrix/core/json.h"

namespace mx {

namespace {

// substr clamps the length to what is there, so a string shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Gives callers a reference in every case: the event's own content, or one shared empty object
// when content is absent or not an object. The first kind points into the event, so it must not
// outlive it.
const json& content_of(const json& event) {
    static const json empty = json::object();
    const json* c = get_object(event, "content");
    return c ? *c : empty;
}

// A plain url wins and is wrapped as a JSON string; otherwise the encrypted file description is
// returned whole, as an object. Callers can therefore tell the two apart by the JSON type.
// Thumbnails use the same lookup with their own pair of keys.
std::optional<json> media_source(const json& content, std::string_view url_key, std::string_view file_key) {
    if (auto url = get_string(content, url_key)) return json(*url);
    if (const json* file = get_object(content, file_key)) return *file;
    return std::nullopt;
}

}  // namespace

// Both fields must be strings. A plain reply has only m.in_reply_to and no rel_type, so it gives
// nothing here; reply_target reads that form.
std::optional<Relation> relation_of(const json& event) {
    const json* rel = get_object(content_of(event), "m.relates_to");
    if (!rel) return std::nullopt;
    auto type = get_string(*rel, "rel_type");
    auto id = get_string(*rel, "event_id");
    if (!type || !id) return std::nullopt;
    return Relation{*type, *id};
}

// Room versions differ in where they put this field. A value in content that is not a string falls
// through to the top level.
std::optional<std::string> redacts_of(const json& event) {
    if (auto r = get_string(content_of(event), "redacts")) return r;
    return get_string(event, "redacts");
}

// Polls circulate under the stable and the unstable type name, so the three poll checks each
// accept both.
bool is_poll_start_type(std::string_view t) { return t == "m.poll.start" || t == "org.matrix.msc3381.poll.start"; }
bool is_poll_response_type(std::string_view t) {
    return t == "m.poll.response" || t == "org.matrix.msc3381.poll.response";
}
bool is_poll_end_type(std::string_view t) { return t == "m.poll.end" || t == "org.matrix.msc3381.poll.end"; }

namespace {

// Does not look at rel_type, so one message can have both a reply target and a thread root.
std::optional<std::string> reply_target(const json& content) {
    const json* rel = get_object(content, "m.relates_to");
    if (!rel) return std::nullopt;
    if (const json* irt = get_object(*rel, "m.in_reply_to"))
        if (auto id = get_string(*irt, "event_id")) return id;
    return std::nullopt;
}

std::optional<std::string> thread_root(const json& content) {
    const json* rel = get_object(content, "m.relates_to");
    // A missing rel_type also counts as different from "m.thread", because an empty optional never
    // equals a string.
    if (!rel || get_string(*rel, "rel_type") != "m.thread") return std::nullopt;
    return get_string(*rel, "event_id");
}

// Text of an extensible-event text block: a plain string (unstable) or [{"body": ...}] (stable).
std::optional<std::string> text_block(const json& holder, std::string_view unstable_key, std::string_view stable_key) {
    // The unstable form is a bare string and needs no search. In the stable array the first plain
    // text part with a string body wins: [{"mimetype": "text/html", ...}, {"body": "Lunch?"}]
    // gives "Lunch?", since a part without a mimetype counts as plain text. A plain "body" is the
    // last resort.
    if (auto s = get_string(holder, unstable_key)) return s;
    if (const json* arr = get_array(holder, stable_key)) {
        for (const auto& part : *arr) {
            if (!part.is_object()) continue;
            auto mime = get_string(part, "mimetype");
            if (mime && *mime != "text/plain") continue;
            if (auto b = get_string(part, "body")) return b;
        }
    }
    if (auto s = get_string(holder, "body")) return s;
    return std::nullopt;
}

}  // namespace

// Returns nothing when the poll object, the question text or the answers array is missing, or when
// no answer is usable; parse_content turns that into a failed-to-parse item. When both poll keys
// are present the unstable one is read.
std::optional<PollState> parse_poll_start(const json& content) {
    const json* poll = get_object(content, "org.matrix.msc3381.poll.start");
    bool stable = false;
    if (!poll) {
        poll = get_object(content, "m.poll");
        stable = true;
    }
    if (!poll) return std::nullopt;
    PollState st;
    const json* q = get_object(*poll, "question");
    if (!q) return std::nullopt;
    auto question = text_block(*q, "org.matrix.msc1767.text", "m.text");
    if (!question) return std::nullopt;
    st.question = *question;
    auto kind = get_string(*poll, "kind").value_or("");
    // Any missing or unknown kind becomes Undisclosed, so a poll counts as disclosed only when it
    // says so.
    st.kind = (kind == "org.matrix.msc3381.poll.disclosed" || kind == "m.disclosed") ? PollState::Kind::Disclosed
                                                                                     : PollState::Kind::Undisclosed;
    auto max = get_int(*poll, "max_selections");
    // Missing, zero and negative limits become 1. The sign is tested before the cast because -1
    // would otherwise turn into a huge unsigned number.
    st.max_selections = (max && *max > 0) ? static_cast<std::uint64_t>(*max) : 1;
    const json* answers = get_array(*poll, "answers");
    if (!answers) return std::nullopt;
    for (const auto& a : *answers) {
        if (!a.is_object()) continue;
        auto id = get_string(a, stable ? "m.id" : "id");
        // Stable polls name the field "m.id", but a plain "id" is accepted there too.
        if (!id) id = get_string(a, "id");
        auto text = text_block(a, "org.matrix.msc1767.text", "m.text");
        // One malformed answer is dropped without rejecting the poll; the order of the remaining
        // answers is kept.
        if (!id || !text) continue;
        st.answers.push_back({*id, *text});
    }
    if (st.answers.empty()) return std::nullopt;
    return st;
}

namespace {

// The caller must have checked that msgtype and body are strings, because both optionals are
// dereferenced here without a test. Every other field may be absent and then stays unset or at its
// default.
MsgLike parse_message(const json& content, const std::string& type) {
    MsgLike m;
    m.in_reply_to = std::nullopt;
    // Only the replied event's id is known at this stage, hence NotRequested with empty details.
    if (auto r = reply_target(content)) m.in_reply_to = InReplyTo{*r, InReplyTo::Kind::NotRequested, {}, {}};
    m.thread_root = thread_root(content);
    MessageContent msg;
    auto msgtype = get_string(content, "msgtype");
    auto body = get_string(content, "body");
    msg.msgtype = *msgtype;
    msg.body = *body;
    msg.format = get_string(content, "format");
    msg.formatted_body = get_string(content, "formatted_body");
    // An m.mentions object without user_ids still stores an empty list, which differs from having
    // no m.mentions at all, where the field is left untouched. Entries that are not strings are
    // skipped.
    if (const json* mentions = get_object(content, "m.mentions")) {
        std::vector<std::string> ids;
        if (const json* list = get_array(*mentions, "user_ids"))
            for (const auto& u : *list)
                if (u.is_string()) ids.push_back(u.get<std::string>());
        msg.mention_user_ids = std::move(ids);
        msg.mentions_room = get_bool(*mentions, "room").value_or(false);
    }
    msg.filename = get_string(content, "filename");
    msg.source = media_source(content, "url", "file");
    if (const json* info = get_object(content, "info")) {
        msg.info = *info;
        msg.thumbnail_source = media_source(*info, "thumbnail_url", "thumbnail_file");
    }
    msg.raw = content;
    m.kind = std::move(msg);
    (void)type;
    return m;
}

}  // namespace

// The order of the tests matters: state events first, then redacted events, then the message
// types. Types not recognised still give an item carrying the type name, so nothing is dropped
// here; hiding is left to the event filter.
TimelineItemContent parse_content(const json& event) {
    std::string type = get_string(event, "type").value_or("");
    const json& content = content_of(event);
    const json* unsig = get_object(event, "unsigned");
    bool redacted = unsig && find_member(*unsig, "redacted_because");
    auto state_key = get_string(event, "state_key");

    // The presence of the key decides, not its value: an empty state key still makes a state
    // event. A member event without one falls through to the message branches.
    if (state_key) {
        if (type == "m.room.member") {
            MembershipChange mc;
            mc.user_id = *state_key;
            mc.display_name = get_string(content, "displayname");
            if (unsig)
                if (const json* prev = get_object(*unsig, "prev_content"))
                    mc.prev_display_name = get_string(*prev, "displayname");
            mc.change = membership_change(event);
            // membership_change knows nothing of names and avatars, so None may still hide a
            // visible change. Optionals are compared, so removing a name ("Ann" to none) counts
            // too. If neither field moved, the None change is returned, which default_event_filter
            // hides.
            if (mc.change == MembershipChangeKind::None && unsig) {
                // join -> join: a profile change when the name or avatar moved.
                const json* prev = get_object(*unsig, "prev_content");
                ProfileChange pc;
                pc.user_id = *state_key;
                auto old_name = prev ? get_string(*prev, "displayname") : std::nullopt;
                auto new_name = get_string(content, "displayname");
                auto old_avatar = prev ? get_string(*prev, "avatar_url") : std::nullopt;
                auto new_avatar = get_string(content, "avatar_url");
                if (old_name != new_name) pc.displayname_change = Change<std::string>{old_name, new_name};
                if (old_avatar != new_avatar) pc.avatar_change = Change<std::string>{old_avatar, new_avatar};
                if (pc.displayname_change || pc.avatar_change) return pc;
            }
            return mc;
        }
        if (type == "m.beacon_info") return LiveLocation{content};
        return OtherState{type, *state_key, content};
    }

    // Must come before the type branches: redaction strips msgtype and body, so a removed message
    // would otherwise show as failed to parse.
    if (redacted && type != "m.room.redaction") {
        MsgLike m;
        m.kind = RedactedContent{};
        return m;
    }
    if (type == "m.room.message") {
        // This check is what lets parse_message dereference both values.
        if (!get_string(content, "msgtype") || !get_string(content, "body"))
            return FailedToParseMessageLike{type, "message without a string msgtype and body"};
        return parse_message(content, type);
    }
    if (type == "m.sticker") {
        auto body = get_string(content, "body");
        if (!body) return FailedToParseMessageLike{type, "sticker without a body"};
        MsgLike m;
        StickerContent s;
        s.body = *body;
        if (const json* info = get_object(content, "info")) s.info = *info;
        s.source = media_source(content, "url", "file");
        if (auto r = reply_target(content)) m.in_reply_to = InReplyTo{*r, InReplyTo::Kind::NotRequested, {}, {}};
        m.kind = std::move(s);
        return m;
    }
    // The content is still ciphertext, so the item only marks the failure, with no reason filled
    // in at this point.
    if (type == "m.room.encrypted") {
        MsgLike m;
        m.kind = UnableToDecrypt{};
        return m;
    }
    if (is_poll_start_type(type)) {
        auto poll = parse_poll_start(content);
        if (!poll) return FailedToParseMessageLike{type, "poll start without question or answers"};
        MsgLike m;
        m.kind = std::move(*poll);
        if (auto r = reply_target(content)) m.in_reply_to = InReplyTo{*r, InReplyTo::Kind::NotRequested, {}, {}};
        return m;
    }
    if (type == "m.call.invite") return CallInvite{};
    if (type == "m.call.notify" || type == "org.matrix.msc4075.rtc.notification") return CallNotify{};
    MsgLike m;
    m.kind = OtherMessageLike{type};
    return m;
}

// Compares the new membership with the one in unsigned.prev_content. A missing or non-string new
// value gives Error, while a string that is not one of the five handled gives NotImplemented.
MembershipChangeKind membership_change(const json& event) {
    const json& content = content_of(event);
    auto now = get_string(content, "membership");
    if (!now) return MembershipChangeKind::Error;
    std::optional<std::string> before;
    if (const json* u = get_object(event, "unsigned"))
        if (const json* prev = get_object(*u, "prev_content")) before = get_string(*prev, "membership");
    // Without previous content the user counts as having been outside the room: a first join gives
    // Joined, and a leave gives None.
    std::string prev = before.value_or("leave");
    // Separates acting on oneself from being acted on. For join to leave, sender equal to
    // state_key gives Left, and a different sender gives Kicked.
    bool self = get_string(event, "sender") == get_string(event, "state_key");
    using K = MembershipChangeKind;
    if (*now == "join") {
        if (prev == "join") return K::None;
        if (prev == "invite") return K::InvitationAccepted;
        return K::Joined;
    }
    if (*now == "leave") {
        if (prev == "invite") return self ? K::InvitationRejected : K::InvitationRevoked;
        if (prev == "join") return self ? K::Left : K::Kicked;
        if (prev == "ban") return K::Unbanned;
        if (prev == "knock") return self ? K::KnockRetracted : K::KnockDenied;
        return K::None;
    }
    // Only someone who was in the room can be kicked, so banning an invited or absent user gives
    // plain Banned.
    if (*now == "ban") return prev == "join" && !self ? K::KickedAndBanned : K::Banned;
    if (*now == "invite") return prev == "knock" ? K::KnockAccepted : (prev == "invite" ? K::None : K::Invited);
    if (*now == "knock") return prev == "knock" ? K::None : K::Knocked;
    return K::NotImplemented;
}

bool default_event_filter(const json& event, std::string_view /*room_version*/) {
    std::string type = get_string(event, "type").value_or("");
    if (type == "m.reaction" || type == "m.room.redaction") return false;
    if (is_poll_response_type(type) || is_poll_end_type(type)) return false;
    if (starts_with(type, "m.key.verification.")) return false;
    // m.call.invite is left out on purpose of this list, since parse_content gives it an item of
    // its own.
    static const char* const call_signalling[] = {"m.call.candidates",    "m.call.answer",    "m.call.hangup",
                                                  "m.call.select_answer", "m.call.negotiate", "m.call.reject"};
    for (const char* t : call_signalling)
        if (type == t) return false;
    if (auto rel = relation_of(event); rel && rel->rel_type == "m.replace") return false;
    if (type == "m.room.member" && get_string(event, "state_key")) {
        // Goes through parse_content rather than membership_change, which reports None for a
        // profile change as well. Here a new name or avatar comes back as a ProfileChange and the
        // event stays visible.
        auto change = parse_content(event);
        if (const auto* mc = std::get_if<MembershipChange>(&change); mc && mc->change == MembershipChangeKind::None)
            return false;
    }
    return true;
}

kivo::Result<json> make_poll_start_content(const std::string& question, const std::vector<std::string>& answers,
                                           PollState::Kind kind, std::uint64_t max_selections) {
    if (answers.empty()) return std::unexpected(make_error(ErrorKind::InvalidState, "NotEnoughValues"));
    if (answers.size() > 20) return std::unexpected(make_error(ErrorKind::InvalidState, "TooManyValues"));
    // 2^53 - 1 is the largest integer Matrix allows in event JSON. A limit of zero or above this
    // is replaced by 1 instead of being refused.
    constexpr std::uint64_t kMaxSafe = (1ull << 53) - 1;
    if (max_selections == 0 || max_selections > kMaxSafe) max_selections = 1;
    json poll = json::object();
    poll["question"] = json{{"org.matrix.msc1767.text", question}};
    poll["kind"] = kind == PollState::Kind::Disclosed ? "org.matrix.msc3381.poll.disclosed"
                                                      : "org.matrix.msc3381.poll.undisclosed";
    poll["max_selections"] = max_selections;
    json list = json::array();
    std::string fallback = question;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        json a = json::object();
        // Ids count from 1 and follow the order of the answers, matching the numbers in the
        // fallback. "Lunch?" with Pizza and Soup gives ids a1 and a2, and a fallback of three
        // lines: "Lunch?", "1. Pizza", "2. Soup".
        a["id"] = "a" + std::to_string(i + 1);
        a["org.matrix.msc1767.text"] = answers[i];
        list.push_back(std::move(a));
        fallback += "\n" + std::to_string(i + 1) + ". " + answers[i];
    }
    poll["answers"] = std::move(list);
    json content = json::object();
    content["org.matrix.msc3381.poll.start"] = std::move(poll);
    content["org.matrix.msc1767.text"] = fallback;
    return content;
}

std::int64_t local_day(std::int64_t ts_ms) {
    // Rounds down for times before the epoch too, where plain division would round towards zero:
    // -1 ms becomes (-1 - 999) / 1000 = -1 second, not 0, and so stays on the day before.
    std::time_t secs = static_cast<std::time_t>(ts_ms >= 0 ? ts_ms / 1000 : (ts_ms - 999) / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    // std::tm counts years from 1900 and months from 0, hence the two offsets. Building the number
    // from the local calendar date, not from seconds, keeps days with a clock change from shifting
    // it.
    return kivo::days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                 static_cast<unsigned>(tm.tm_mday));
}

// use counts from 0, and the first divider has no suffix: day 19000 gives "day:19000", then
// "day:19000:1".
std::string day_key(std::int64_t day, int use) {
    return "day:" + std::to_string(day) + (use ? ":" + std::to_string(use) : "");
}

}  // namespace mx
