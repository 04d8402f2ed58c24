#pragma once
// A timeline of one room: live (from the event cache, then following sync) or focused on one
// event (through /context, not following sync). Several timelines of a room are independent;
// they share the event cache and the room's send queue. Client thread only.
// timeline.cpp: window, pagination, decryption, items; timeline_receipts.cpp: read markers;
// timeline_send.cpp: sending through the send queue.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/result_task.h"
#include "core/watch.h"
#include "matrix/client/event_cache.h"
#include "matrix/client/room.h"
#include "matrix/client/send_queue.h"
#include "matrix/client/timeline_build.h"
#include "matrix/client/timeline_item.h"
#include "matrix/core/observable_vector.h"

namespace mx {

struct TimelineFocus {
    std::optional<EventId> event_id;  // none: live
    std::uint16_t num_context_events = 20;

    static TimelineFocus live() { return {}; }
    static TimelineFocus event(EventId id, std::uint16_t n) { return {std::move(id), n}; }
};

struct PaginationOutcome {
    bool hit_start = false;  // backwards: the room's creation; forwards: the live end
};

enum class ReceiptType { Read, ReadPrivate, FullyRead };

struct AttachmentConfig {
    json info = json::object();  // w, h, size, duration, mimetype ... as the event carries them
    std::optional<std::string> caption;
    std::optional<EventId> reply;
    std::optional<std::string> thumbnail_path;
    std::optional<std::string> thumbnail_mime;
    json thumbnail_info = json::object();
};

struct LatestEventJson {
    json json_value;  // the latest edit when edited
    bool was_encrypted = false;
};

class E2eeDriver;
class Timeline;

class TimelineBuilder {
public:
    explicit TimelineBuilder(std::shared_ptr<Room> room) : room_(std::move(room)) {}
    TimelineBuilder& with_focus(TimelineFocus focus) {
        focus_ = std::move(focus);
        return *this;
    }
    TimelineBuilder& with_internal_id_prefix(std::string prefix) {
        prefix_ = std::move(prefix);
        return *this;
    }
    TimelineBuilder& event_filter(EventFilter filter) {
        filter_ = std::move(filter);
        return *this;
    }
    TimelineBuilder& track_read_receipts(bool track = true) {
        track_receipts_ = track;
        return *this;
    }
    QCoro::Task<kivo::Result<std::shared_ptr<Timeline>>> build();

private:
    std::shared_ptr<Room> room_;
    TimelineFocus focus_;
    std::string prefix_;
    EventFilter filter_ = default_event_filter;
    bool track_receipts_ = true;
};

class Timeline : public std::enable_shared_from_this<Timeline> {
public:
    struct Private {};
    Timeline(Private, std::shared_ptr<Room> room, TimelineFocus focus, std::string prefix, EventFilter filter,
             bool track_receipts);
    ~Timeline();
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    const std::shared_ptr<Room>& room() const { return room_; }
    bool is_live() const { return !focus_.event_id; }

    VectorSubscription<TimelineItemPtr> subscribe() { return items_.subscribe(); }
    const std::vector<TimelineItemPtr>& items() const { return items_.items(); }
    TimelineItemPtr item_by_event_id(std::string_view event_id) const;
    TimelineItemPtr item_by_transaction_id(std::string_view txn) const;
    TimelineItemPtr item_by_id(const ItemId& id) const;

    // The oldest event the timeline holds, of any kind (also one that shows as no item): where a
    // walk into the past stands.
    struct EventMark {
        std::string event_id;
        std::int64_t origin_server_ts = 0;
    };
    std::optional<EventMark> oldest_event() const;

    // One pagination at a time per direction: a concurrent call waits for the running one and
    // returns its outcome. Failures are errors, never "reached the start".
    QCoro::Task<kivo::Result<PaginationOutcome>> paginate_backwards(std::uint16_t n);
    // Focused timelines only: extends towards the live end.
    QCoro::Task<kivo::Result<PaginationOutcome>> paginate_forwards(std::uint16_t n);

    // Details of a replied event: `id` may be the reply itself or the event it replies to.
    QCoro::Task<kivo::Result<void>> fetch_details_for_event(EventId id);
    // Loads the member list; profiles that were missing are re-emitted.
    QCoro::Task<kivo::Result<void>> fetch_members();
    kivo::Result<LatestEventJson> latest_event_json(const ItemId& id) const;

