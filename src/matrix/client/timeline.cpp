/*
 * Turns one room's raw events and unsent messages into a list of display items. Events enter
 * window_ sorted by pos, from the event cache when the timeline is live and from the server when
 * it is focused on one event; they are decrypted on the way in, and their relations from outside
 * the window are kept beside them. rebuild() then builds the whole list and leaves indexes behind.
 * Small live changes use those indexes to patch the list in apply_appended() or apply_echoes(),
 * which return false when a change does not fit, and the caller must then rebuild.
 */
#include "matrix/client/timeline.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/room_data.h"
#include "matrix/client/timeline_diff.h"
#include "matrix/core/json.h"

namespace mx {

using http::Endpoint;
using http::Request;

namespace {

constexpr std::size_t kInitialEvents = 100;
// After a gap the window starts again from the newest events, which may all be relations folded
// into older messages: it pages back until it shows this many messages again. A room can hold
// several floods of them, one above another: the budget is 20,000 events, above which the
// window shows what it has.
constexpr std::size_t kRefillItems = 20;
constexpr std::uint16_t kRefillPage = 100;
// Counts calls of paginate_backwards() in one refill: 200 pages of at most 100 events each.
// refill() starts the count again when the cache replaces the chain.
constexpr int kRefillPages = 200;
// Asks the server to send, along with a page of events, the membership events of the people who
// wrote them. They arrive in the answer's "state" array, where keep_members() picks them up.
constexpr const char* kLazyFilter = R"({"lazy_load_members":true})";

// Used when the client was shut down while a request was under way, and when a caller waiting on
// someone else's pagination is woken without a result to share.
kivo::Error cancelled() { return make_error(ErrorKind::Cancelled, "client shut down"); }

std::string str_or(const json& j, std::string_view key) { return get_string(j, key).value_or(""); }

}  // namespace

QCoro::Task<kivo::Result<std::shared_ptr<Timeline>>> TimelineBuilder::build() {
    if (!room_) co_return fail(ErrorKind::InvalidState, "no room");
    // Construction and loading are two steps because initialise() calls shared_from_this(), which
    // works only once a shared_ptr owns the object. The constructor therefore just stores its
    // arguments, and a timeline whose initialise() failed is not handed out.
    auto timeline = std::make_shared<Timeline>(Timeline::Private{}, room_, focus_, prefix_, filter_, track_receipts_);
    auto ready = co_await timeline->initialise();
    if (!ready) co_return std::unexpected(ready.error().context("build timeline"));
    co_return timeline;
}

Timeline::Timeline(Private, std::shared_ptr<Room> room, TimelineFocus focus, std::string prefix, EventFilter filter,
                   bool track_receipts)
    : room_(std::move(room)),
      focus_(std::move(focus)),
      prefix_(std::move(prefix)),
      filter_(std::move(filter)),
      track_receipts_(track_receipts) {}

Timeline::~Timeline() = default;

// Passes on the room's own result, so each caller has to check it. Coroutines here copy the
// shared_ptr into a local, which keeps the client alive across their suspension points.
kivo::Result<std::shared_ptr<Client>> Timeline::client() const { return room_->client_handle(); }

// Loads the first window and builds the first list. The order matters: the cache must be loaded
// before its record is read, listeners are registered before the first page is awaited, and
// relations are loaded after the events they belong to. The local self keeps the timeline alive
// while the coroutine is suspended.
QCoro::Task<kivo::Result<void>> Timeline::initialise() {
    auto self = shared_from_this();
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    EventCache& cache = client->event_cache();
    auto loaded = co_await cache.ensure_loaded();
    if (!loaded) co_return std::unexpected(loaded.error());
    const std::string room_id = room_->room_id();
    // Done before the first events are decrypted, so that keys arriving during the load are heard.
    // Without a driver nothing is registered yet, and decrypt_events() tries again later.
    if (auto driver = client->e2ee()) watch_room_keys(*driver);

    if (is_live()) {
        std::weak_ptr<Timeline> weak = self;
        // Registered before the first page is read, so an event arriving during that await still
        // enters the window; if the page brings it too, window_ids_ drops the second copy. The
        // callback holds a weak pointer because the timeline owns the listener, and a strong one
        // could keep the timeline alive for good.
        listener_ = cache.listen(room_id, [weak](const RoomCacheUpdate& u) {
            if (auto t = weak.lock()) t->on_cache_update(u);
        });
        auto queue = client->send_queue().for_room(room_id);
        echo_watch_ = queue->watch([weak](const std::vector<LocalEcho>& echoes) {
            if (auto t = weak.lock()) t->set_local_echoes(echoes);
        });
        // Takes the echoes that were queued before the watch was set. No rebuild is needed here,
        // as the one after the first page shows them.
        echoes_ = queue->local_echoes();
        const RoomCacheRecord* rec = cache.record(room_id);
        if (rec && !rec->empty()) {
            // Remembered across the await: when on_cache_update() counts another reset meanwhile,
            // the rows read here belong to a chain that is gone and must not be mixed with the new
            // one.
            const std::uint64_t resets = chain_resets_;
            // The bound is exclusive, hence the + 1: with max_seq 500 the call asks for events
            // below 501, so 500 itself is included.
            auto rows = co_await cache.load_before(room_id, rec->max_seq + 1, kInitialEvents);
            if (!rows) co_return std::unexpected(rows.error());
            if (resets != chain_resets_) rows->clear();  // the reset brought the window its events
            std::vector<WindowEvent> page;
            for (auto it = rows->rbegin(); it != rows->rend(); ++it)
                page.push_back({it->seq, std::move(it->event).take()});
            std::vector<std::string> ids;
            for (const auto& w : page) ids.push_back(str_or(w.event, "event_id"));
            add_window_events_front(std::move(page));
            auto rel = co_await load_relations_for(std::move(ids));
            if (!rel) co_return std::unexpected(rel.error());
        }
        // Looked up again because the awaits above gave the cache time to change its record. The
        // start is reached only when the window also covers the oldest cached event: with min_seq
        // 40, a window beginning at 40 is at the start, while one beginning at 41 still has an
        // event to page in.
        rec = cache.record(room_id);
        at_start_ = rec && rec->reached_start && (window_.empty() || window_.front().pos <= rec->min_seq);
        if (!rec) at_start_ = false;
        rebuild();
        // The newest events may all be relations folded into older messages: an empty list would
        // give nothing to scroll, so it pages back by itself.
        if (!at_start_ && !window_.empty() && shown_events() == 0) refill();
        co_return kivo::Result<void>{};
    }

    // Focused on one event: its context from the server; the event cache is only read.
    auto request = Request::get(Endpoint::client_v3({"rooms", room_id, "context", focus_.event_id->str()})
                                    .query("limit", std::to_string(focus_.num_context_events))
                                    .query("filter", kLazyFilter));
    auto reply = co_await client->http().send_json(std::move(request));
    // Checked before the reply is looked at, here and after the other requests, so a shutdown is
    // reported as Cancelled whatever the request itself returned.
    if (client->is_shut_down()) co_return std::unexpected(cancelled());
    if (!reply) co_return std::unexpected(reply.error().context("event context"));
    const json* event = get_object(*reply, "event");
    if (!event || !event_acceptable(*event)) co_return fail(ErrorKind::Json, "event context: no usable event");
    std::vector<WindowEvent> page;
    std::int64_t pos = 0;
    if (const json* before = get_array(*reply, "events_before")) {
        std::vector<const json*> list;
        for (const auto& e : *before)
            if (event_acceptable(e)) list.push_back(&e);
        // The focused event gets position 0. The server lists events_before newest first, so the
        // list is walked in reverse: three usable events get -3, -2 and -1 from oldest to newest,
        // then comes the event at 0 and events_after from 1 on. Unusable events are filtered out
        // first, so they leave no holes in the numbering.
        pos = -static_cast<std::int64_t>(list.size());
        for (auto it = list.rbegin(); it != list.rend(); ++it) page.push_back({pos++, **it});
    }
    page.push_back({pos++, *event});
    if (const json* after = get_array(*reply, "events_after"))
        for (const auto& e : *after)
            if (event_acceptable(e)) page.push_back({pos++, e});
    // The two tokens are where paginate_focused() goes on in each direction. A missing token means
    // that direction has nothing more to load.
    back_token_ = get_string(*reply, "start");
    forward_token_ = get_string(*reply, "end");
    // The create event is the first event of a room, so its presence in the page shows that
    // nothing older can be loaded.
    at_start_ = std::any_of(page.begin(), page.end(),
                            [](const WindowEvent& w) { return get_string(w.event, "type") == "m.room.create"; });
    keep_members(*reply);
    std::vector<std::string> ids;
    for (const auto& w : page) ids.push_back(str_or(w.event, "event_id"));
    add_window_events_back(std::move(page));
    auto rel = co_await load_relations_for(std::move(ids));
    if (!rel) co_return std::unexpected(rel.error());
    rebuild();
    co_return kivo::Result<void>{};
}

// Keeps membership events whose state_key is a valid user id and ignores everything else in the
// answer. A later answer about the same user replaces the earlier one.
void Timeline::keep_members(const json& reply) {
    const json* state = get_array(reply, "state");
    if (!state) return;
    // These answers may be older than sync's state and are not stored: the room's state stays
    // the store's, and the timeline keeps them for its own senders.
    for (const auto& ev : *state)
        if (event_acceptable(ev) && get_string(ev, "type") == "m.room.member")
            if (auto key = get_string(ev, "state_key"); key && UserId::parse(*key)) {
                context_members_[*key] = ev;
                // refresh_profiles() compares this counter with the one it last worked from. A
                // difference makes it work out all profiles again, because its quick path looks at
                // the room's own state alone.
                ++context_members_version_;
            }
}

// Adds older events, skipping those whose id the window already has. They may come in either
// order: a focused page going back arrives newest first, so positions -4, -5, -6 put before -3 are
// sorted into -6, -5, -4, -3. Indexes into window_ shift, so callers follow this with a rebuild.
void Timeline::add_window_events_front(std::vector<WindowEvent> older) {
    std::vector<WindowEvent> fresh;
    for (auto& w : older) {
        std::string id = str_or(w.event, "event_id");
        if (window_ids_.count(id)) continue;
        window_ids_.insert(id);
        fresh.push_back(std::move(w));
    }
    std::vector<json*> added;
    for (auto& w : fresh) added.push_back(&w.event);
    // Decrypts while the events still sit in fresh, which no longer grows, so the pointers stay
    // valid. Moving them into the window first would be fine only with pointers taken after the
    // insertion.
    decrypt_events(added);
    window_.insert(window_.begin(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    std::stable_sort(window_.begin(), window_.end(),
                     [](const WindowEvent& a, const WindowEvent& b) { return a.pos < b.pos; });
}

// Adds newer events, skipping known ids. In the usual case the new positions follow the last one
// and nothing is sorted, so existing indexes keep their meaning; apply_appended() depends on that.
// After position 10, events 11 and 12 are simply appended, while a 9 causes a sort.
void Timeline::add_window_events_back(std::vector<WindowEvent> newer) {
    std::vector<WindowEvent> fresh;
    for (auto& w : newer) {
        std::string id = str_or(w.event, "event_id");
        if (window_ids_.count(id)) continue;
        window_ids_.insert(id);
        fresh.push_back(std::move(w));
    }
    std::vector<json*> added;
    for (auto& w : fresh) added.push_back(&w.event);
    decrypt_events(added);
    bool sorted = true;
    for (auto& w : fresh) {
        if (!window_.empty() && w.pos < window_.back().pos) sorted = false;
        window_.push_back(std::move(w));
    }
    if (!sorted)
        std::stable_sort(window_.begin(), window_.end(),
                         [](const WindowEvent& a, const WindowEvent& b) { return a.pos < b.pos; });
}

// Fetches the cached relations of the given events and keeps those that are not in the window, so
// that an old message shows its edits and reactions even when they lie far from it. It also looks
// up replied events in the cache. The caller rebuilds afterwards.
QCoro::Task<kivo::Result<void>> Timeline::load_relations_for(std::vector<std::string> ids) {
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    auto rels = co_await client->event_cache().load_relations(room_->room_id(), std::move(ids));
    if (!rels) co_return std::unexpected(rels.error());
    std::vector<json*> encrypted;
    for (auto& r : *rels)
        if (!window_ids_.count(str_or(r, "event_id")) && !outside_relation_ids_.count(str_or(r, "event_id")))
            encrypted.push_back(&r);
    decrypt_events(encrypted);
    for (auto& r : *rels) {
        std::string id = str_or(r, "event_id");
        // Tested again although the loop above did so already: the set grows in this loop, so a
        // relation that the answer holds twice is stored once. Relations in the window are left
        // out because the build reads them from there.
        if (window_ids_.count(id) || outside_relation_ids_.count(id)) continue;
        outside_relation_ids_.insert(id);
        outside_relations_.push_back(std::move(r));
    }
    // Replied events the cache holds give reply details at once, without a request.
    std::vector<std::string> replied;
    // The targets are gathered before the first lookup below, since window_ may change while a
    // lookup is awaited and a loop over it would then hold dead iterators. Targets with an entry
    // in replies_ are left alone: a fetch for them is running or has failed.
    for (const auto& w : window_) {
        const json* content = get_object(w.event, "content");
        const json* rel = content ? get_object(*content, "m.relates_to") : nullptr;
        const json* irt = rel ? get_object(*rel, "m.in_reply_to") : nullptr;
        auto target = irt ? get_string(*irt, "event_id") : std::nullopt;
        if (target && !window_ids_.count(*target) && !fetched_events_.count(*target) && !replies_.count(*target))
            replied.push_back(*target);
    }
    for (const auto& target : replied) {
        // Two messages may reply to the same event, which puts it in the list twice; the second
        // turn finds it already loaded.
        if (fetched_events_.count(target)) continue;
        auto cached = co_await client->event_cache().load_event(room_->room_id(), target);
        if (!cached) co_return std::unexpected(cached.error());
        if (*cached) fetched_events_[target] = std::move(**cached);
    }
    co_return kivo::Result<void>{};
}

// Takes one update of the event cache into the list. On a reset the window is emptied first, then
// the appended events go in, and the list is patched when they simply follow the old ones or
// rebuilt otherwise. Departed echoes are dropped after that, once their events have had the chance
// to take over their items.
void Timeline::on_cache_update(const RoomCacheUpdate& update) {
    if (update.chain_reset) {
        // Tells coroutines suspended in a cache read that their rows are out of date: they compare
        // this counter before and after the await.
        ++chain_resets_;
        window_.clear();
        window_ids_.clear();
        outside_relations_.clear();
        outside_relation_ids_.clear();
        at_start_ = false;
        // The items shown stay until the new window has messages of its own to show.
        refilling_ = refilling_ || shown_events() > 0;
        // The indexes still describe the old window. Until the next full build they must not be
        // used, so echo changes arriving meanwhile go through rebuild() as well.
        index_valid_ = false;
    }
    std::vector<WindowEvent> newer;
    newer.reserve(update.appended.size());
    for (const auto& [seq, ev] : update.appended) newer.push_back({seq, *ev});
    // Index of the first event to be appended: with 50 events in the window, two new ones become
    // 50 and 51, and apply_appended(50) handles just those. This holds only if the append does not
    // sort, which is why out-of-order updates are sent to rebuild().
    const std::size_t first = window_.size();
    const bool in_order = update.chain_reset || newer.empty() || window_.empty() ||
                          newer.front().pos > window_.back().pos;
    add_window_events_back(std::move(newer));
    if (update.chain_reset || !in_order || !apply_appended(first)) rebuild();
    drop_departed_echoes();
    if (update.chain_reset) refill();
}

// Counts messages and other events, waiting local echoes included, but not day dividers, the read
// marker or the start row.
std::size_t Timeline::shown_events() const {
    return static_cast<std::size_t>(std::count_if(items_.items().begin(), items_.items().end(),
                                                  [](const TimelineItemPtr& i) { return i->event() != nullptr; }));
}

// Pages back in the background until the list has enough to show. One run exists at a time; a
// reset during a run is noticed inside the loop, so no second run is needed for it.
void Timeline::refill() {
    if (refill_running_) return;
    refill_running_ = true;
    // The weak pointer is a parameter and not a capture: parameters are copied into the coroutine
    // frame, while captures would die with the lambda object at the first suspension. A strong
    // pointer is held for one page at a time, so the timeline can be destroyed between pages.
    [](std::weak_ptr<Timeline> weak) -> QCoro::Task<void> {
        std::uint64_t resets = 0;
        for (int page = 0; page < kRefillPages; ++page) {
            auto self = weak.lock();
            if (!self) break;
            // Each new chain gets the whole budget: the pages read for one a later gap replaced
            // are gone with it.
            if (self->chain_resets_ != resets) {
                resets = self->chain_resets_;
                page = 0;
            }
            // While refilling_ is set, the list still shows items from before the reset, so their
            // count says nothing about the new window. In that state the loop goes on until
            // rebuild() clears the flag or the start is reached.
            if (self->at_start_ || (!self->refilling_ && self->shown_events() >= kRefillItems)) break;
            auto outcome = co_await self->paginate_backwards(kRefillPage);
            if (!outcome || outcome->hit_start) break;  // a failed page leaves the rest to the reader
        }
        auto self = weak.lock();
        if (!self) co_return;
        self->refill_running_ = false;
        // The pages ended before the new window had enough messages. Clearing the flag lets
        // rebuild() replace the old items with whatever is there, which may be fewer than
        // kRefillItems.
        if (self->refilling_) {
            self->refilling_ = false;
            self->rebuild();
        }
    }(weak_from_this());
}

namespace {

// An echo that is only a message of its own: no reaction, redaction or edit of another item.
bool plain_echo(const LocalEcho& e) {
    if (e.event_type == "m.reaction" || e.event_type == "m.room.redaction") return false;
    // relation_of() expects a whole event, so the content is wrapped in one. Replies and thread
    // messages pass as plain, since their relation is not m.replace and they get an item of their
    // own.
    auto rel = relation_of(json{{"content", e.content}});
    return !rel || rel->rel_type != "m.replace";
}

// Compares what an echo's item is made from. Errors are compared by their displayed text, and the
// content, which can be the largest part, comes last so that cheaper differences end the
// comparison first.
bool same_echo(const LocalEcho& a, const LocalEcho& b) {
    const bool same_error = a.state.error.has_value() == b.state.error.has_value() &&
                            (!a.state.error || a.state.error->display() == b.state.error->display());
    return a.transaction_id == b.transaction_id && a.event_type == b.event_type && a.created_ts == b.created_ts &&
           a.local_file == b.local_file && a.state.kind == b.state.kind && a.state.event_id == b.state.event_id &&
           a.state.is_recoverable == b.state.is_recoverable && same_error && a.content == b.content;
}

}  // namespace

// Takes the send queue's complete list of echoes, not a change to it. Sent echoes that just left
// the queue are put back for a while, then the call ends early if no shown item is affected, and
// otherwise tries apply_echoes() before a full rebuild.
void Timeline::set_local_echoes(std::vector<LocalEcho> echoes) {
    for (const auto& e : echoes)
        if (e.state.event_id) sent_aliases_[*e.state.event_id] = "txn:" + e.transaction_id;
    std::unordered_set<std::string> kept;
    for (const auto& e : echoes) kept.insert(e.transaction_id);
    // The queue lets go of a sent echo as soon as the event cache has its event, which may be
    // before this timeline hears of it: the echo keeps its item until the event takes it over.
    std::vector<LocalEcho> departing;
    // An echo is held back only if it was sent, is plain and still has an item under its own key.
    // One whose event has already taken the item over can go, as nothing on screen depends on it.
    for (const auto& e : echoes_)
        if (!kept.count(e.transaction_id) && e.state.kind == EventSendState::Kind::Sent && e.state.event_id &&
            plain_echo(e) && ids_.count("txn:" + e.transaction_id)) {
            departed_.insert(e.transaction_id);
            departing.push_back(e);
        }
    // Put in front because they were sent before those still waiting: with A sent and B queued, a
    // new list of just B becomes A, B and the order on screen does not change.
    if (!departing.empty()) echoes.insert(echoes.begin(), departing.begin(), departing.end());
    // An echo whose event has already taken its item over changes no item, however it changes or
    // leaves; every other echo must stay as it was for the items to stay.
    if (index_valid_ && is_live()) {
        // A new echo has no item yet and would look just like one whose item was taken over.
        // Requiring that it was known before keeps new echoes in the comparison, so they are not
        // skipped.
        std::unordered_set<std::string> had;
        for (const auto& e : echoes_) had.insert(e.transaction_id);
        auto taken_over = [&](const LocalEcho& e) {
            return had.count(e.transaction_id) && plain_echo(e) && !ids_.count("txn:" + e.transaction_id);
        };
        std::vector<const LocalEcho*> before;
        std::vector<const LocalEcho*> now;
        for (const auto& e : echoes_)
            if (!taken_over(e)) before.push_back(&e);
        for (const auto& e : echoes)
            if (!taken_over(e)) now.push_back(&e);
        if (std::equal(before.begin(), before.end(), now.begin(), now.end(),
                       [](const LocalEcho* a, const LocalEcho* b) { return same_echo(*a, *b); })) {
            echoes_ = std::move(echoes);
            return;
        }
    }
    // apply_echoes() expects echoes_ to hold the new list already and gets the old one as its
    // argument.
    std::vector<LocalEcho> before = std::exchange(echoes_, std::move(echoes));
    if (!apply_echoes(before)) rebuild();
}

// Ends the grace period given by set_local_echoes(). If the event took the item over, the echo's
// key is gone from ids_ and dropping the echo changes nothing on screen; if the key is still
// there, the list has to be updated.
void Timeline::drop_departed_echoes() {
    if (departed_.empty()) return;
    const std::vector<LocalEcho> before = echoes_;
    bool shown = false;
    std::erase_if(echoes_, [&](const LocalEcho& e) {
        if (!departed_.count(e.transaction_id)) return false;
        shown = shown || ids_.count("txn:" + e.transaction_id) > 0;
        return true;
    });
    departed_.clear();
    if (shown && !apply_echoes(before)) rebuild();
}

// Registers once and returns at once on later calls, so it can be called before each decryption.
// When keys arrive, those of other rooms are filtered out and the rest trigger a new attempt.
void Timeline::watch_room_keys(E2eeDriver& driver) {
    if (room_keys_listener_) return;
    std::weak_ptr<Timeline> weak = weak_from_this();
    room_keys_listener_ = driver.listen_room_keys(
        [weak, room_id = room_->room_id()](const std::vector<crypto::RoomKeyInfo>& keys) {
            auto t = weak.lock();
            if (!t) return;
            std::vector<std::string> sessions;
            for (const auto& k : keys)
                if (k.room_id == room_id) sessions.push_back(k.session_id);
            if (!sessions.empty()) t->retry_decryption(sessions);
        });
}

// Replaces encrypted events by their plain form where they stand and records in decryption_ how
// each attempt went. It returns true when an event or its recorded failure changed. Callers that
// rebuild anyway ignore the result.
bool Timeline::decrypt_events(const std::vector<json*>& events) {
    std::vector<json*> targets;
    for (json* e : events) {
        const json* content = get_object(*e, "content");
        // An encrypted event without ciphertext has nothing to decrypt; a redacted one looks like
        // that, since redaction strips the content.
        if (get_string(*e, "type") == "m.room.encrypted" && content && content->contains("ciphertext"))
            targets.push_back(e);
    }
    if (targets.empty()) return false;
    auto c = client();
    auto driver = c ? (*c)->e2ee() : nullptr;
    if (!driver) return false;
    watch_room_keys(*driver);  // the driver may have started after this timeline
    // The originals are needed after the targets have been overwritten: for the relation outside
    // the ciphertext and for the explanation of a failure.
    std::vector<json> copies;
    copies.reserve(targets.size());
    for (json* e : targets) copies.push_back(*e);
    auto results = driver->decrypt_room_events_now(room_->room_id(), copies);
    bool changed = false;
    for (std::size_t i = 0; i < targets.size() && i < results.size(); ++i) {
        std::string id = str_or(copies[i], "event_id");
        EventDecryptionState state;
        if (results[i]) {
            json& plain = results[i]->event;
            // Relations stay outside the ciphertext; they count from there.
            const json* outer = get_object(copies[i], "content");
            if (outer && outer->contains("m.relates_to") && plain["content"].is_object() &&
                !plain["content"].contains("m.relates_to"))
                plain["content"]["m.relates_to"] = (*outer)["m.relates_to"];
            state.info.sender_device = results[i]->info.sender_device;
            state.info.from_cross_signed_device = results[i]->info.from_cross_signed_device;
            *targets[i] = std::move(plain);
            changed = true;
        } else {
            // The event itself stays encrypted in its place, and that is how retry_decryption()
            // recognises it when a key turns up later.
            state.utd = driver->unable_to_decrypt(copies[i], results[i].error());
        }
        auto old = decryption_.find(id);
        // A failed attempt counts as a change when it is the first for this event or when its
        // reason differs from the last one, since the item shows that reason.
        if (old == decryption_.end() || old->second.utd != state.utd) changed = true;
        decryption_[id] = std::move(state);
    }
    return changed;
}

// Looks for events still encrypted with one of the given sessions in the window, the outside
// relations and the fetched replied events. A decrypted event may turn out to be an edit or a
// reaction that belongs to another item, so success leads to a full rebuild and not to a patch.
void Timeline::retry_decryption(const std::vector<std::string>& session_ids) {
    auto waiting = [&](const json& e) {
        if (get_string(e, "type") != "m.room.encrypted") return false;
        const json* content = get_object(e, "content");
        auto session = content ? get_string(*content, "session_id") : std::nullopt;
        return session && std::find(session_ids.begin(), session_ids.end(), *session) != session_ids.end();
    };
    std::vector<json*> events;
    for (auto& w : window_)
        if (waiting(w.event)) events.push_back(&w.event);
    for (auto& r : outside_relations_)
        if (waiting(r)) events.push_back(&r);
    for (auto& [id, e] : fetched_events_)
        if (waiting(e)) events.push_back(&e);
    if (decrypt_events(events)) rebuild();
}

// Collects what the item builder needs besides the events. It is a short-lived view: the lookups
// and fetched_replies point into this timeline's own maps, so the context must not outlive the
// timeline. Call refresh_profiles() first, or the builder sees old profiles.
TimelineContext Timeline::context() const {
    TimelineContext ctx;
    ctx.room_id = room_->room_id();
    auto info = room_->info();
    ctx.room_version = info->version;
    ctx.power_levels = info->power_levels;
    ctx.filter = filter_;
    ctx.track_read_receipts = track_receipts_;
    ctx.at_start = at_start_;
    ctx.fetched_replies = &replies_;
    if (auto c = client(); c) {
        ctx.own_user_id = (*c)->account_context().own_user_id;
        if (const RoomCacheRecord* rec = (*c)->event_cache().record(ctx.room_id)) ctx.receipts = rec->receipts;
    }
    if (auto fr = room_->account_data("m.fully_read")) ctx.fully_read = get_string(*fr, "event_id");
    // Parts of the list are built beside the rest: names of the time come from the whole window.
    std::vector<const json*> events;
    events.reserve(window_.size());
    for (const auto& w : window_) events.push_back(&w.event);
    ctx.names_then = std::make_shared<const std::unordered_map<std::string, std::string>>(sender_names_then(events));

    const auto* profiles = &profiles_;
    // Copied into the lookup. Users without a known profile show as Pending while fetch_members()
    // runs and as NotRequested at other times.
    bool pending = members_pending_;
    ctx.profile = [profiles, pending](const std::string& user) {
        auto it = profiles->find(user);
        if (it != profiles->end()) return it->second;
        ProfileDetails p;
        p.kind = pending ? ProfileDetails::Kind::Pending : ProfileDetails::Kind::NotRequested;
        return p;
    };
    const auto* decryption = &decryption_;
    ctx.decryption = [decryption](const std::string& id) -> std::optional<EventDecryptionState> {
        auto it = decryption->find(id);
        if (it == decryption->end()) return std::nullopt;
        return it->second;
    };
    const auto* fetched = &fetched_events_;
    ctx.find_event = [fetched](const std::string& id) -> std::optional<json> {
        auto it = fetched->find(id);
        if (it == fetched->end()) return std::nullopt;
        return it->second;
    };
    return ctx;
}

// Profiles from the members the room knows; the rest wait for fetch_members(). Each sync's copy
// of the room shares the member events it did not change, so their addresses tell which members
// changed, and only those (and the holders of the names they left or took) are worked out again.
void Timeline::set_member(const std::string& user, const json* event, const StateEvent& source, bool from_state) {
    // Undoes the user's earlier entry first. Without this, a rename from Ann to Bob would leave
    // Ann counted and another Ann would be marked ambiguous for no reason.
    drop_member(user);
    const json* content = event ? get_object(*event, "content") : nullptr;
    auto m = content ? membership_from_string(get_string(*content, "membership").value_or("")) : std::nullopt;
    Member entry;
    // refresh_profiles() compares the address of this event with the one in the room's current
    // state to find out whether the member changed.
    entry.source = source;
    entry.from_state = from_state;
    if (from_state) ++state_members_;
    // Such a member is still recorded and counted, because refresh_profiles() compares the number
    // of members with the room's state. Leaving the entry out would make it look new each time.
    if (!UserId::parse(user) || !m) {
        members_[user] = std::move(entry);  // known, but without a profile
        return;
    }
    entry.name = usable_display_name(get_string(*content, "displayname"));
    entry.active = m == Membership::Join || m == Membership::Invite;
    if (entry.name) {
        // name_holders_ lists everyone with the name, including people who left, as they may need
        // to be checked again. active_names_ counts just the joined and invited, who can make a
        // name ambiguous.
        name_holders_[*entry.name].insert(user);
        if (entry.active) ++active_names_[*entry.name];
    }
    ProfileDetails p;
    p.kind = ProfileDetails::Kind::Ready;
    p.display_name = entry.name;
    p.avatar_url = get_string(*content, "avatar_url");
    profiles_[user] = std::move(p);
    members_[user] = std::move(entry);
}

// Takes back exactly what set_member() added, so the two must be changed together. The entry
// itself is erased last because old refers into it.
void Timeline::drop_member(const std::string& user) {
    auto it = members_.find(user);
    if (it == members_.end()) return;
    const Member& old = it->second;
    if (old.from_state) --state_members_;
    if (old.name) {
        if (auto h = name_holders_.find(*old.name); h != name_holders_.end()) {
            h->second.erase(user);
            if (h->second.empty()) name_holders_.erase(h);
        }
        if (old.active)
            if (auto c = active_names_.find(*old.name); c != active_names_.end() && --c->second == 0)
                active_names_.erase(c);
    }
    profiles_.erase(user);
    members_.erase(it);
}

// True when someone else who is joined or invited has the same name. With two joined Anns the
// count is 2, and each sees 2 - 1 = 1 other. With one joined and one who left the count is 1: the
// joined one sees 0 and is unique, the one who left sees 1 and is ambiguous.
bool Timeline::ambiguous(const std::string& user) const {
    auto it = members_.find(user);
    if (it == members_.end() || !it->second.name) return false;
    auto c = active_names_.find(*it->second.name);
    const std::size_t holders = c == active_names_.end() ? 0 : c->second;
    return holders - (it->second.active ? 1 : 0) > 0;
}

// Brings profiles_ up to date with the room's state. The result is the set of users whose profile
// changed, possibly empty, or nullopt when all profiles were worked out anew and the changes are
// not known. The patching methods treat nullopt as a reason to rebuild.
std::optional<std::unordered_set<std::string>> Timeline::refresh_profiles() {
    const auto& state = room_->data().state;
    const auto members = state.find("m.room.member");
    const bool has_members = members != state.end();
    const bool whole = !profiles_ready_ || profiles_members_version_ != context_members_version_;

    std::vector<std::string> touched;
    if (!whole) {
        std::size_t added = 0;
        if (has_members)
            for (const auto& [user, ev] : members->second) {
                auto it = members_.find(user);
                if (it == members_.end() || !it->second.from_state) ++added;
                if (it == members_.end() || !it->second.from_state || &it->second.source.get() != &ev.get())
                    touched.push_back(user);
            }
        const std::size_t now = has_members ? members->second.size() : 0;
        // Finds members that vanished without looking for them one by one. With 10 known and 1
        // added there should be 11; if the state has 10, one is gone and everything is worked out
        // again.
        if (now != state_members_ + added) return refresh_profiles_whole();
    }
    if (whole) return refresh_profiles_whole();
    if (touched.empty()) return std::unordered_set<std::string>{};

    std::unordered_map<std::string, ProfileDetails> before;
    std::unordered_set<std::string> names;
    // Keeps the profile as it was before the first change to it. Later calls for the same user do
    // nothing, so the comparison at the end is with the true starting point.
    auto note = [&](const std::string& user) {
        if (before.count(user)) return;
        auto p = profiles_.find(user);
        before[user] = p == profiles_.end() ? ProfileDetails{} : p->second;
    };
    for (const auto& user : touched) {
        note(user);
        // The name is noted both before and after set_member(). If Bob renames himself to Ann, the
        // holders of both names are checked, and an existing Ann is reported as changed although
        // her own event is the same.
        if (auto it = members_.find(user); it != members_.end() && it->second.name) names.insert(*it->second.name);
        const StateEvent& ev = members->second.find(user)->second;
        set_member(user, &ev.get(), ev, true);
        if (auto it = members_.find(user); it != members_.end() && it->second.name) names.insert(*it->second.name);
    }
    // Whoever holds a name that was left or taken may have become (un)ambiguous.
    std::unordered_set<std::string> recheck(touched.begin(), touched.end());
    for (const auto& name : names)
        if (auto h = name_holders_.find(name); h != name_holders_.end())
            for (const auto& user : h->second) {
                note(user);
                recheck.insert(user);
            }
    for (const auto& user : recheck)
        if (auto p = profiles_.find(user); p != profiles_.end()) p->second.display_name_ambiguous = ambiguous(user);
    std::unordered_set<std::string> changed;
    // Compares whole profiles, so a member event that changed nothing visible is not reported. A
    // missing profile counts as an empty one on both sides.
    for (const auto& [user, old] : before) {
        auto p = profiles_.find(user);
        if (!(p == profiles_.end() ? ProfileDetails{} == old : p->second == old)) changed.insert(user);
    }
    return changed;
}

// Its return type lets refresh_profiles() return the call directly as its "everything may have
// changed" answer.
std::nullopt_t Timeline::refresh_profiles_whole() {
    profiles_.clear();
    members_.clear();
    active_names_.clear();
    name_holders_.clear();
    state_members_ = 0;
    const auto& state = room_->data().state;
    const auto members = state.find("m.room.member");
    const bool has_members = members != state.end();
    if (has_members)
        for (const auto& [user, ev] : members->second) set_member(user, &ev.get(), ev, true);
    // The room's state wins over what /context and /messages told this timeline.
    for (const auto& [user, ev] : context_members_)
        if (!members_.count(user)) set_member(user, &ev, StateEvent{}, false);
    // A separate pass after all members are in, because whether a name is ambiguous depends on
    // everyone who holds it.
    for (auto& [user, p] : profiles_) p.display_name_ambiguous = ambiguous(user);
    profiles_ready_ = true;
    profiles_members_version_ = context_members_version_;
    return std::nullopt;
}

namespace {

// The event an event aggregates onto: a relation's target or a redaction's.
std::optional<std::string> target_of(const json& event) {
    if (get_string(event, "type") == "m.room.redaction") return redacts_of(event);
    if (auto rel = relation_of(event)) return rel->event_id;
    return std::nullopt;
}

// Kept apart from target_of() because a reply is not folded into the event it answers: it has its
// own item and merely shows details of the other.
std::optional<std::string> replied_of(const json& event) {
    const json* content = get_object(event, "content");
    const json* rel = content ? get_object(*content, "m.relates_to") : nullptr;
    const json* irt = rel ? get_object(*rel, "m.in_reply_to") : nullptr;
    return irt ? get_string(*irt, "event_id") : std::nullopt;
}

// Newest first, with receipts that have no time at the end: times 5, none, 9 become 9, 5, none.
// Equal ones keep the order they came in.
void sort_receipts(std::vector<Receipt>& receipts) {
    std::stable_sort(receipts.begin(), receipts.end(), [](const Receipt& a, const Receipt& b) {
        if (a.ts.has_value() != b.ts.has_value()) return a.ts.has_value();
        return a.ts.value_or(0) > b.ts.value_or(0);
    });
}

}  // namespace

// Works from the indexes, so an event is found only after it was indexed by a full build or by
// apply_appended(). The pointer leads into window_ or outside_relations_ and is good until that
// vector changes.
const json* Timeline::known_event(const std::string& id) const {
    if (auto w = window_pos_.find(id); w != window_pos_.end()) return &window_[w->second].event;
    if (auto o = outside_pos_.find(id); o != outside_pos_.end()) return &outside_relations_[o->second];
    return nullptr;
}

// Builds the complete list, gives each item a lasting id and applies the difference to the list
// observers see. All other ways to update the list fall back to this one, and it must work from
// any state of the indexes.
void Timeline::rebuild() {
    (void)refresh_profiles();
    TimelineContext ctx = context();
    std::vector<const json*> events;
    events.reserve(window_.size());
    for (const auto& w : window_) events.push_back(&w.event);
    std::vector<const json*> rels;
    // A relation stored as outside may have entered the window since, by paging back; passing it
    // twice would count it twice.
    for (const auto& r : outside_relations_)
        if (!window_ids_.count(str_or(r, "event_id"))) rels.push_back(&r);
    std::vector<BuiltItem> built = build_timeline_items(events, rels, echoes_, ctx);
    if (refilling_) {
        const auto messages = std::count_if(built.begin(), built.end(),
                                            [](const BuiltItem& b) { return b.item.event() != nullptr; });
        // Leaves the old items on screen and the indexes invalid, so the next change comes here
        // again.
        if (static_cast<std::size_t>(messages) < kRefillItems && !at_start_) return;  // still filling
        refilling_ = false;
    }

    // The keys are views of the old items' own id strings. The map holds the items too, so the
    // strings live as long as the map.
    std::unordered_map<std::string_view, TimelineItemPtr> old_by_id;
    for (const auto& item : items_.items()) old_by_id.emplace(item->unique_id, item);
    std::unordered_map<std::string, std::string> next_ids;
    std::vector<TimelineItemPtr> next;
    std::vector<std::string> keys;
    next.reserve(built.size());
    keys.reserve(built.size());
    for (auto& b : built) {
        // Each key gets one item: the first wins and later ones are dropped, since ids_ and the
        // position index allow one entry per key.
        if (next_ids.count(b.key)) continue;
        std::string id;
        // Removes the id it finds, so two items of this build cannot end up with the same one.
        auto take = [&](const std::string& key) {
            auto it = ids_.find(key);
            if (it == ids_.end()) return false;
            id = it->second;
            ids_.erase(it);
            return true;
        };
        // An item looks for its id under its own key, then under the alias the builder gave it,
        // then under the echo it was sent as. If echo "txn:t1" had the id "p7", the event that
        // replaces it gets "p7" as well and the row stays the same one. Only when all three fail
        // is a new number used.
        if (!take(b.key) && !(b.alias && take(*b.alias))) {
            auto alias = sent_aliases_.find(b.key);
            if (alias == sent_aliases_.end() || !take(alias->second)) id = prefix_ + std::to_string(next_id_++);
        }
        next_ids[b.key] = id;
        b.item.unique_id = id;
        auto old = old_by_id.find(id);
        // An unchanged item keeps its old object, so the diff below can see that nothing happened
        // there.
        if (old != old_by_id.end() && same_item(*old->second, b.item)) next.push_back(old->second);
        else next.push_back(std::make_shared<const TimelineItem>(std::move(b.item)));
        keys.push_back(b.key);
    }
    ids_ = std::move(next_ids);
    // Once the event has an item of its own, its key holds the id and the link to the echo is no
    // longer needed.
    std::erase_if(sent_aliases_, [&](const auto& kv) { return ids_.count(kv.first) > 0; });
    {
        auto tx = items_.transaction();
        transform_list(tx, next);
        tx.commit();
    }
    index_after_build(ctx, std::move(keys));
}

// Records where everything is after a full build, so that the next small change can be patched in.
// item_keys_[i] belongs to the item at position i, and the patching methods must keep it that way.
// If the number of items and keys differ, the indexes are marked invalid and the next change is a
// full build.
void Timeline::index_after_build(const TimelineContext& ctx, std::vector<std::string> keys) {
    index_valid_ = items_.items().size() == keys.size();
    item_keys_ = std::move(keys);
    item_pos_.clear();
    window_pos_.clear();
    outside_pos_.clear();
    related_.clear();
    replies_to_.clear();
    by_sender_.clear();
    receipt_holder_.clear();
    holders_.clear();
    day_uses_.clear();
    last_day_.reset();
    built_marker_ = false;
    for (std::size_t i = 0; i < window_.size(); ++i) {
        const json& e = window_[i].event;
        std::string id = str_or(e, "event_id");
        window_pos_[id] = i;
        // Maps from an event to those that point at it: related_ for edits, reactions and
        // redactions, replies_to_ for replies. They answer which items change when an event does.
        if (auto t = target_of(e)) related_[*t].push_back(id);
        if (auto r = replied_of(e)) replies_to_[*r].push_back(id);
    }
    for (std::size_t i = 0; i < outside_relations_.size(); ++i) {
        std::string id = str_or(outside_relations_[i], "event_id");
        if (window_pos_.count(id)) continue;
        outside_pos_[id] = i;
        if (auto t = target_of(outside_relations_[i])) related_[*t].push_back(id);
    }
    for (std::size_t i = 0; i < item_keys_.size() && index_valid_; ++i) {
        item_pos_[item_keys_[i]] = i;
        const TimelineItem& item = *items_.items()[i];
        if (const VirtualItem* v = item.virtual_item()) {
            // Counts dividers per day, because events out of time order can show the same day more
            // than once. With Monday, Tuesday, Monday the count for Monday is 2, and a further
            // Monday divider gets the number 2 in its key, which keeps keys unique.
            if (v->kind == VirtualItem::Kind::DateDivider) ++day_uses_[local_day(v->ts)];
            if (v->kind == VirtualItem::Kind::ReadMarker) built_marker_ = true;
            continue;
        }
        const EventItem& e = *item.event();
        last_day_ = local_day(e.timestamp);
        by_sender_[e.sender].push_back(item_keys_[i]);
        for (const auto& r : e.read_receipts) {
            receipt_holder_[r.user_id] = item_keys_[i];
            holders_[item_keys_[i]].insert(r.user_id);
        }
    }
    // What this build was made with. Later calls compare it with the current context to see
    // whether the rest of the list still holds.
    built_receipts_ = ctx.receipts;
    built_fully_read_ = ctx.fully_read;
    built_levels_ = ctx.power_levels;
    built_version_ = ctx.room_version;
    built_at_start_ = ctx.at_start;
}

// Receipts are missing here on purpose of the callers: apply_appended() moves them one by one, and
// apply_echoes() compares them itself.
bool Timeline::built_with(const TimelineContext& ctx) const {
    return ctx.fully_read == built_fully_read_ && ctx.at_start == built_at_start_ &&
           ctx.power_levels == built_levels_ && ctx.room_version == built_version_;
}

// Goes two steps down: for a message with a reaction that was redacted, the feed gets the message,
// the reaction and the redaction. Without the second step the reaction would be built as if it
// still stood.
void Timeline::add_with_relations(std::unordered_set<std::string>& feed, const std::string& id) const {
    feed.insert(id);
    auto r = related_.find(id);
    if (r == related_.end()) return;
    for (const auto& rid : r->second) {
        feed.insert(rid);
        if (auto r2 = related_.find(rid); r2 != related_.end()) feed.insert(r2->second.begin(), r2->second.end());
    }
}

// Runs the same builder as a full build on a selection of events. Ids that are not indexed are
// skipped. The result can hold dividers and items that exist just because of the selection, so
// callers pick the keys they asked for.
std::vector<BuiltItem> Timeline::build_part(const std::unordered_set<std::string>& feed,
                                            std::span<const LocalEcho> echoes, const TimelineContext& ctx) const {
    std::vector<std::pair<std::size_t, const json*>> in_window;
    std::vector<const json*> rels;
    for (const auto& id : feed) {
        if (auto w = window_pos_.find(id); w != window_pos_.end())
            in_window.emplace_back(w->second, &window_[w->second].event);
        else if (auto o = outside_pos_.find(id); o != outside_pos_.end())
            rels.push_back(&outside_relations_[o->second]);
    }
    std::sort(in_window.begin(), in_window.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // In their stored order, as a whole build passes them: the builder sorts them stably by time.
    std::sort(rels.begin(), rels.end(), std::less<const json*>());
    std::vector<const json*> events;
    events.reserve(in_window.size());
    for (const auto& [pos, e] : in_window) events.push_back(e);
    // A part of the list: the read marker and the start row stay where the whole build put them.
    TimelineContext part = ctx;
    part.track_read_receipts = false;
    part.fully_read.reset();
    part.at_start = false;
    return build_timeline_items(events, rels, echoes, part);
}

// Patches in the events from window_[first] on. Everything up to the transaction is a check or a
// preparation, and each false means that a full build is needed. The indexes may be half updated
// by then, which is harmless only because the caller rebuilds and index_after_build() writes them
// anew.
bool Timeline::apply_appended(std::size_t first) {
    if (!index_valid_ || !is_live()) return false;
    // Echoes that wait sit after the remote items in queue order; only plain ones are followed here.
    std::vector<std::string> pending;
    for (const auto& e : echoes_) {
        if (!plain_echo(e)) return false;
        if (std::string key = "txn:" + e.transaction_id; item_pos_.count(key)) pending.push_back(std::move(key));
    }
    std::sort(pending.begin(), pending.end(),
              [&](const std::string& a, const std::string& b) { return item_pos_.at(a) < item_pos_.at(b); });
    // Looks from the first waiting echo to the end and gives up if a remote item stands there. The
    // list m1, echo A, echo B can be patched, while echo A, m1 cannot, as the steps below count on
    // echoes being last.
    if (!pending.empty())
        for (std::size_t i = item_pos_.at(pending.front()); i < item_keys_.size(); ++i)
            if (const EventItem* e = items_.items()[i]->event(); e && !e->is_local) return false;
    auto changed_profiles = refresh_profiles();
    if (!changed_profiles) return false;
    TimelineContext ctx = context();
    if (!built_with(ctx)) return false;
    // A reply's details show its sender's profile; replied events fetched from afar are not indexed.
    if (!changed_profiles->empty() && !fetched_events_.empty()) return false;

    std::vector<std::string> new_ids;
    for (std::size_t i = first; i < window_.size(); ++i) {
        const json& e = window_[i].event;
        std::string id = str_or(e, "event_id");
        // An id that is already indexed means the window and the indexes disagree on what is new.
        if (window_pos_.count(id)) return false;
        window_pos_[id] = i;
        if (auto t = target_of(e)) related_[*t].push_back(id);
        if (auto r = replied_of(e)) replies_to_[*r].push_back(id);
        new_ids.push_back(id);
    }
    // The read marker would move to one of the new events, and a partial build does not place
    // markers.
    if (ctx.fully_read && std::find(new_ids.begin(), new_ids.end(), *ctx.fully_read) != new_ids.end()) return false;

    // Existing events whose items may change, with the replies that show them.
    std::unordered_set<std::string> dirty;
    // Replies are included because they show the sender and text of the event they answer.
    auto touch = [&](const std::string& id) {
        dirty.insert(id);
        if (auto r = replies_to_.find(id); r != replies_to_.end()) dirty.insert(r->second.begin(), r->second.end());
    };
    for (std::size_t i = first; i < window_.size(); ++i) {
        auto t = target_of(window_[i].event);
        if (!t) continue;
        touch(*t);
        // A redacted reaction or edit changes the event under it.
        if (const json* target = known_event(*t))
            if (auto t2 = target_of(*target)) touch(*t2);
    }
    // The sender's own waiting echoes are listed here as well. Their keys are not event ids, so
    // the partial build cannot produce them, and the check further down then asks for a full
    // build.
    for (const auto& user : *changed_profiles)
        if (auto s = by_sender_.find(user); s != by_sender_.end())
            for (const auto& key : s->second) touch(key);
    // A waiting reply shows the event it replies to as it is now.
    for (const auto& e : echoes_)
        if (ids_.count("txn:" + e.transaction_id))
            if (auto replied = replied_of(json{{"content", e.content}}); replied && dirty.count(*replied)) return false;
    for (const auto& id : new_ids) dirty.erase(id);

    // Receipts that moved: their old and new items change.
    std::vector<std::string> moved;
    if (track_receipts_) {
        // A receipt has moved if it is new, names another event or has another time. The user's
        // own receipt is left out, and so are its changes. The loop after this one adds users
        // whose receipt is gone.
        for (const auto& [user, pos] : ctx.receipts) {
            auto b = built_receipts_.find(user);
            if (user != ctx.own_user_id &&
                (b == built_receipts_.end() || b->second.event_id != pos.event_id || b->second.ts != pos.ts))
                moved.push_back(user);
        }
        for (const auto& [user, pos] : built_receipts_)
            if (!ctx.receipts.count(user) && user != ctx.own_user_id) moved.push_back(user);
    }

    // Everything the items' aggregations and reply details read.
    std::unordered_set<std::string> feed;
    auto add_related = [&](const std::string& id) { add_with_relations(feed, id); };
    // A reply needs the replied event and that event's edits and redactions in the feed too, or
    // its details would be built without them.
    auto feed_item = [&](const std::string& id) {
        add_related(id);
        if (const json* e = known_event(id))
            if (auto replied = replied_of(*e); replied && known_event(*replied)) add_related(*replied);
    };
    for (const auto& id : dirty) feed_item(id);
    for (const auto& id : new_ids) feed_item(id);

    std::vector<BuiltItem> built = build_part(feed, {}, ctx);
    std::unordered_map<std::string, BuiltItem*> by_key;
    for (auto& b : built)
        if (b.item.event()) by_key.emplace(b.key, &b);

    // Changed items keep their place; an item that appears or goes is a whole build's work.
    std::map<std::size_t, BuiltItem*> sets;
    for (const auto& id : dirty) {
        auto found = by_key.find(id);
        auto at = item_pos_.find(id);
        // True when the item exists on one side only, before or after. When it exists on neither
        // side, as with a change to a hidden event, there is nothing to do.
        if ((found == by_key.end()) != (at == item_pos_.end())) return false;
        if (at != item_pos_.end()) sets[at->second] = found->second;
    }
    std::vector<BuiltItem*> appended;
    std::vector<std::pair<std::string, BuiltItem*>> returned;  // echo key, the event that takes its item
    for (const auto& id : new_ids)
        if (auto found = by_key.find(id); found != by_key.end()) {
            BuiltItem* b = found->second;
            if (ids_.count(b->key)) return false;
            std::optional<std::string> echo;
            // Looks for the echo in the same order as rebuild() does, so both ways give the event
            // the same item id.
            if (b->alias && ids_.count(*b->alias)) echo = *b->alias;
            else if (auto s = sent_aliases_.find(b->key); s != sent_aliases_.end() && ids_.count(s->second))
                echo = s->second;
            if (echo) {
                // Our own message back: the oldest waiting echo's item becomes it where it stands.
                if (!appended.empty() || returned.size() >= pending.size() || pending[returned.size()] != *echo)
                    return false;
                const EventItem& was = *items_.items()[item_pos_.at(*echo)]->event();
                // On another day the item would need a different divider above it, which this path
                // does not insert in the middle of the list.
                if (local_day(was.timestamp) != local_day(b->item.event()->timestamp)) return false;
                returned.emplace_back(std::move(*echo), b);
            } else {
                // Anything else new would go before the echoes still waiting.
                if (returned.size() < pending.size()) return false;
                appended.push_back(b);
            }
        }
    // The read marker shows once someone else writes after it.
    if (ctx.fully_read && !built_marker_ && window_pos_.count(*ctx.fully_read))
        for (const BuiltItem* b : appended)
            if (marks_unread(*b->item.event())) return false;

    // Receipts sit on the newest visible item at or before the event they name.
    std::unordered_set<std::string> visible_new;
    for (const BuiltItem* b : appended) visible_new.insert(b->key);
    for (const auto& r : returned) visible_new.insert(r.second->key);
    // Walks from the named event towards older ones until one has an item. If the receipt names a
    // reaction at index 3 and the last message is at index 1, the message holds it. The new items
    // are not in item_pos_ yet, so visible_new stands in for them.
    auto holder_of = [&](const std::string& event_id) -> std::optional<std::string> {
        auto w = window_pos_.find(event_id);
        if (w == window_pos_.end()) return std::nullopt;
        for (std::size_t i = w->second + 1; i-- > 0;) {
            std::string id = str_or(window_[i].event, "event_id");
            if (item_pos_.count(id) || visible_new.count(id)) return id;
        }
        return std::nullopt;
    };
    std::unordered_set<std::string> receipt_keys;
    // Takes each receipt from its old holder and gives it to the new one, noting both, since both
    // items change. A receipt whose event is outside the window gets no holder.
    for (const auto& user : moved) {
        if (auto old = receipt_holder_.find(user); old != receipt_holder_.end()) {
            receipt_keys.insert(old->second);
            holders_[old->second].erase(user);
            receipt_holder_.erase(old);
        }
        auto pos = ctx.receipts.find(user);
        if (pos == ctx.receipts.end()) continue;
        if (auto h = holder_of(pos->second.event_id)) {
            receipt_holder_[user] = *h;
            holders_[*h].insert(user);
            receipt_keys.insert(*h);
        }
    }
    // Users are sorted by id before the stable sort by time, because the set has no order of its
    // own; receipts with equal times would otherwise change places from build to build. Users
    // without a receipt were taken out of holders_ above, before at() looks them up.
    auto receipts_of = [&](const std::string& key) {
        std::vector<Receipt> out;
        auto h = holders_.find(key);
        if (h == holders_.end()) return out;
        std::vector<std::string> users(h->second.begin(), h->second.end());
        std::sort(users.begin(), users.end());
        for (const auto& u : users) out.push_back({u, ctx.receipts.at(u).ts});
        sort_receipts(out);
        return out;
    };
    for (const auto& key : receipt_keys) {
        auto at = item_pos_.find(key);
        // New items have no position yet and get their receipts when they are placed below. Items
        // already in sets get theirs along with their other changes.
        if (at == item_pos_.end() || sets.count(at->second)) continue;
        sets[at->second] = nullptr;  // the same item with its receipts anew
    }

    bool fits = true;
    auto tx = items_.transaction();
    for (auto& [pos, b] : sets) {
        const TimelineItemPtr& old = items_.items()[pos];
        TimelineItem item = b ? TimelineItem(std::move(b->item)) : TimelineItem(*old);
        // The partial build knows neither the item's id nor its receipts, so both are filled in
        // before the comparison; otherwise each item would look changed.
        item.unique_id = old->unique_id;
        std::get<EventItem>(item.kind).read_receipts = receipts_of(item_keys_[pos]);
        if (same_item(*old, item)) continue;
        if (!tx.set(pos, std::make_shared<const TimelineItem>(std::move(item)))) {
            fits = false;
            break;
        }
    }
    // Turns a waiting echo's item into its event without moving it. The id passes from the echo's
    // key to the event's key, and each index that named the echo has to follow, or the next patch
    // would look for an item that is gone.
    for (auto& [echo, b] : returned) {
        if (!fits) break;
        const std::size_t pos = item_pos_.at(echo);
        auto& ev = std::get<EventItem>(b->item.kind);
        b->item.unique_id = ids_.at(echo);
        ids_.erase(echo);
        ids_[b->key] = b->item.unique_id;
        sent_aliases_.erase(b->key);
        item_pos_.erase(echo);
        item_pos_[b->key] = pos;
        item_keys_[pos] = b->key;
        auto& own = by_sender_[ev.sender];
        std::replace(own.begin(), own.end(), echo, b->key);
        ev.read_receipts = receipts_of(b->key);
        // A day's divider carries the time of the day's first item.
        if (pos > 0)
            if (const VirtualItem* v = items_.items()[pos - 1]->virtual_item();
                v && v->kind == VirtualItem::Kind::DateDivider && v->ts != ev.timestamp) {
                TimelineItem divider = *items_.items()[pos - 1];
                std::get<VirtualItem>(divider.kind).ts = ev.timestamp;
                // The event's server time may differ a little from the echo's local time. If the
                // item is the first of its day, the divider above shows that time and is replaced,
                // keeping its id.
                fits = tx.set(pos - 1, std::make_shared<const TimelineItem>(std::move(divider)));
            }
        fits = fits && tx.set(pos, std::make_shared<const TimelineItem>(std::move(b->item)));
    }
    std::vector<TimelineItemPtr> tail;
    for (BuiltItem* b : appended) {
        auto& ev = std::get<EventItem>(b->item.kind);
        const std::int64_t d = local_day(ev.timestamp);
        // A divider goes in whenever the day differs from that of the last event item. The number
        // in its key is how many dividers that day had before: 0 for the first, 1 if the day comes
        // back later.
        if (!last_day_ || *last_day_ != d) {
            const int n = day_uses_[d]++;
            std::string key = day_key(d, n);
            std::string id = prefix_ + std::to_string(next_id_++);
            ids_[key] = id;
            TimelineItem divider;
            divider.kind = VirtualItem{VirtualItem::Kind::DateDivider, ev.timestamp};
            divider.unique_id = id;
            // The size before the push is the position the item will have once the tail is
            // appended. Divider and message go through the same steps so that item_keys_ and the
            // list grow alike.
            item_pos_[key] = item_keys_.size();
            item_keys_.push_back(key);
            tail.push_back(std::make_shared<const TimelineItem>(std::move(divider)));
            last_day_ = d;
        }
        ev.read_receipts = receipts_of(b->key);
        std::string id = prefix_ + std::to_string(next_id_++);
        ids_[b->key] = id;
        sent_aliases_.erase(b->key);
        b->item.unique_id = id;
        by_sender_[ev.sender].push_back(b->key);
        item_pos_[b->key] = item_keys_.size();
        item_keys_.push_back(b->key);
        tail.push_back(std::make_shared<const TimelineItem>(std::move(b->item)));
    }
    if (fits && !tail.empty()) fits = tx.append(std::move(tail));
    tx.commit();
    // The next comparison of receipts starts from these.
    built_receipts_ = ctx.receipts;
    // Should the changes not have fitted, a whole build mends the list from where it stands.
    index_valid_ = fits && items_.items().size() == item_keys_.size();
    return index_valid_;
}

// Replaces the end of the list, where the echoes sit, and leaves the remote items alone. echoes_
// already holds the new list; before is the old one. Both must consist of plain echoes, since a
// reaction or edit that appears or leaves changes an item further up. The list is touched only
// after all checks have passed.
bool Timeline::apply_echoes(const std::vector<LocalEcho>& before) {
    if (!index_valid_ || !is_live()) return false;
    if (!std::all_of(before.begin(), before.end(), plain_echo) ||
        !std::all_of(echoes_.begin(), echoes_.end(), plain_echo))
        return false;
    auto changed_profiles = refresh_profiles();
    if (!changed_profiles || !changed_profiles->empty()) return false;
    TimelineContext ctx = context();
    auto same_receipts = [&] {
        if (!track_receipts_) return true;
        return std::equal(ctx.receipts.begin(), ctx.receipts.end(), built_receipts_.begin(), built_receipts_.end(),
                          [](const auto& a, const auto& b) {
                              return a.first == b.first && a.second.event_id == b.second.event_id &&
                                     a.second.ts == b.second.ts;
                          });
    };
    if (!built_with(ctx) || !same_receipts()) return false;

    // Echo items and their day dividers follow the last remote item; the rest stays as it is.
    const std::vector<TimelineItemPtr>& items = items_.items();
    // Walks back over local items and dividers and ends with the index of the first item to
    // replace. For m1, divider, echo A, echo B the result is 1: the divider is remade along with
    // the echoes, as it may no longer be needed.
    std::size_t tail = items.size();
    for (; tail > 0; --tail) {
        const TimelineItem& item = *items[tail - 1];
        if (const EventItem* e = item.event(); e && !e->is_local) break;
        if (const VirtualItem* v = item.virtual_item(); v && v->kind != VirtualItem::Kind::DateDivider) break;
    }
    // The day of the last item that stays decides whether the first echo needs a divider. After
    // the start row, or in an empty list, no day is set and the first echo gets one; after a read
    // marker the day is not known here, and a full build takes over.
    std::optional<std::int64_t> day;
    if (tail > 0) {
        if (const EventItem* e = items[tail - 1]->event()) day = local_day(e->timestamp);
        else if (items[tail - 1]->virtual_item()->kind != VirtualItem::Kind::TimelineStart) return false;
    }
    // A copy without the dividers of the old tail, so that the new ones get the same numbers a
    // full build would give them.
    std::unordered_map<std::int64_t, int> uses = day_uses_;
    for (std::size_t i = tail; i < items.size(); ++i)
        if (const VirtualItem* v = items[i]->virtual_item()) --uses[local_day(v->ts)];

    // The echoes a whole build shows: not back in the window, by event id or transaction id.
    std::unordered_set<std::string> returned;
    // The server puts the transaction id into the sender's own events. This finds echoes whose
    // event is already in the window even if the queue has not learned the event id yet.
    if (!echoes_.empty())
        for (const auto& w : window_)
            if (get_string(w.event, "sender") == ctx.own_user_id)
                if (const json* u = get_object(w.event, "unsigned"))
                    if (auto txn = get_string(*u, "transaction_id")) returned.insert(std::string(*txn));
    std::vector<LocalEcho> shown;
    std::unordered_set<std::string> feed;
    for (const auto& e : echoes_) {
        if ((e.state.event_id && window_ids_.count(*e.state.event_id)) || returned.count(e.transaction_id)) continue;
        shown.push_back(e);
        // A reply shows the replied event with its edits and redactions.
        if (auto replied = replied_of(json{{"content", e.content}})) add_with_relations(feed, *replied);
    }
    std::vector<BuiltItem> built = build_part(feed, shown, ctx);

    // The new tail, keyed and dated as a whole build keys and dates it.
    std::vector<std::string> keys;
    std::vector<TimelineItemPtr> next_tail;
    for (auto& b : built) {
        // The replied events in the feed produce items too, but those are already in the list;
        // what is wanted here are the echoes.
        if (!b.key.starts_with("txn:")) continue;
        const std::int64_t ts = std::get<EventItem>(b.item.kind).timestamp;
        if (const std::int64_t d = local_day(ts); !day || *day != d) {
            const int n = uses[d]++;
            keys.push_back(day_key(d, n));
            TimelineItem divider;
            divider.kind = VirtualItem{VirtualItem::Kind::DateDivider, ts};
            next_tail.push_back(std::make_shared<const TimelineItem>(std::move(divider)));
            day = d;
        }
        keys.push_back(b.key);
        next_tail.push_back(std::make_shared<const TimelineItem>(std::move(b.item)));
    }
    // Lets an echo or divider that was there before keep its id and, if nothing changed, its very
    // object, so observers see no change for it.
    std::unordered_map<std::string, std::size_t> old_at;  // key -> index in items
    for (std::size_t i = tail; i < items.size(); ++i) old_at.emplace(item_keys_[i], i);
    for (std::size_t j = 0; j < next_tail.size(); ++j) {
        TimelineItem item = *next_tail[j];
        auto old = old_at.find(keys[j]);
        if (old == old_at.end()) {
            item.unique_id = prefix_ + std::to_string(next_id_++);
        } else {
            item.unique_id = items[old->second]->unique_id;
            if (same_item(*items[old->second], item)) {
                next_tail[j] = items[old->second];
                continue;
            }
        }
        next_tail[j] = std::make_shared<const TimelineItem>(std::move(item));
    }

    // Kept items in their old order with the new ones after them: removals, Sets and one Append.
    // Anything else (an echo moving) goes through the general diff.
    std::size_t kept = 0;
    std::size_t last_old = tail;
    bool simple = true;
    for (std::size_t j = 0; j < keys.size(); ++j) {
        auto old = old_at.find(keys[j]);
        if (old == old_at.end()) continue;
        if (kept != j || old->second < last_old) simple = false;
        last_old = old->second;
        ++kept;
    }
    bool fits = true;
    {
        auto tx = items_.transaction();
        if (simple) {
            std::unordered_set<std::string_view> staying(keys.begin(),
                                                         keys.begin() + static_cast<std::ptrdiff_t>(kept));
            // Removes from the end towards the front, so the positions still to be visited do not
            // shift and item_keys_[i] keeps matching.
            for (std::size_t i = tx.items().size(); fits && i-- > tail;)
                if (!staying.count(item_keys_[i])) fits = tx.remove(i);
            // After the removals the items that stay lie side by side from tail on. Comparing
            // pointers is enough, as unchanged ones had their old object put back above.
            for (std::size_t j = 0; fits && j < kept; ++j)
                if (tx.items()[tail + j] != next_tail[j]) fits = tx.set(tail + j, next_tail[j]);
            if (fits && kept < next_tail.size())
                fits = tx.append({next_tail.begin() + static_cast<std::ptrdiff_t>(kept), next_tail.end()});
        } else {
            std::vector<TimelineItemPtr> next(tx.items().begin(),
                                              tx.items().begin() + static_cast<std::ptrdiff_t>(tail));
            next.insert(next.end(), next_tail.begin(), next_tail.end());
            transform_list(tx, next);
        }
        tx.commit();
    }

    // The indexes follow the tail.
    auto& own = by_sender_[ctx.own_user_id];
    // All keys of the old tail are removed from the indexes and those of the new one added,
    // including keys in both. This is simpler than following each move and also covers the general
    // diff.
    std::erase_if(own, [&](const std::string& key) { return old_at.count(key) > 0; });
    for (const auto& kv : old_at) {
        item_pos_.erase(kv.first);
        ids_.erase(kv.first);
    }
    item_keys_.resize(tail);
    for (std::size_t j = 0; j < keys.size(); ++j) {
        item_pos_[keys[j]] = item_keys_.size();
        item_keys_.push_back(keys[j]);
        ids_[keys[j]] = next_tail[j]->unique_id;
        if (next_tail[j]->event()) own.push_back(keys[j]);
    }
    std::erase_if(sent_aliases_, [&](const auto& kv) { return ids_.count(kv.first) > 0; });
    day_uses_ = std::move(uses);
    std::erase_if(day_uses_, [](const auto& kv) { return kv.second <= 0; });
    // With no echoes left this is the day of the last remote item, so the next appended message
    // compares itself with the right day.
    last_day_ = day;
    index_valid_ = fits && items_.items().size() == item_keys_.size();
    return index_valid_;
}

// Searches from the newest item, where most lookups by the user are likely to land, and returns
// null when no item has the id. Events folded into other items are not found.
TimelineItemPtr Timeline::item_by_event_id(std::string_view event_id) const {
    for (auto it = items_.items().rbegin(); it != items_.items().rend(); ++it)
        if (const EventItem* e = (*it)->event(); e && e->event_id && *e->event_id == event_id) return *it;
    return nullptr;
}

TimelineItemPtr Timeline::item_by_transaction_id(std::string_view txn) const {
    for (auto it = items_.items().rbegin(); it != items_.items().rend(); ++it)
        if (const EventItem* e = (*it)->event(); e && e->transaction_id && *e->transaction_id == txn) return *it;
    return nullptr;
}

// An ItemId holds either a transaction id or an event id; an echo that was sent may be found by
// both.
TimelineItemPtr Timeline::item_by_id(const ItemId& id) const {
    if (const auto* txn = std::get_if<TransactionId>(&id)) return item_by_transaction_id(txn->str());
    return item_by_event_id(std::get<EventId>(id).str());
}

// Lets one backward pagination run at a time. A second caller waits for the running one and gets
// its result, so its own n has no effect. refill() uses this too and therefore shares pages with
// the user's scrolling.
QCoro::Task<kivo::Result<PaginationOutcome>> Timeline::paginate_backwards(std::uint16_t n) {
    auto self = shared_from_this();
    if (back_.busy) {
        // The generation tells a finished run from values the watch held before: with 4 noted
        // here, the wait ends when the running pagination sets 5.
        auto gen = back_.generation;
        auto sub = back_.done.subscribe();
        while (auto v = co_await sub.next()) {
            if (*v > gen) break;
        }
        if (back_.last) co_return *back_.last;
        co_return std::unexpected(cancelled());
    }
    back_.busy = true;
    kivo::Result<PaginationOutcome> result = PaginationOutcome{};
    if (is_live()) result = co_await paginate_backwards_live(n);
    else result = co_await paginate_focused(n, false);
    // The result is stored and busy cleared before the watch is set. A waiter woken by it can then
    // read the result and start the next page at once.
    back_.last = result;
    back_.busy = false;
    back_.done.set(++back_.generation);
    co_return result;
}

// Works like paginate_backwards() with a state of its own, so both directions can run side by
// side. It applies to focused timelines.
QCoro::Task<kivo::Result<PaginationOutcome>> Timeline::paginate_forwards(std::uint16_t n) {
    auto self = shared_from_this();
    if (is_live()) co_return PaginationOutcome{true};  // a live timeline is always at the live end
    if (forward_.busy) {
        auto gen = forward_.generation;
        auto sub = forward_.done.subscribe();
        while (auto v = co_await sub.next()) {
            if (*v > gen) break;
        }
        if (forward_.last) co_return *forward_.last;
        co_return std::unexpected(cancelled());
    }
    forward_.busy = true;
    auto result = co_await paginate_focused(n, true);
    forward_.last = result;
    forward_.busy = false;
    forward_.done.set(++forward_.generation);
    co_return result;
}

// Skips events without an id. A missing time, or one that is not an integer, is given as 0.
std::optional<Timeline::EventMark> Timeline::oldest_event() const {
    for (const auto& w : window_) {
        auto id = get_string(w.event, "event_id");
        if (!id || id->empty()) continue;
        const json* ts = find_member(w.event, "origin_server_ts");
        return EventMark{std::string(*id), ts && ts->is_number_integer() ? ts->get<std::int64_t>() : 0};
    }
    return std::nullopt;
}

// Serves older events from the cache as long as it has some, and asks the network when it has
// none. A network page goes into the cache, and the next round reads it from there, so window
// positions always come from the cache. After 8 rounds without a page it returns without an error.
QCoro::Task<kivo::Result<PaginationOutcome>> Timeline::paginate_backwards_live(std::uint16_t n) {
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    EventCache& cache = client->event_cache();
    const std::string room_id = room_->room_id();
    if (n == 0) co_return PaginationOutcome{at_start_};
    for (int round = 0; round < 8; ++round) {
        const RoomCacheRecord* rec = cache.record(room_id);
        if (!rec || rec->empty()) {
            if (rec && rec->reached_start) {
                at_start_ = true;
                rebuild();
                co_return PaginationOutcome{true};
            }
        } else {
            std::int64_t oldest = window_.empty() ? rec->max_seq + 1 : window_.front().pos;
            // With the window starting at 120 and min_seq 80, the cache still has older events and
            // up to n of them are read. With min_seq 120 it is used up, and the start flag or the
            // network decides.
            if (rec->min_seq < oldest) {
                const std::uint64_t resets = chain_resets_;
                auto rows = co_await cache.load_before(room_id, oldest, n);
                if (!rows) co_return std::unexpected(rows.error().context("paginate backwards"));
                if (resets != chain_resets_) continue;  // the chain started anew meanwhile: read it again
                std::vector<WindowEvent> page;
                std::vector<std::string> ids;
                for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
                    ids.push_back(it->event_id);
                    page.push_back({it->seq, std::move(it->event).take()});
                }
                // Nothing is awaited between the reset check and this line, so the rows still
                // belong to the current chain.
                add_window_events_front(std::move(page));
                auto rel = co_await load_relations_for(std::move(ids));
                if (!rel) co_return std::unexpected(rel.error().context("paginate backwards"));
                rec = cache.record(room_id);
                at_start_ = rec && rec->reached_start && !window_.empty() && window_.front().pos <= rec->min_seq;
                rebuild();
                co_return PaginationOutcome{at_start_};
            }
            if (rec->reached_start) {
                at_start_ = true;
                rebuild();
                co_return PaginationOutcome{true};
            }
        }
        if (!rec) co_return PaginationOutcome{at_start_};
        auto fetched = co_await cache.paginate_backwards_from_network(room_id, n);
        if (!fetched) co_return std::unexpected(fetched.error());
        if (client->is_shut_down()) co_return std::unexpected(cancelled());
    }
    co_return PaginationOutcome{at_start_};
}

// Loads one page from the server for a focused timeline and appends or prepends it to the window.
// These pages do not go into the event cache.
QCoro::Task<kivo::Result<PaginationOutcome>> Timeline::paginate_focused(std::uint16_t n, bool forwards) {
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    std::optional<std::string> token = forwards ? forward_token_ : back_token_;
    // The last page gave no token, so this direction is finished and no request is made.
    if (!token) {
        if (!forwards) at_start_ = true;
        rebuild();
        co_return PaginationOutcome{true};
    }
    auto request = Request::get(Endpoint::client_v3({"rooms", room_->room_id(), "messages"})
                                    .query("dir", forwards ? "f" : "b")
                                    .query("from", *token)
                                    .query("limit", std::to_string(n))
                                    .query("filter", kLazyFilter));
    auto reply = co_await client->http().send_json(std::move(request));
    if (client->is_shut_down()) co_return std::unexpected(cancelled());
    if (!reply) co_return std::unexpected(reply.error().context(forwards ? "paginate forwards" : "paginate backwards"));
    const json* chunk = get_array(*reply, "chunk");
    if (!chunk) co_return fail(ErrorKind::Json, "pagination answer without chunk");
    std::vector<WindowEvent> page;
    std::vector<std::string> ids;
    bool hit_create = false;
    // Positions go on from the edge of the window. Going back, the server sends the newest event
    // first, so from a front of -3 the page gets -4, -5 and so on; going forward, a last position
    // of 6 is followed by 7, 8.
    std::int64_t pos = forwards ? (window_.empty() ? 0 : window_.back().pos + 1)
                                : (window_.empty() ? 0 : window_.front().pos - 1);
    for (const auto& ev : *chunk) {
        if (!event_acceptable(ev)) continue;
        if (get_string(ev, "type") == "m.room.create") hit_create = true;
        ids.push_back(str_or(ev, "event_id"));
        page.push_back({forwards ? pos++ : pos--, ev});
    }
    keep_members(*reply);
    auto end = get_string(*reply, "end");
    // An empty page with a token to go on from is not the end of the room.
    bool hit = !end || (!forwards && hit_create);
    if (forwards) {
        forward_token_ = end;
        add_window_events_back(std::move(page));
    } else {
        // The token moves on together with the page, with no suspension in between. If loading the
        // relations then fails, the next call goes on with the following page and does not fetch
        // this one again.
        back_token_ = end;
        at_start_ = hit;
        add_window_events_front(std::move(page));
    }
    auto rel = co_await load_relations_for(std::move(ids));
    if (!rel) co_return std::unexpected(rel.error());
    rebuild();
    co_return PaginationOutcome{hit};
}

// Tries the cache, then the server. An error from the cache is not returned, because the server
// may still have the event.
QCoro::Task<kivo::Result<std::optional<json>>> Timeline::find_event_anywhere(const std::string& event_id) {
    auto c = client();
    if (!c) co_return std::unexpected(c.error());
    auto client = *c;
    auto cached = co_await client->event_cache().load_event(room_->room_id(), event_id);
    if (cached && *cached) co_return cached;
    auto request = Request::get(Endpoint::client_v3({"rooms", room_->room_id(), "event", event_id}));
    auto reply = co_await client->http().send_json(std::move(request));
    if (client->is_shut_down()) co_return std::unexpected(cancelled());
    if (!reply) co_return std::unexpected(reply.error().context("fetch event"));
    // The answer must be the event that was asked for; another one would be shown as the text of a
    // reply it has nothing to do with.
    if (!event_acceptable(*reply) || get_string(*reply, "event_id") != event_id)
        co_return fail(ErrorKind::Json, "fetch event: not a usable event");
    // Keeping the event spares a later request, but the caller has what it needs without that, so
    // a failure is just logged.
    auto saved = co_await client->event_cache().save_extra(room_->room_id(), *reply);
    if (!saved) spdlog::debug("event cache: fetched event not kept: {}", saved.error().display());
    co_return std::optional<json>(std::move(*reply));
}

// Loads the event that the given message replies to, or the given event itself if it is not shown
// as a reply. replies_ carries the state for the list: Pending during the fetch, Error after a
// failure, and no entry after success, when fetched_events_ has the event. A call after a failure
// tries again.
QCoro::Task<kivo::Result<void>> Timeline::fetch_details_for_event(EventId id) {
    auto self = shared_from_this();
    std::string target = id.str();
    if (auto item = item_by_event_id(target))
        if (const MsgLike* m = item->event()->msg_like(); m && m->in_reply_to) target = m->in_reply_to->event_id;
    if (window_ids_.count(target) || fetched_events_.count(target)) co_return kivo::Result<void>{};
    // Someone is fetching the same event already. The wait ends when the flag turns false, and the
    // outcome is then read from replies_, where an entry with an error means failure.
    if (auto running = reply_fetches_.find(target); running != reply_fetches_.end()) {
        auto flag = running->second;
        auto sub = flag->subscribe();
        while (auto v = co_await sub.next()) {
            if (!*v) break;
        }
        if (auto r = replies_.find(target); r != replies_.end() && r->second.error)
            co_return std::unexpected(*r->second.error);
        co_return kivo::Result<void>{};
    }
    auto flag = std::make_shared<kivo::Watch<bool>>(true);
    reply_fetches_[target] = flag;
    replies_[target] = InReplyTo{target, InReplyTo::Kind::Pending, {}, {}};
    rebuild();
    auto found = co_await find_event_anywhere(target);
    reply_fetches_.erase(target);
    kivo::Result<void> result{};
    if (found && *found) {
        replies_.erase(target);
        json fetched = std::move(**found);
        // Decrypted before it is stored. If the key is missing, the event is stored encrypted and
        // retry_decryption() finds it there.
        decrypt_events({&fetched});
        fetched_events_[target] = std::move(fetched);
    } else {
        kivo::Error err = found ? make_error(ErrorKind::NotFound, "replied event not found") : found.error();
        replies_[target] = InReplyTo{target, InReplyTo::Kind::Error, {}, err};
        result = std::unexpected(err);
    }
    rebuild();
    // Set after replies_ and fetched_events_ are final, since waiters read the outcome as soon as
    // they wake.
    flag->set(false);
    co_return result;
}

// Rebuilds twice: once so that unknown senders show as Pending, and once with the members that
// arrived. The flag is cleared on failure too, so senders do not stay Pending.
QCoro::Task<kivo::Result<void>> Timeline::fetch_members() {
    auto self = shared_from_this();
    members_pending_ = true;
    rebuild();
    auto synced = co_await room_->sync_members();
    members_pending_ = false;
    rebuild();
    co_return synced;
}

kivo::Result<LatestEventJson> Timeline::latest_event_json(const ItemId& id) const {
    auto item = item_by_id(id);
    if (!item) return fail(ErrorKind::ItemNotFound, "no such timeline item");
    // Not null here: both lookups behind item_by_id() return event items and no dividers or
    // markers.
    const EventItem* e = item->event();
    if (e->is_local || e->original_json.is_null()) return fail(ErrorKind::InvalidState, "event not sent yet");
    LatestEventJson out;
    // An edited message gives the JSON of its latest edit. Whether it was encrypted is still
    // judged by the original event, either from its decryption details or, if it could not be
    // decrypted, from its type.
    out.json_value = e->latest_edit_json ? *e->latest_edit_json : e->original_json;
    out.was_encrypted = e->encryption.has_value() || get_string(e->original_json, "type") == "m.room.encrypted";
    return out;
}

}  // namespace mx
