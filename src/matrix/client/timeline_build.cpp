// Items of a timeline window with their aggregations. Every relation is checked against its
// sender, room and rights before it counts: a forged edit, redaction or poll end changes nothing.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "matrix/client/timeline_build.h"
#include "matrix/core/display_name.h"
#include "matrix/core/json.h"

namespace mx {

// Declared here so that an edit of a poll can be checked: new content that doesn't parse as a poll
// is passed over.
std::optional<PollState> parse_poll_start(const json& content);  // timeline_content.cpp

namespace {

// Gives a plain string even when the field is absent, so callers can compare directly. Where
// absence matters, the code calls get_string itself.
std::string str_or(const json& j, std::string_view key) { return get_string(j, key).value_or(""); }

// An event without a timestamp counts as 0, so among the outside relations it sorts before the
// dated ones.
std::int64_t ts_of(const json& event) { return get_int(event, "origin_server_ts").value_or(0); }

// The server leaves this mark on events it has already stripped, so a redaction is noticed even
// when the redaction event itself isn't held.
bool server_redacted(const json& event) {
    const json* u = get_object(event, "unsigned");
    return u && find_member(*u, "redacted_because");
}

// Events from sync carry no room_id, so a missing one passes; only an id that names another room
// is refused.
bool same_room(const json& event, const std::string& room_id) {
    auto r = get_string(event, "room_id");
    return !r || *r == room_id;
}

// The fallback is static because callers keep the returned reference. Otherwise the reference
// points into `event` and is valid only as long as that is.
const json& content_of(const json& event) {
    static const json empty = json::object();
    const json* c = get_object(event, "content");
    return c ? *c : empty;
}

// The message types that can be edited from the timeline. The match is exact, so a message of any
// other msgtype is shown but not editable.
bool text_like_or_media(std::string_view msgtype) {
    for (const char* t : {"m.text", "m.emote", "m.notice", "m.image", "m.video", "m.audio", "m.file"})
        if (msgtype == t) return true;
    return false;
}

// Poll selections of a response: nullopt when the field is missing or not a list.
std::optional<std::vector<std::string>> poll_selections(const json& content) {
    // The unstable poll field is tried first; if it is missing or has no answers list,
    // m.selections is read instead.
    const json* list = nullptr;
    if (const json* u = get_object(content, "org.matrix.msc3381.poll.response")) list = get_array(*u, "answers");
    if (!list) list = get_array(content, "m.selections");
    if (!list) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *list) {
        // One entry that isn't a string voids the whole response, not just that entry.
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Relations grouped by the id of the event they point at, each list in timeline order with local
// edits last. The pointers borrow from the vectors of the running build, so this must not outlive
// it.
struct Aggregations {
    std::unordered_set<std::string> redacted;  // by a valid redaction we hold
    // Only collected here: sender, type and content are checked in latest_valid_edit.
    std::unordered_map<std::string, std::vector<const json*>> edits;
    std::unordered_map<std::string, std::vector<const json*>> reactions;
    std::unordered_map<std::string, std::vector<const json*>> poll_responses;
    // Also unchecked at this stage; apply_poll decides whether the sender had the right to end the
    // poll.
    std::unordered_map<std::string, std::vector<const json*>> poll_ends;
};

// A sender may redact their own events; redacting someone else's takes the power level for it.
bool may_redact(const json& redaction, const json& target, const TimelineContext& ctx) {
    if (!same_room(redaction, ctx.room_id)) return false;
    std::string sender = str_or(redaction, "sender");
    return sender == str_or(target, "sender") || ctx.power_levels.can_redact_other(sender);
}

// Takes two passes, because a redaction stands after what it removes. With a reaction at position
// 3 and its redaction at 7, the first pass records the reaction's id and the second then leaves it
// out; a single pass would already have counted it.
Aggregations aggregate(const std::vector<const json*>& all, const std::unordered_map<std::string, const json*>& by_id,
                       const TimelineContext& ctx) {
    Aggregations agg;
    for (const json* e : all) {
        if (get_string(*e, "type") != "m.room.redaction") continue;
        auto target = redacts_of(*e);
        if (!target) continue;
        auto it = by_id.find(*target);
        // A target that isn't among the events at hand is not recorded, since its sender can't be
        // compared with the redaction's.
        if (it != by_id.end() && may_redact(*e, *it->second, ctx)) agg.redacted.insert(*target);
    }
    for (const json* e : all) {
        std::string id = str_or(*e, "event_id");
        // A redacted edit, reaction, vote or poll end has no further effect, so redacting an edit
        // brings back the previous valid one.
        if (server_redacted(*e) || agg.redacted.count(id)) continue;
        if (!same_room(*e, ctx.room_id)) continue;
        auto rel = relation_of(*e);
        if (!rel) continue;
        std::string type = str_or(*e, "type");
        // Edits are taken whatever their event type, while the other relations must also have the
        // fitting type to be grouped.
        if (rel->rel_type == "m.replace") agg.edits[rel->event_id].push_back(e);
        else if (rel->rel_type == "m.annotation" && type == "m.reaction") agg.reactions[rel->event_id].push_back(e);
        else if (rel->rel_type == "m.reference" && is_poll_response_type(type))
            agg.poll_responses[rel->event_id].push_back(e);
        else if (rel->rel_type == "m.reference" && is_poll_end_type(type)) agg.poll_ends[rel->event_id].push_back(e);
    }
    return agg;
}

// The newest valid edit of `original`, by timeline position.
const json* latest_valid_edit(const json& original, const std::vector<const json*>& edits) {
    // An event that is itself an edit can't be edited; edits have to point at the original.
    if (auto rel = relation_of(original); rel && rel->rel_type == "m.replace") return nullptr;
    std::string sender = str_or(original, "sender");
    std::string type = str_or(original, "type");
    // Walks from the newest back and takes the first that passes, so a bad edit hides nothing. For
    // edits A and B by the author and a later C by someone else, C is skipped and B is returned.
    // Local edits stand last and so win over remote ones.
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
        const json& e = **it;
        if (str_or(e, "sender") != sender || str_or(e, "type") != type) continue;
        const json* nc = get_object(content_of(e), "m.new_content");
        if (!nc) continue;
        // A message edit needs both msgtype and body in its new content, or the edited message
        // would have nothing to show.
        if (type == "m.room.message" && (!get_string(*nc, "msgtype") || !get_string(*nc, "body"))) continue;
        if (is_poll_start_type(type) && !parse_poll_start(*nc)) continue;
        return &e;
    }
    return nullptr;
}

// Adds end time and votes to a parsed poll. The ends must be handled first, because the end time
// decides which responses still count.
void apply_poll(PollState& poll, const json& start, const Aggregations& agg, const TimelineContext& ctx) {
    std::string id = str_or(start, "event_id");
    std::string poll_sender = str_or(start, "sender");
    if (auto it = agg.poll_ends.find(id); it != agg.poll_ends.end()) {
        for (const json* end : it->second) {
            std::string s = str_or(*end, "sender");
            // Besides the poll's author, only users who may redact others' events can end it.
            if (s != poll_sender && !ctx.power_levels.can_redact_other(s)) continue;
            std::int64_t ts = ts_of(*end);
            // The earliest valid end wins, so a later one can't reopen the poll: with ends at 5000
            // and 9000 it closes at 5000, and a response at 7000 is dropped below.
            if (!poll.end_time || ts < *poll.end_time) poll.end_time = ts;
        }
    }
    auto it = agg.poll_responses.find(id);
    if (it == agg.poll_responses.end()) return;
    // Ordered by user id, so the voters of an answer come out in the same order in each build and
    // equal polls compare equal.
    std::map<std::string, const json*> latest;  // user -> response
    for (const json* r : it->second) {
        // A response stamped exactly at the end time still counts.
        if (poll.end_time && ts_of(*r) > *poll.end_time) continue;
        auto& slot = latest[str_or(*r, "sender")];
        // With equal timestamps the response later in the timeline replaces the earlier one.
        if (!slot || ts_of(*r) >= ts_of(*slot)) slot = r;
    }
    std::unordered_set<std::string> known;
    for (const auto& a : poll.answers) known.insert(a.id);
    for (const auto& [user, r] : latest) {
        auto sel = poll_selections(content_of(*r));
        // The user's latest response has already displaced the older ones, so when it is malformed
        // the user has no vote; there is no return to an earlier response.
        if (!sel) continue;
        // Cut to the limit before the answers are checked. With a limit of 1, ["a", "x"] becomes
        // ["a"] and counts even if "x" is unknown; with a limit of 2 the unknown "x" voids the
        // whole response.
        if (sel->size() > poll.max_selections) sel->resize(static_cast<std::size_t>(poll.max_selections));
        if (std::any_of(sel->begin(), sel->end(), [&](const std::string& s) { return !known.count(s); })) continue;
        // An answer named twice in one response gives one vote.
        std::unordered_set<std::string> seen;
        for (const auto& s : *sel)
            if (seen.insert(s).second) poll.votes[s].push_back(user);
    }
}

// Groups stand in the order in which their keys first appear, remote reactions before local
// echoes.
std::vector<ReactionGroup> reactions_for(const std::string& id, const Aggregations& agg,
                                         std::span<const LocalEcho> echoes,
                                         const std::unordered_set<std::string>& remote_ids,
                                         const std::string& own_user_id) {
    std::vector<ReactionGroup> groups;
    auto add = [&](const std::string& key, ReactionSender s) {
        auto g = std::find_if(groups.begin(), groups.end(), [&](const ReactionGroup& x) { return x.key == key; });
        if (g == groups.end()) {
            groups.push_back({key, {}});
            g = groups.end() - 1;
        }
        // A user counts once per key and the first entry stays. As remote reactions are added
        // first, an echo of the same reaction adds nothing.
        for (const auto& existing : g->senders)
            if (existing.user_id == s.user_id) return;
        g->senders.push_back(std::move(s));
    };
    if (auto it = agg.reactions.find(id); it != agg.reactions.end()) {
        for (const json* r : it->second) {
            const json* rel = get_object(content_of(*r), "m.relates_to");
            auto key = rel ? get_string(*rel, "key") : std::nullopt;
            if (!key) continue;
            add(*key, {str_or(*r, "sender"), ts_of(*r), str_or(*r, "event_id"), false});
        }
    }
    for (const auto& echo : echoes) {
        if (echo.event_type != "m.reaction") continue;
        const json* rel = get_object(echo.content, "m.relates_to");
        if (!rel || get_string(*rel, "event_id") != id) continue;
        auto key = get_string(*rel, "key");
        if (!key) continue;
        if (echo.state.event_id && remote_ids.count(*echo.state.event_id)) continue;  // already back from the server
        // The echo has no server event of its own to name here, so its transaction id takes that
        // place and the last field marks it as local.
        add(*key, {own_user_id, echo.created_ts, echo.transaction_id, true});
    }
    return groups;
}

// Content of an event with its aggregations; `edit` receives the applied edit.
TimelineItemContent content_with_aggregations(const json& e, const Aggregations& agg, const TimelineContext& ctx,
                                              const json** edit_out) {
    std::string id = str_or(e, "event_id");
    bool is_state = find_member(e, "state_key") != nullptr;
    // A redaction held here blanks only events without a state_key; a state event goes on to
    // parse_content.
    if (!is_state && agg.redacted.count(id)) {
        MsgLike m;
        m.kind = RedactedContent{};
        return m;
    }
    TimelineItemContent content = parse_content(e);
    MsgLike* m = std::get_if<MsgLike>(&content);
    // Content that isn't message-like takes neither edits nor votes, and redacted content stays
    // empty even if edits of it are held.
    if (!m || std::holds_alternative<RedactedContent>(m->kind)) return content;
    if (auto it = agg.edits.find(id); it != agg.edits.end()) {
        if (const json* edit = latest_valid_edit(e, it->second)) {
            // The new content is wrapped in a bare event of the original type, so the same parser
            // handles it as a message in its own right.
            json replaced = json::object();
            replaced["type"] = str_or(e, "type");
            replaced["content"] = *get_object(content_of(*edit), "m.new_content");  // checked by latest_valid_edit
            TimelineItemContent edited = parse_content(replaced);
            if (MsgLike* em = std::get_if<MsgLike>(&edited)) {
                // Reply and thread come from the original, not from the edit. They have to be
                // moved out before `content` is overwritten below, since `m` points into it.
                em->in_reply_to = std::move(m->in_reply_to);
                em->thread_root = std::move(m->thread_root);
                em->is_edited = true;
                if (auto* poll = std::get_if<PollState>(&em->kind)) poll->has_been_edited = true;
                content = std::move(edited);
                // The assignment replaced the variant's value, so `m` must be fetched again before
                // the poll step uses it.
                m = std::get_if<MsgLike>(&content);
                *edit_out = edit;
            }
        }
    }
    // Runs after the edit, so votes are checked against the answers of the edited poll. `m` can't
    // be null here.
    if (auto* poll = std::get_if<PollState>(&m->kind)) apply_poll(*poll, e, agg, ctx);
    return content;
}

}  // namespace

// Maps event ids to the name the sender had at that moment, for senders with a member event among
// `events`; for others there is no entry. If @a writes e1, is renamed from Ann to Anna by e2 and
// writes e3, then e1 and e2 map to Ann and e3 to Anna.
std::unordered_map<std::string, std::string> sender_names_then(std::span<const json* const> events) {
    auto name_in = [](const json* content) {
        return content ? usable_display_name(get_string(*content, "displayname")) : std::nullopt;
    };
    std::unordered_map<std::string, std::optional<std::string>> now;
    for (const json* e : events) {
        if (str_or(*e, "type") != "m.room.member") continue;
        auto key = get_string(*e, "state_key");
        // Only a user's first member event counts here: its prev_content holds the name from
        // before these events, while a later one would describe a state in between.
        if (!key || now.count(*key)) continue;
        const json* u = get_object(*e, "unsigned");
        now[*key] = name_in(u ? get_object(*u, "prev_content") : nullptr);
    }
    std::unordered_map<std::string, std::string> out;
    if (now.empty()) return out;
    for (const json* e : events) {
        std::string sender = str_or(*e, "sender");
        // Looked up before the member event itself is applied, so a rename still carries the old
        // name. Without a usable name the user id stands in.
        if (auto it = now.find(sender); it != now.end()) out[str_or(*e, "event_id")] = it->second.value_or(sender);
        if (str_or(*e, "type") == "m.room.member")
            if (auto key = get_string(*e, "state_key")) now[*key] = name_in(get_object(*e, "content"));
    }
    return out;
}

bool marks_unread(const EventItem& item) {
    return !item.is_local && !item.is_own && !std::holds_alternative<MembershipChange>(item.content) &&
           !std::holds_alternative<ProfileChange>(item.content);
}

// Builds the list in stages: merge and aggregate relations, make items for window events, append
// echoes, place receipts and read marker, and last insert the virtual items. Receipts and marker
// work on item indexes, so they must come before dividers are added. `events` has to be in
// timeline order.
std::vector<BuiltItem> build_timeline_items(std::span<const json* const> events, std::span<const json* const> relations,
                                            std::span<const LocalEcho> echoes, const TimelineContext& ctx) {
    // Everything in timeline order: the window, with outside relations merged in by time.
    std::vector<const json*> extra(relations.begin(), relations.end());
    // Stable, so relations with the same timestamp keep the order they were given in.
    std::stable_sort(extra.begin(), extra.end(), [](const json* a, const json* b) { return ts_of(*a) < ts_of(*b); });
    std::vector<const json*> all;
    all.reserve(events.size() + extra.size());
    std::size_t xi = 0;
    // The window keeps its own order whatever its timestamps; a relation goes in before the first
    // event that is strictly later. With events at 10 and 20, relations at 10 and 15 give 10, 10
    // (relation), 15, 20.
    for (const json* e : events) {
        while (xi < extra.size() && ts_of(*extra[xi]) < ts_of(*e)) all.push_back(extra[xi++]);
        all.push_back(e);
    }
    while (xi < extra.size()) all.push_back(extra[xi++]);

    std::unordered_map<std::string, const json*> by_id;
    std::unordered_map<std::string, std::size_t> window_pos;
    std::unordered_set<std::string> remote_ids;
    for (const json* e : all) by_id.emplace(str_or(*e, "event_id"), e);
    for (std::size_t i = 0; i < events.size(); ++i) {
        std::string id = str_or(*events[i], "event_id");
        // Covers filtered events too, because receipts and the read marker may name an event that
        // shows no item.
        window_pos.emplace(id, i);
        remote_ids.insert(id);
    }

    // Local edits of sent events take part like remote ones, after them.
    std::vector<json> echo_events;
    echo_events.reserve(echoes.size());
    for (const auto& echo : echoes) {
        // Once the sent edit is in the window it is counted as a remote event, so its echo must
        // not take part a second time.
        if (echo.state.event_id && remote_ids.count(*echo.state.event_id)) continue;
        auto rel = relation_of(json{{"content", echo.content}});
        if (!rel || rel->rel_type != "m.replace") continue;
        json ev = json::object();
        ev["type"] = echo.event_type;
        ev["sender"] = ctx.own_user_id;
        ev["event_id"] = "";
        ev["origin_server_ts"] = echo.created_ts;
        ev["content"] = echo.content;
        echo_events.push_back(std::move(ev));
    }
    std::vector<const json*> with_echoes = all;
    // Pointers are taken only now that echo_events is complete and no longer moves its elements.
    for (const auto& ev : echo_events) with_echoes.push_back(&ev);
    Aggregations agg = aggregate(with_echoes, by_id, ctx);

    auto profile_of = [&](const std::string& user) { return ctx.profile ? ctx.profile(user) : ProfileDetails{}; };
    // Names depend on the member events of the whole window, so a caller that passes only some of
    // the events can hand in a ready map.
    const auto then = ctx.names_then ? ctx.names_then
                                     : std::make_shared<const std::unordered_map<std::string, std::string>>(
                                           sender_names_then(events));

    // Filtered events leave no item, so an item's index differs from its window index; both are
    // needed to place receipts and the marker.
    struct Visible {
        std::size_t window_index;  // SIZE_MAX for echoes
        BuiltItem built;
    };
    std::vector<Visible> items;
    items.reserve(events.size() + echoes.size());

    // Fills in the replied event from the first source that has it: a fetch still pending or
    // failed, the events of this build, find_event, then a finished fetch. If none does, the reply
    // stays as parsed.
    auto reply_details = [&](InReplyTo& reply) {
        const InReplyTo* fetched = nullptr;
        if (ctx.fetched_replies)
            if (auto f = ctx.fetched_replies->find(reply.event_id); f != ctx.fetched_replies->end())
                fetched = &f->second;
        if (fetched && fetched->kind != InReplyTo::Kind::Ready) {
            reply = *fetched;
            return;
        }
        const json* replied = nullptr;
        // Owns the copy that `replied` may point to, so it has to live until the content has been
        // read.
        std::optional<json> cached;
        if (auto it = by_id.find(reply.event_id); it != by_id.end()) replied = it->second;
        if (!replied && ctx.find_event) {
            cached = ctx.find_event(reply.event_id);
            if (cached) replied = &*cached;
        }
        if (!replied && fetched) {
            reply = *fetched;
            return;
        }
        if (!replied) return;  // NotRequested
        RepliedEvent r;
        r.event_id = reply.event_id;
        r.sender = str_or(*replied, "sender");
        r.sender_profile = profile_of(r.sender);
        const json* edit = nullptr;
        // The quote goes through the same aggregation as the event's own item, so it follows edits
        // and redactions as well.
        TimelineItemContent c = content_with_aggregations(*replied, agg, ctx, &edit);
        const MsgLike* m = std::get_if<MsgLike>(&c);
        r.redacted = (m && std::holds_alternative<RedactedContent>(m->kind)) || server_redacted(*replied);
        if (r.redacted) r.content = json::object();
        else if (const json* nc = edit ? get_object(content_of(*edit), "m.new_content") : nullptr) r.content = *nc;
        else r.content = content_of(*replied);
        reply.kind = InReplyTo::Kind::Ready;
        reply.event = std::move(r);
        reply.error.reset();
    };

    for (std::size_t i = 0; i < events.size(); ++i) {
        const json& e = *events[i];
        // The filter only decides about the item. The event stays in the aggregation, which is how
        // a reaction can count without a row of its own.
        if (ctx.filter && !ctx.filter(e, ctx.room_version)) continue;
        auto eid = EventId::parse(str_or(e, "event_id"));
        if (!eid) continue;
        EventItem item;
        item.id = *eid;
        item.event_id = eid->str();
        item.sender = str_or(e, "sender");
        item.sender_profile = profile_of(item.sender);
        if (auto name = then->find(*item.event_id); name != then->end()) {
            const auto& p = item.sender_profile;
            const bool named = p.kind == ProfileDetails::Kind::Ready && p.display_name && !p.display_name->empty();
            // Set only when the old name differs from the one shown now, which is the user id if
            // there is no display name. Old name Ann with current profile Anna gives Ann; if both
            // are Anna it stays unset.
            if (name->second != (named ? *p.display_name : item.sender)) item.sender_name_then = name->second;
        }
        item.timestamp = ts_of(e);
        item.is_own = item.sender == ctx.own_user_id;
        const json* edit = nullptr;
        item.content = content_with_aggregations(e, agg, ctx, &edit);
        if (edit && !str_or(*edit, "event_id").empty()) item.latest_edit_json = *edit;
        MsgLike* m = std::get_if<MsgLike>(&item.content);
        if (ctx.decryption)
            if (auto state = ctx.decryption(eid->str())) {
                // A failed decryption puts its cause into the placeholder, but only if the content
                // still is one: a redacted event keeps its redacted content.
                if (state->utd) {
                    if (m && std::holds_alternative<UnableToDecrypt>(m->kind)) m->kind = *state->utd;
                } else {
                    item.encryption = state->info;
                }
            }
        // Read from the final content, after aggregation. A redacted item shows neither the quote
        // nor reactions.
        bool redacted = m && std::holds_alternative<RedactedContent>(m->kind);
        if (m && m->in_reply_to && !redacted) reply_details(*m->in_reply_to);
        if (!redacted) item.reactions = reactions_for(eid->str(), agg, echoes, remote_ids, ctx.own_user_id);
        if (const MessageContent* msg = item.message())
            item.is_editable = item.is_own && str_or(e, "type") == "m.room.message" && text_like_or_media(msg->msgtype);
        // The event as held, without the edit; an applied remote edit is kept apart in
        // latest_edit_json.
        item.original_json = e;
        BuiltItem b;
        b.key = eid->str();
        // Our own event back from the server keeps the echo's transaction id (and its item id).
        if (item.is_own)
            if (const json* u = get_object(e, "unsigned"))
                if (auto txn = get_string(*u, "transaction_id")) {
                    // Must have the same form as the key given to echo items below, or the
                    // returned event can't be matched with its echo.
                    b.alias = "txn:" + *txn;
                    item.transaction_id = *txn;
                }
        b.item.kind = std::move(item);
        items.push_back({i, std::move(b)});
    }

    // Our own events that came back with their transaction id replace the echo.
    std::unordered_set<std::string> returned_txns;
    // Goes over the events rather than the items, so that an event hidden by the filter still
    // retires its echo.
    for (const json* e : events)
        if (str_or(*e, "sender") == ctx.own_user_id)
            if (const json* u = get_object(*e, "unsigned"))
                if (auto txn = get_string(*u, "transaction_id")) returned_txns.insert(*txn);
    for (const auto& echo : echoes) {
        // Neither has a row of its own; echoed reactions were already added to the items they
        // point at.
        if (echo.event_type == "m.reaction" || echo.event_type == "m.room.redaction") continue;
        // An echo is recognised as returned by its event id or, on the next line, by its
        // transaction id, since the queue may not have the event id yet.
        if (echo.state.event_id && remote_ids.count(*echo.state.event_id)) continue;
        if (returned_txns.count(echo.transaction_id)) continue;
        if (auto rel = relation_of(json{{"content", echo.content}}); rel && rel->rel_type == "m.replace") continue;
        json synthetic = json::object();
        synthetic["type"] = echo.event_type;
        synthetic["sender"] = ctx.own_user_id;
        synthetic["origin_server_ts"] = echo.created_ts;
        synthetic["content"] = echo.content;
        if (ctx.filter && !ctx.filter(synthetic, ctx.room_version)) continue;
        auto txn = TransactionId::parse(echo.transaction_id);
        if (!txn) continue;
        EventItem item;
        item.id = *txn;
        item.transaction_id = echo.transaction_id;
        // Sent, but not in the window yet: the item already knows its event id while it remains a
        // local item.
        if (echo.state.event_id) item.event_id = echo.state.event_id;
        item.sender = ctx.own_user_id;
        item.sender_profile = profile_of(item.sender);
        item.timestamp = echo.created_ts;
        item.is_own = true;
        item.is_local = true;
        item.send_state = echo.state;
        item.content = parse_content(synthetic);
        if (MsgLike* m = std::get_if<MsgLike>(&item.content)) {
            if (m->in_reply_to) reply_details(*m->in_reply_to);
            // Until it is uploaded, an attachment echo shows the local file.
            if (auto* msg = std::get_if<MessageContent>(&m->kind); msg && echo.local_file && !msg->source)
                msg->source = json{{"local_path", *echo.local_file}};
        }
        if (const MessageContent* msg = item.message())
            item.is_editable = echo.event_type == "m.room.message" && text_like_or_media(msg->msgtype);
        item.original_json = nullptr;
        BuiltItem b;
        b.key = "txn:" + echo.transaction_id;
        b.item.kind = std::move(item);
        // Echoes come after all remote items, in queue order and whatever their timestamps.
        items.push_back({SIZE_MAX, std::move(b)});
    }

    // Receipts sit on the newest visible item at or before the event they name.
    if (ctx.track_read_receipts && !ctx.receipts.empty()) {
        // Items were made in window order, so these pairs are sorted and can be searched by
        // bisection.
        std::vector<std::pair<std::size_t, std::size_t>> remote_positions;  // window index, item index
        for (std::size_t k = 0; k < items.size(); ++k)
            if (items[k].window_index != SIZE_MAX) remote_positions.emplace_back(items[k].window_index, k);
        for (const auto& [user, pos] : ctx.receipts) {
            if (user == ctx.own_user_id) continue;
            auto w = window_pos.find(pos.event_id);
            if (w == window_pos.end()) continue;
            // Finds the first item past the named event, then steps back one. With items at window
            // indexes 0, 2 and 5 and a receipt on 4, the search lands on 5 and the receipt goes to
            // 2.
            auto it = std::upper_bound(remote_positions.begin(), remote_positions.end(),
                                       std::make_pair(w->second, SIZE_MAX));
            // Each visible item is newer than the named event, so the receipt is not shown.
            if (it == remote_positions.begin()) continue;
            auto& ev = std::get<EventItem>(items[std::prev(it)->second].built.item.kind);
            ev.read_receipts.push_back({user, pos.ts});
        }
        for (auto& v : items) {
            auto& ev = std::get<EventItem>(v.built.item.kind);
            std::stable_sort(ev.read_receipts.begin(), ev.read_receipts.end(), [](const Receipt& a, const Receipt& b) {
                // Receipts with a time come first, newest at the top; those without one follow.
                // Ties keep the order of ctx.receipts.
                if (a.ts.has_value() != b.ts.has_value()) return a.ts.has_value();
                return a.ts.value_or(0) > b.ts.value_or(0);
            });
        }
    }

    // Where the read marker goes: after the newest visible item at or before m.fully_read, when
    // a visible event of someone else follows (a member coming, going or renamed is no news).
    std::optional<std::size_t> marker_after;
    if (ctx.fully_read) {
        if (auto w = window_pos.find(*ctx.fully_read); w != window_pos.end()) {
            std::optional<std::size_t> last;
            for (std::size_t k = 0; k < items.size(); ++k)
                if (items[k].window_index != SIZE_MAX && items[k].window_index <= w->second) last = k;
            if (last) {
                // Looks for one event that counts as unread behind the marker's place. With
                // m.fully_read at item 3, our own message at 4 and someone else's at 5, the marker
                // goes after 3; without item 5 there is none.
                for (std::size_t k = *last + 1; k < items.size(); ++k) {
                    const auto& ev = std::get<EventItem>(items[k].built.item.kind);
                    if (marks_unread(ev)) {
                        marker_after = last;
                        break;
                    }
                }
            }
        }
    }

    std::vector<BuiltItem> out;
    // Room for the worst case: a divider before each item, plus the start item and the read
    // marker.
    out.reserve(items.size() * 2 + 2);
    if (ctx.at_start) {
        BuiltItem b;
        b.key = "start";
        b.item.kind = VirtualItem{VirtualItem::Kind::TimelineStart, 0};
        out.push_back(std::move(b));
    }
    std::optional<std::int64_t> day;
    std::unordered_map<std::int64_t, int> day_uses;
    for (std::size_t k = 0; k < items.size(); ++k) {
        const auto& ev = std::get<EventItem>(items[k].built.item.kind);
        std::int64_t d = ctx.day_of ? ctx.day_of(ev.timestamp) : local_day(ev.timestamp);
        // Compares with the item before only, so timestamps that jump back open the earlier day
        // again.
        if (!day || *day != d) {
            BuiltItem b;
            // Numbers the dividers of one day to keep their keys unique: days 10, 11, 10 use
            // day_key(10, 0), day_key(11, 0) and day_key(10, 1).
            int n = day_uses[d]++;
            b.key = day_key(d, n);
            b.item.kind = VirtualItem{VirtualItem::Kind::DateDivider, ev.timestamp};
            out.push_back(std::move(b));
            day = d;
        }
        // Moves the item away, so `ev` must not be read after this line.
        out.push_back(std::move(items[k].built));
        // Both are indexes into `items`, so dividers already put into `out` don't shift the
        // marker.
        if (marker_after && *marker_after == k) {
            BuiltItem b;
            b.key = "readmarker";
            b.item.kind = VirtualItem{VirtualItem::Kind::ReadMarker, 0};
            out.push_back(std::move(b));
        }
    }
    return out;
}

namespace {

// Errors count as equal when they display the same text.
bool same_error(const std::optional<kivo::Error>& a, const std::optional<kivo::Error>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || a->display() == b->display();
}

bool same_send_state(const std::optional<EventSendState>& a, const std::optional<EventSendState>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->kind == b->kind && a->is_recoverable == b->is_recoverable && a->event_id == b->event_id &&
           same_error(a->error, b->error);
}

bool same_reply(const std::optional<InReplyTo>& a, const std::optional<InReplyTo>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->event_id != b->event_id || a->kind != b->kind || !same_error(a->error, b->error)) return false;
    if (a->event.has_value() != b->event.has_value()) return false;
    if (!a->event) return true;
    return a->event->event_id == b->event->event_id && a->event->sender == b->event->sender &&
           a->event->sender_profile == b->event->sender_profile && a->event->content == b->event->content &&
           a->event->redacted == b->event->redacted;
}

bool same_content(const TimelineItemContent& a, const TimelineItemContent& b) {
    if (a.index() != b.index()) return false;
    // Compared field by field because the reply may hold an error, which same_reply compares by
    // its text.
    if (const MsgLike* ma = std::get_if<MsgLike>(&a)) {
        const MsgLike& mb = std::get<MsgLike>(b);
        return ma->kind == mb.kind && ma->thread_root == mb.thread_root && ma->is_edited == mb.is_edited &&
               same_reply(ma->in_reply_to, mb.in_reply_to);
    }
    return std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // Never reached at run time, as MsgLike returned above, but std::visit compiles the
            // lambda for that type too and this branch spares it an ==.
            if constexpr (std::is_same_v<T, MsgLike>) return false;
            else return x == std::get<T>(b);
        },
        a);
}

}  // namespace

// Compares an event item field by field, so a new field of EventItem must be added here as well;
// otherwise two items that differ only in it pass as the same.
bool same_item(const TimelineItem& a, const TimelineItem& b) {
    if (a.kind.index() != b.kind.index()) return false;
    if (const VirtualItem* va = a.virtual_item()) return *va == *b.virtual_item();
    const EventItem& x = *a.event();
    const EventItem& y = *b.event();
    return x.id == y.id && x.event_id == y.event_id && x.transaction_id == y.transaction_id && x.sender == y.sender &&
           x.sender_profile == y.sender_profile && x.sender_name_then == y.sender_name_then &&
           x.timestamp == y.timestamp && x.is_own == y.is_own && x.is_local == y.is_local &&
           x.is_editable == y.is_editable && same_send_state(x.send_state, y.send_state) &&
           same_content(x.content, y.content) && x.reactions == y.reactions && x.read_receipts == y.read_receipts &&
           x.original_json == y.original_json && x.latest_edit_json == y.latest_edit_json &&
           x.encryption == y.encryption;
}

}  // namespace mx