    // Sending, through the room's send queue (the echo shows before these return).
    QCoro::Task<kivo::Result<SendHandle>> send(std::string event_type, json content);
    // Adds the reply relation and mentions the replied sender (not ourselves). ItemNotFound when
    // the replied event is in neither the timeline, the cache nor the server.
    QCoro::Task<kivo::Result<SendHandle>> send_reply(json content, EventId replied);
    // An unsent echo gets its content replaced; a sent message an m.replace edit.
    QCoro::Task<kivo::Result<void>> edit(ItemId id, json new_content);
    QCoro::Task<kivo::Result<void>> toggle_reaction(ItemId id, std::string key);
    // The echo shows the local file; the queue uploads it (and the thumbnail), then sends the
    // event: msgtype from the MIME top type, "filename" the file name, "body" the caption or name.
    QCoro::Task<kivo::Result<SendHandle>> send_attachment(std::string path, std::string mime, AttachmentConfig config);
    QCoro::Task<kivo::Result<void>> redact(ItemId id, std::optional<std::string> reason = std::nullopt);

    // Read markers: the latest remote event becomes read (and fully read); a room marked unread
    // is cleared. false, without a request, when nothing would change.
    QCoro::Task<kivo::Result<bool>> mark_as_read(ReceiptType type);
    QCoro::Task<kivo::Result<bool>> send_read_receipt(ReceiptType type, EventId event);

    // Local echoes of the room's send queue, as the queue reports them.
    void set_local_echoes(std::vector<LocalEcho> echoes);

    // ---- internal ----
    QCoro::Task<kivo::Result<void>> initialise();

private:
    struct WindowEvent {
        std::int64_t pos = 0;  // chain seq (live) or own order (focused)
        json event;
    };

    kivo::Result<std::shared_ptr<Client>> client() const;
    void on_cache_update(const RoomCacheUpdate& update);
    // The whole window built again; the indexes below start anew from it.
    void rebuild();
    // Event items in the list as shown.
    std::size_t shown_events() const;
    // Pages back, after a gap, until the window shows messages again (or the room's start).
    void refill();
    // Events appended at the window's end from `first` on (and receipt or member changes): only
    // the items they touch are built and set, the new ones appended. false when the change is of
    // a kind only a whole build handles (nothing applied then).
    bool apply_appended(std::size_t first);
    // The read marker, start, power levels and room version are those of the last build: items
    // built now sit beside the old ones without a whole build.
    bool built_with(const TimelineContext& ctx) const;
    // `id`, the events relating to it, and the ones relating to those (a redacted edit or reaction).
    void add_with_relations(std::unordered_set<std::string>& feed, const std::string& id) const;
    // The items of the `feed` events (window and outside relations, in window order) and `echoes`,
    // built as a part of the list.
    std::vector<BuiltItem> build_part(const std::unordered_set<std::string>& feed, std::span<const LocalEcho> echoes,
                                      const TimelineContext& ctx) const;
    // The send queue's echoes changed from `before` to echoes_: only the echo items after the last
    // remote item are built and changed, with the batches a whole build would give. false when an
    // echo reaches other items (reactions, edits, redactions) or the rest needs a build (nothing
    // applied then).
    bool apply_echoes(const std::vector<LocalEcho>& before);
    void index_after_build(const TimelineContext& ctx, std::vector<std::string> keys);
    // Echoes kept past the queue's letting go of them, dropped once the change that did it is in.
    void drop_departed_echoes();
    TimelineContext context() const;
    // Brings the profiles up to the room's member events; the users whose profile changed, or
    // none when every profile was built anew.
    std::optional<std::unordered_set<std::string>> refresh_profiles();
    std::nullopt_t refresh_profiles_whole();
    void set_member(const std::string& user, const json* event, const StateEvent& source, bool from_state);
    void drop_member(const std::string& user);
    bool ambiguous(const std::string& user) const;
    const json* known_event(const std::string& id) const;
    // Member events of a /context or /messages answer, for this timeline's profiles only.
    void keep_members(const json& reply);
    void add_window_events_front(std::vector<WindowEvent> older);
    void add_window_events_back(std::vector<WindowEvent> newer);
    QCoro::Task<kivo::Result<void>> load_relations_for(std::vector<std::string> ids);
    QCoro::Task<kivo::Result<PaginationOutcome>> paginate_backwards_live(std::uint16_t n);
    QCoro::Task<kivo::Result<PaginationOutcome>> paginate_focused(std::uint16_t n, bool forwards);
    QCoro::Task<kivo::Result<std::optional<json>>> find_event_anywhere(const std::string& event_id);
    // Encrypted events are replaced by their decryption (in memory only); failures are kept with
    // their cause. Returns whether any event changed.
    bool decrypt_events(const std::vector<json*>& events);
    // Keys of these sessions arrived: events still encrypted with them are tried again.
    void retry_decryption(const std::vector<std::string>& session_ids);
    void watch_room_keys(E2eeDriver& driver);

