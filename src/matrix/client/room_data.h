#pragma once
// The mutable model of one room as sync builds it, and its stored record. Pure: no I/O, no Qt.
#include <array>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/client/room_info.h"
#include "matrix/core/push_rules.h"
#include "matrix/core/room_state.h"
#include "matrix/store/state_store.h"

namespace mx {

using json = nlohmann::ordered_json;

struct RoomSummary {
    std::optional<std::vector<std::string>> heroes;
    std::optional<std::uint64_t> joined;
    std::optional<std::uint64_t> invited;
};

// Account-wide values that room snapshots depend on.
struct AccountContext {
    std::string own_user_id;
    std::map<std::string, std::vector<std::string>> direct_targets_by_room;  // from m.direct
    std::set<std::string> ignored_users;
    PushRuleSet push_rule_set;             // the server's rules, else the defaults
    std::uint64_t push_rules_version = 0;  // raised whenever push_rule_set is replaced
};

// The newest timeline events of a room, oldest first. Events are shared and never changed in
// place (a change replaces one), so the copy that sync works on costs pointers, not events. Each
// event has a sequence number that its stored row keeps; numbers only grow.
// The events sit in blocks shared between copies: a copy counts a few blocks, not every event
// (whose counts sit on lines the cache has long dropped), and a change copies only the block it
// changes when another copy still holds it.
// A restore holds only the newest part of the window (what the room's snapshot reads); the older
// part stays in the event cache and is only counted, so the stored window keeps its length.
class RecentEvents {
    struct Entry;

public:
    using Ptr = std::shared_ptr<const json>;
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = json;
        using difference_type = std::ptrdiff_t;
        using pointer = const json*;
        using reference = const json&;
        const_iterator() = default;
        const_iterator(const RecentEvents* owner, std::size_t i) : owner_(owner), i_(static_cast<difference_type>(i)) {}
        reference operator*() const { return (*owner_)[static_cast<std::size_t>(i_)]; }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type n) const { return (*owner_)[static_cast<std::size_t>(i_ + n)]; }
        const_iterator& operator++() { return ++i_, *this; }
        const_iterator operator++(int) { return const_iterator(owner_, static_cast<std::size_t>(i_++)); }
        const_iterator& operator--() { return --i_, *this; }
        const_iterator operator--(int) { return const_iterator(owner_, static_cast<std::size_t>(i_--)); }
        const_iterator& operator+=(difference_type n) { return i_ += n, *this; }
        const_iterator& operator-=(difference_type n) { return i_ -= n, *this; }
        friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
        friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
        friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.i_ - b.i_; }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }
        auto operator<=>(const const_iterator& o) const { return i_ <=> o.i_; }

    private:
        const RecentEvents* owner_ = nullptr;
        difference_type i_ = 0;
    };
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    // The events held.
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The window's length: the events held and the older ones a restore left in the event cache.
    std::size_t window_size() const { return size_ + not_held_; }
    bool holds_whole_window() const { return not_held_ == 0; }
    const json& operator[](std::size_t i) const { return *entry(i).event; }
    const json& front() const { return (*this)[0]; }
    const json& back() const { return (*this)[size_ - 1]; }
    // The string "event_id" of event i, read when it was added.
    std::optional<std::string_view> event_id(std::size_t i) const { return entry(i).id; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size_); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

    void push_back(json event) { push_back(std::make_shared<const json>(std::move(event))); }
    void push_back(Ptr event);
    // The window's oldest event leaves it (held or not).
    void pop_front();
    void clear() {
        blocks_.clear();
        first_ = size_ = not_held_ = 0;
    }
    // The held event the redaction points at is replaced by its redacted form.
    void apply_redaction(const json& redaction);

    const Ptr& shared(std::size_t i) const { return entry(i).event; }
    // The events as stored (the newest of the room's event-cache chain, not redacted), oldest
    // first: redactions among them are applied again. `window` is the stored window's length,
    // when only its newest events were read.
    static RecentEvents from_stored(std::vector<json> events, std::size_t window = 0);

private:
    // The id points into the event, which never changes while the entry holds it.
    struct Entry {
        Entry() = default;
        explicit Entry(Ptr e);
        Ptr event;
        std::optional<std::string_view> id;
    };
    static constexpr std::size_t kBlock = 16;
    struct Block {
        std::array<Entry, kBlock> entries;
    };
    const Entry& entry(std::size_t i) const {
        const std::size_t at = first_ + i;
        return blocks_[at / kBlock]->entries[at % kBlock];
    }
    // The block that holds position `at` (from the first block's start), this copy's own.
    Block& own_block(std::size_t at);
    std::vector<std::shared_ptr<Block>> blocks_;
    std::size_t first_ = 0;     // where the oldest held event sits in the first block
    std::size_t size_ = 0;      // events held
    std::size_t not_held_ = 0;  // older events of the window, left in the event cache
};

// A state event, shared by the copies of a room that each sync makes (copying or dropping a copy
// then costs a count, not the event). Never changed in place: setting one replaces it. Converts
// both ways implicitly, so code reads and sets it as the event itself.
class StateEvent {
public:
    StateEvent() : event_(empty()) {}
    StateEvent(json event) : event_(std::make_shared<const json>(std::move(event))) {}
    explicit StateEvent(std::shared_ptr<const json> event) : event_(std::move(event)) {}
    operator const json&() const { return *event_; }
    const json& get() const { return *event_; }
    friend bool operator==(const StateEvent& a, const StateEvent& b) { return *a.event_ == *b.event_; }

private:
    static const std::shared_ptr<const json>& empty() {
        static const auto none = std::make_shared<const json>();
        return none;
    }
    std::shared_ptr<const json> event_;
};