    std::shared_ptr<Room> room_;
    TimelineFocus focus_;
    std::string prefix_;
    EventFilter filter_;
    bool track_receipts_;

    std::vector<WindowEvent> window_;
    std::unordered_set<std::string> window_ids_;
    std::vector<json> outside_relations_;
    std::unordered_set<std::string> outside_relation_ids_;
    std::unordered_map<std::string, json> context_members_;  // user id -> member event
    std::uint64_t context_members_version_ = 0;
    // Profiles and the member events they come from, with the counts that make a name ambiguous.
    struct Member {
        StateEvent source;  // kept alive: its address tells whether the room's copy changed
        bool from_state = false;
        std::optional<std::string> name;
        bool active = false;
    };
    std::unordered_map<std::string, ProfileDetails> profiles_;
    std::unordered_map<std::string, Member> members_;
    std::unordered_map<std::string, std::size_t> active_names_;
    std::unordered_map<std::string, std::unordered_set<std::string>> name_holders_;
    std::size_t state_members_ = 0;
    bool profiles_ready_ = false;
    std::uint64_t profiles_members_version_ = 0;

    // What the last build was made of, so that an append costs what it touches.
    bool index_valid_ = false;
    std::vector<std::string> item_keys_;                                        // parallel to items_
    std::unordered_map<std::string, std::size_t> item_pos_;                     // item key -> index
    std::unordered_map<std::string, std::size_t> window_pos_;                   // event id -> window index
    std::unordered_map<std::string, std::size_t> outside_pos_;                  // event id -> outside_relations_
    std::unordered_map<std::string, std::vector<std::string>> related_;         // target -> relating events
    std::unordered_map<std::string, std::vector<std::string>> replies_to_;      // replied -> replying events
    std::unordered_map<std::string, std::vector<std::string>> by_sender_;       // sender -> event item keys
    std::unordered_map<std::string, std::string> receipt_holder_;               // user -> item key
    std::unordered_map<std::string, std::unordered_set<std::string>> holders_;  // item key -> users
    std::map<std::string, ReceiptPosition> built_receipts_;
    std::optional<std::string> built_fully_read_;
    PowerLevels built_levels_;
    std::string built_version_;
    bool built_at_start_ = false;
    bool built_marker_ = false;
    std::optional<std::int64_t> last_day_;
    std::unordered_map<std::int64_t, int> day_uses_;
    std::vector<LocalEcho> echoes_;
    std::unordered_set<std::string> departed_;  // transaction ids kept in echoes_ after the queue dropped them
    std::map<std::string, InReplyTo> replies_;  // replied event id -> Pending / Error
    std::unordered_map<std::string, json> fetched_events_;  // replied events fetched by id
    std::map<std::string, std::shared_ptr<kivo::Watch<bool>>> reply_fetches_;
    bool at_start_ = false;
    std::optional<std::string> back_token_;     // focused
    std::optional<std::string> forward_token_;  // focused
    bool members_pending_ = false;
    bool refilling_ = false;  // a gap emptied the window: the items shown stay until it shows messages again
    bool refill_running_ = false;
    std::uint64_t chain_resets_ = 0;  // a page read before a reset belongs to the old chain

    std::unordered_map<std::string, std::string> ids_;           // item key -> unique id
    std::unordered_map<std::string, std::string> sent_aliases_;  // event id -> echo key
    std::uint64_t next_id_ = 0;
    ObservableVector<TimelineItemPtr> items_;

    struct Running {
        bool busy = false;
        kivo::Watch<std::uint64_t> done{0};
        std::uint64_t generation = 0;
        std::optional<kivo::Result<PaginationOutcome>> last;
    };
    Running back_;
    Running forward_;
    std::shared_ptr<RoomCacheListener> listener_;
    std::unordered_map<std::string, EventDecryptionState> decryption_;  // event id -> outcome
    std::shared_ptr<void> room_keys_listener_;
    std::shared_ptr<std::function<void(const std::vector<LocalEcho>&)>> echo_watch_;
};

}  // namespace mx