struct RoomData {
    static constexpr std::size_t kRecentEvents = 100;

    std::string room_id;
    RoomState membership = RoomState::Joined;
    // type -> state key -> event; looked up by views without making strings
    std::map<std::string, std::map<std::string, StateEvent, std::less<>>, std::less<>> state;
    std::vector<json> invite_state;  // stripped state of an invite
    RoomSummary summary;
    std::map<std::string, json> account_data;  // type -> content
    std::uint64_t server_notification_count = 0;
    std::uint64_t server_highlight_count = 0;
    RecentEvents recent;        // newest timeline events, oldest first
    bool recent_gappy = false;  // events are missing before `recent`
    // The newest event that could be the room's latest event once it left `recent` (a flood of
    // reactions or edits pushes every message out of the window): the room keeps its preview
    // and its place in the list.
    RecentEvents::Ptr latest_kept;
    std::optional<std::string> prev_batch;
    std::optional<std::string> own_read_receipt;
    std::optional<std::string> own_private_receipt;
    std::vector<std::string> typing;

    const json* state_event(std::string_view type, std::string_view state_key = "") const;
    const json* state_content(std::string_view type, std::string_view state_key = "") const;

    // The stored record holds everything but the state (rows of its own) and the recent events
    // (the newest of the room's event-cache chain: the row keeps their count, see `store_row`).
    json to_record() const;
    store::RoomRow store_row() const { return {to_record(), recent.window_size()}; }
    // Takes the loaded values: a restore builds every room, and copying them would double its peak.
    static RoomData from_record(const std::string& room_id, json record, std::vector<json> state,
                                RecentEvents recent = {});
};

// What one sync response did to one room; `state_rows` feed the store transaction.
struct RoomDelta {
    bool changed = false;
    bool membership_changed = false;
    std::vector<store::StateEventRow> state_rows;
    // The section's timeline events of an acceptable shape, in order (held ones too), shared
    // with `recent` where they were added.
    std::vector<RecentEvents::Ptr> accepted_timeline;
    std::size_t dropped = 0;  // malformed events left out
};

// Whether an event can be the room's latest event (the room list's preview and recency): a
// message, a sticker, a poll, a call, or a state change that is news; no reaction, edit, vote,
// redaction, profile-only change, own membership or event of an ignored sender.
bool latest_candidate(const json& ev, const std::string& own, const std::set<std::string>& ignored);

// Checks the shape of an event from the network: an object with a string "type", a valid sender,
// an event id (stripped state has none), a string state key for state, at most 65,536 bytes.
bool event_acceptable(const json& event, bool stripped = false);

// Ids of a section's timeline events that the room's event-cache chain already holds, looked up
// in the store when the room does not hold its whole recent window.
using StoredEventIds = std::set<std::string, std::less<>>;

// A room section's timeline events moved out of it (what is left in their places is null), so
// that the room, the event cache and the store share them without copying each event.
using TakenEvents = std::vector<RecentEvents::Ptr>;
TakenEvents take_timeline_events(json& section);

// Applies the parts of a sync response for one room section ("join", "invite", "leave", "knock").
// Timeline events held in the recent window or named in `stored` are repeats and are skipped.
// `timeline`: the section's timeline events when they were taken out of it; else they are copied.
RoomDelta apply_joined_room(RoomData& room, const json& joined, const std::string& own_user_id,
                            const StoredEventIds* stored = nullptr, const TakenEvents* timeline = nullptr);
RoomDelta apply_invited_room(RoomData& room, const json& invited, const std::string& own_user_id,
                             const StoredEventIds* stored = nullptr, const TakenEvents* timeline = nullptr);
RoomDelta apply_left_room(RoomData& room, const json& left, const std::string& own_user_id,
                          const StoredEventIds* stored = nullptr, const TakenEvents* timeline = nullptr);
RoomDelta apply_knocked_room(RoomData& room, const json& knocked, const std::string& own_user_id,
                             const StoredEventIds* stored = nullptr, const TakenEvents* timeline = nullptr);

// Push actions of a room's unread events, kept from one snapshot to the next: an event's actions
// depend only on it, the rules and the room facts in `key`, so a sync evaluates only new events.
// The memo holds the events it keyed (an address is never reused while it is in the memo).
struct PushActionMemo {
    struct Key {
        std::uint64_t rules_version = 0;
        std::string user_id;
        std::string display_name;
        std::uint64_t joined_member_count = 0;
        bool operator==(const Key&) const = default;
    };
    std::optional<Key> key;
    std::unordered_map<const json*, std::pair<std::shared_ptr<const json>, PushActions>> actions;
};

// How many of the newest events of a restored room's window (given newest first) the snapshot
// reads: down to the newest read position (own receipt or own event), from which unread events
// count, and down to the newest latest-event candidate. None while those are not both among them.
// `record` is the room's stored record.
std::optional<std::size_t> recent_window_reach(const json& record, std::span<const json> newest_first,
                                               const std::string& own_user_id,
                                               const std::set<std::string>& ignored_users);

// The snapshot the application sees. With a memo, push actions already known are reused.
RoomInfo compute_room_info(const RoomData& room, const AccountContext& account, PushActionMemo* memo = nullptr);

// m.direct content (user -> [room ids]) turned around: room -> users.
std::map<std::string, std::vector<std::string>> invert_direct(const json& direct_content);

}  // namespace mx
