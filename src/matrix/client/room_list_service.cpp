#include "matrix/client/room_list_service.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "matrix/client/client.h"

namespace mx {

namespace {

std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Notes whether the filter read any other room (set false before each verdict).
class ClientLookup final : public RoomLookup {
public:
    explicit ClientLookup(const Client& c) : client_(c) {}
    mutable bool consulted = false;
    std::shared_ptr<const RoomInfo> info(const std::string& room_id) const override {
        consulted = true;
        auto id = RoomId::parse(room_id);
        if (!id) return nullptr;
        auto room = client_.get_room(*id);
        return room ? room->info() : nullptr;
    }

private:
    const Client& client_;
};

// Whether a room is one of the few touched ones; asked for every room of both pages, so a small
// open-addressed table rather than a search.
class RoomSet {
public:
    explicit RoomSet(const std::vector<const Room*>& rooms)
        : slots_(std::bit_ceil(rooms.size() * 4 + 4), nullptr), mask_(slots_.size() - 1) {
        for (const Room* r : rooms) {
            std::size_t i = slot(r);
            while (slots_[i] && slots_[i] != r) i = (i + 1) & mask_;
            slots_[i] = r;
        }
    }
    bool contains(const Room* r) const {
        for (std::size_t i = slot(r); slots_[i]; i = (i + 1) & mask_)
            if (slots_[i] == r) return true;
        return false;
    }

private:
    std::size_t slot(const Room* r) const {
        return static_cast<std::size_t>(((reinterpret_cast<std::uintptr_t>(r) >> 4) * 0x9E3779B97F4A7C15ull) >> 32) &
               mask_;
    }
    std::vector<const Room*> slots_;
    std::size_t mask_;
};

// The list order, with the lower-cased names made by the caller.
bool ordered_before(const RoomInfo& a, const std::string& name_a, const RoomInfo& b, const std::string& name_b) {
    if (a.recency_stamp != b.recency_stamp) return a.recency_stamp > b.recency_stamp;
    if (name_a != name_b) return name_a < name_b;
    return a.room_id < b.room_id;
}

// `raw` lower-cased as lower_ascii does, compared with a name lower-cased already.
int compare_lowered(std::string_view raw, std::string_view lowered) {
    const std::size_t n = std::min(raw.size(), lowered.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(raw[i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        const auto d = static_cast<unsigned char>(lowered[i]);
        if (c != d) return c < d ? -1 : 1;
    }
    return raw.size() < lowered.size() ? -1 : raw.size() > lowered.size() ? 1 : 0;
}

// Whether a published item comes before a room of this snapshot and sort name (the list order,
// without making the item's sort name).
bool item_before(const RoomListItem& item, const RoomInfo& info, const std::string& name) {
    const RoomInfo& a = *item.info;
    if (a.recency_stamp != info.recency_stamp) return a.recency_stamp > info.recency_stamp;
    if (const int c = compare_lowered(a.display_name.text, name); c != 0) return c < 0;
    return a.room_id < info.room_id;
}

// Which (old index, new index) pairs of rooms in both lists stay where they are: the longest run
// whose new positions increase (the pairs come in old order).
std::vector<char> longest_rising(const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
    std::vector<std::size_t> tails, tail_idx, prev(pairs.size(), SIZE_MAX);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const std::size_t target = pairs[k].second;
        auto pos = static_cast<std::size_t>(std::lower_bound(tails.begin(), tails.end(), target) - tails.begin());
        if (pos == tails.size()) {
            tails.push_back(target);
            tail_idx.push_back(k);
        } else {
            tails[pos] = target;
            tail_idx[pos] = k;
        }
        prev[k] = pos > 0 ? tail_idx[pos - 1] : SIZE_MAX;
    }
    std::vector<char> stays(pairs.size(), 0);
    if (!tail_idx.empty())
        for (std::size_t k = tail_idx.back(); k != SIZE_MAX; k = prev[k]) stays[k] = 1;
    return stays;
}

}  // namespace

bool room_list_order(const RoomInfo& a, const RoomInfo& b) {
    return ordered_before(a, lower_ascii(a.display_name.text), b, lower_ascii(b.display_name.text));
}

std::vector<VectorDiff<RoomListItem>> room_list_diff(const std::vector<RoomListItem>& from,
                                                     const std::vector<RoomListItem>& to) {
    std::vector<VectorDiff<RoomListItem>> out;
    // Entries equal at both ends stay and never show in the changes (the longest increasing run
    // below always keeps them), so only the middle is matched.
    std::size_t head = 0;
    while (head < from.size() && head < to.size() && from[head] == to[head]) ++head;
    std::size_t tail = 0;
    while (tail < from.size() - head && tail < to.size() - head &&
           from[from.size() - 1 - tail] == to[to.size() - 1 - tail])
        ++tail;
    const std::size_t from_end = from.size() - tail, to_end = to.size() - tail;

    // Rooms are matched by id. The same room object is found by its address; a room object
    // replaced under the same id (forgotten and joined again) only among the new list's rooms
    // the old list does not hold.
    std::unordered_map<const Room*, std::size_t> target_index;
    target_index.reserve(to_end - head);
    for (std::size_t j = head; j < to_end; ++j) target_index.emplace(to[j].room.get(), j);
    std::unordered_set<const Room*> in_from;
    in_from.reserve(from_end - head);
    for (std::size_t i = head; i < from_end; ++i) in_from.insert(from[i].room.get());
    std::unordered_map<std::string_view, std::size_t> replaced_index;
    for (std::size_t j = head; j < to_end; ++j)
        if (!in_from.count(to[j].room.get())) replaced_index.emplace(to[j].room->room_id(), j);
    auto target_of = [&](const RoomListItem& item) -> std::optional<std::size_t> {
        if (auto it = target_index.find(item.room.get()); it != target_index.end()) return it->second;
        if (auto it = replaced_index.find(item.room->room_id()); it != replaced_index.end()) return it->second;
        return std::nullopt;
    };

    // Rooms present in both lists, in old order, with their new positions; the longest
    // increasing run of new positions can stay where it is.
    std::vector<std::size_t> old_pos, new_pos;
    for (std::size_t i = head; i < from_end; ++i) {
        auto j = target_of(from[i]);
        if (!j) continue;
        old_pos.push_back(i);
        new_pos.push_back(*j);
    }
    std::vector<std::size_t> tails, tail_idx, prev(new_pos.size(), SIZE_MAX);
    for (std::size_t k = 0; k < new_pos.size(); ++k) {
        auto pos = std::lower_bound(tails.begin(), tails.end(), new_pos[k]) - tails.begin();
        if (static_cast<std::size_t>(pos) == tails.size()) {
            tails.push_back(new_pos[k]);
            tail_idx.push_back(k);
        } else {
            tails[pos] = new_pos[k];
            tail_idx[pos] = k;
        }
        prev[k] = pos > 0 ? tail_idx[pos - 1] : SIZE_MAX;
    }
    std::vector<bool> stays_old(from.size(), false), stays_new(to.size(), false);
    std::vector<std::size_t> kept_target(from.size(), SIZE_MAX);
    if (!tail_idx.empty())
        for (std::size_t k = tail_idx.back(); k != SIZE_MAX; k = prev[k]) {
            stays_old[old_pos[k]] = true;
            stays_new[new_pos[k]] = true;
            kept_target[old_pos[k]] = new_pos[k];
        }

    for (std::size_t i = from_end; i-- > head;)
        if (!stays_old[i]) out.push_back(VectorDiff<RoomListItem>::remove(i));
    for (std::size_t j = head; j < to_end; ++j)
        if (!stays_new[j]) out.push_back(VectorDiff<RoomListItem>::insert(j, to[j]));
    for (std::size_t i = head; i < from_end; ++i) {
        if (!stays_old[i]) continue;
        std::size_t j = kept_target[i];
        if (from[i].info != to[j].info) out.push_back(VectorDiff<RoomListItem>::set(j, to[j]));
    }
    return out;
}

namespace {

// An item of the new list, held in it or pointed to (the controller's sorted rooms, so that a
// sync does not copy the whole page to look at the rooms it touched).
const RoomListItem* item_of(const RoomListItem& item) { return &item; }
const RoomListItem* item_of(const RoomListItem* item) { return item; }

template <class ToList>
std::optional<std::vector<VectorDiff<RoomListItem>>> diff_touched(const std::vector<RoomListItem>& from,
                                                                  const ToList& to_list,
                                                                  const std::vector<const Room*>& touched) {
    struct To {
        const ToList& list;
        std::size_t size() const { return list.size(); }
        const RoomListItem& operator[](std::size_t j) const { return *item_of(list[j]); }
    } to{to_list};
    const RoomSet touched_set(touched);
    auto is_touched = [&](const RoomListItem& item) { return item.room && touched_set.contains(item.room.get()); };
    // Untouched rooms: in both lists the same run in the same order, one list's run a prefix of
    // the other's (the rest left or entered at the page's end). `gap` of a touched room is the
    // number of kept untouched rooms before it.
    struct Touched {
        std::size_t index, gap;
    };
    std::vector<Touched> touched_from, touched_to;
    std::vector<std::size_t> untouched_from, untouched_to;
    untouched_from.reserve(from.size());
    untouched_to.reserve(to.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (is_touched(from[i])) touched_from.push_back({i, untouched_from.size()});
        else untouched_from.push_back(i);
    }
    for (std::size_t j = 0; j < to.size(); ++j) {
        if (is_touched(to[j])) touched_to.push_back({j, untouched_to.size()});
        else untouched_to.push_back(j);
    }
    const std::size_t common = std::min(untouched_from.size(), untouched_to.size());
    for (std::size_t k = 0; k < common; ++k)
        if (!(from[untouched_from[k]] == to[untouched_to[k]])) return std::nullopt;
    for (auto& t : touched_from) t.gap = std::min(t.gap, common);
    for (auto& t : touched_to) t.gap = std::min(t.gap, common);

    std::vector<char> stays_old(from.size(), 0), stays_new(to.size(), 0);
    std::vector<std::size_t> kept_target(from.size(), SIZE_MAX);
    for (std::size_t k = 0; k < common; ++k) {
        stays_old[untouched_from[k]] = 1;
        stays_new[untouched_to[k]] = 1;
        kept_target[untouched_from[k]] = untouched_to[k];
    }
    // A touched room in both lists may stay when it sits between the same kept rooms; among
    // those, the longest run whose new positions increase stays (as room_list_diff does).
    std::vector<std::pair<std::size_t, std::size_t>> candidates;  // (old index, new index)
    for (const auto& f : touched_from)
        for (const auto& t : touched_to)
            if (from[f.index].room->room_id() == to[t.index].room->room_id()) {
                if (f.gap == t.gap) candidates.emplace_back(f.index, t.index);
                break;
            }
    const std::vector<char> stays = longest_rising(candidates);
    for (std::size_t k = 0; k < candidates.size(); ++k)
        if (stays[k]) {
            stays_old[candidates[k].first] = 1;
            stays_new[candidates[k].second] = 1;
            kept_target[candidates[k].first] = candidates[k].second;
        }

    std::vector<VectorDiff<RoomListItem>> out;
    for (std::size_t i = from.size(); i-- > 0;)
        if (!stays_old[i]) out.push_back(VectorDiff<RoomListItem>::remove(i));
    for (std::size_t j = 0; j < to.size(); ++j)
        if (!stays_new[j]) out.push_back(VectorDiff<RoomListItem>::insert(j, to[j]));
    for (const auto& [i, j] : candidates)
        if (stays_old[i] && kept_target[i] == j && from[i].info != to[j].info)
            out.push_back(VectorDiff<RoomListItem>::set(j, to[j]));
    return out;
}

}  // namespace

std::optional<std::vector<VectorDiff<RoomListItem>>> room_list_diff_touched(const std::vector<RoomListItem>& from,
                                                                            const std::vector<RoomListItem>& to,
                                                                            const std::vector<const Room*>& touched) {
    return diff_touched(from, to, touched);
}

// ---------------------------------------------------------------- controller

RoomListController::RoomListController(std::weak_ptr<Client> client, std::size_t page_size,
                                       std::shared_ptr<kivo::Watch<RoomListLoadingState>> loading)
    : client_(std::move(client)), page_size_(std::max<std::size_t>(page_size, 1)), loading_(std::move(loading)) {}

bool RoomListController::KeyedOrder::operator()(const Keyed& a, const Keyed& b) const {
    return ordered_before(*a.item.info, a.name, *b.item.info, b.name);
}

void RoomListController::attach() {
    std::weak_ptr<RoomListController> weak = weak_from_this();
    observer_ = std::make_shared<std::function<void(const std::vector<std::string>&)>>(
        [weak](const std::vector<std::string>& changed) {
            if (auto self = weak.lock()) self->refresh_rooms(changed);
        });
    if (auto c = client_.lock()) c->add_rooms_observer(observer_);
}

void RoomListController::set_filter(RoomFilter filter) {
    MX_ASSERT_CLIENT_THREAD();
    filter_ = std::move(filter);
    refresh(true);
}

void RoomListController::add_one_page() {
    MX_ASSERT_CLIENT_THREAD();
    ++pages_;
    refresh();
}

void RoomListController::reset_to_one_page() {
    MX_ASSERT_CLIENT_THREAD();
    pages_ = 1;
    refresh();
}

void RoomListController::evaluate(const std::shared_ptr<Room>& room, const RoomLookup& lookup, bool& consulted) {
    const std::string& id = room->room_id();
    evaluated_.insert(id);
    auto info = room->info();
    consulted = false;
    const bool passes = !filter_ || filter_(*info, lookup);
    if (consulted) consulting_.insert(id);
    else consulting_.erase(id);
    if (!passes) return;
    std::string name = lower_ascii(info->display_name.text);
    auto [it, fresh] = sorted_.insert(Keyed{RoomListItem{room, std::move(info)}, std::move(name)});
    listed_[id] = it;
}

void RoomListController::refresh(bool as_reset) {
    auto client = client_.lock();
    if (!client) return;
    ClientLookup lookup(*client);
    sorted_.clear();
    listed_.clear();
    evaluated_.clear();
    consulting_.clear();
    for (auto& room : client->rooms()) evaluate(room, lookup, lookup.consulted);
    sorted_valid_ = true;
    publish(as_reset);
}

void RoomListController::refresh_rooms(const std::vector<std::string>& changed) {
    auto client = client_.lock();
    if (!client) return;
    // A verdict that read other rooms may change with any of them.
    if (!sorted_valid_ || !consulting_.empty()) return refresh();
    ClientLookup lookup(*client);
    const std::size_t listed_before = sorted_.size();
    std::vector<const Room*> touched;
    touched.reserve(changed.size() * 2);
    std::vector<Keyed> was;
    for (const auto& id : changed) {
        if (auto it = listed_.find(id); it != listed_.end()) {
            touched.push_back(it->second->item.room.get());
            was.push_back(std::move(sorted_.extract(it->second).value()));
            listed_.erase(it);
        }
        evaluated_.erase(id);
        auto room_id = RoomId::parse(id);
        if (auto room = room_id ? client->get_room(*room_id) : nullptr) {
            touched.push_back(room.get());
            evaluate(room, lookup, lookup.consulted);
        }
    }
    // A room added without a change of its own (a join before sync brings it) is only seen by a
    // look at every room.
    if (evaluated_.size() != client->room_count() || !consulting_.empty()) return refresh();
    std::sort(touched.begin(), touched.end());
    // A few rooms are placed by binary search; many (a first sync) cost less in one walk.
    if (changed.size() <= kFewRooms) {
        std::vector<Sorted::const_iterator> now;
        now.reserve(changed.size());
        for (const auto& id : changed)
            if (auto it = listed_.find(id); it != listed_.end()) now.push_back(it->second);
        if (publish_moves(listed_before, was, now, touched)) return;
    }
    publish(false, &touched);
}

bool RoomListController::publish_moves(std::size_t listed_before, const std::vector<Keyed>& was,
                                       std::vector<Sorted::const_iterator> now,
                                       const std::vector<const Room*>& touched) {
    // The published page is the first rooms of the list as it was, so the untouched rooms in it
    // are the first untouched rooms of the list now, in the same order. Everything below works
    // out what diff_touched finds by walking both pages, from the touched rooms' places alone.
    const std::vector<RoomListItem>& from = entries_.items();
    const std::size_t limit = page_size_ * pages_;
    const std::size_t old_size = from.size();
    if (old_size != std::min(listed_before, limit)) return false;
    const std::size_t new_size = std::min(sorted_.size(), limit);
    auto place_in_page = [&from](const RoomInfo& info, const std::string& name) {
        return static_cast<std::size_t>(
            std::partition_point(from.begin(), from.end(),
                                 [&](const RoomListItem& item) { return item_before(item, info, name); }) -
            from.begin());
    };

    // Where the touched rooms were: old indices in the page (those past its end are not needed).
    std::vector<std::size_t> was_at;
    for (const auto& k : was) {
        const std::size_t i = place_in_page(*k.item.info, k.name);
        if (i < old_size && from[i].room == k.item.room) was_at.push_back(i);
        else if (i < old_size || old_size == listed_before) return false;  // it should be in the page
    }
    std::sort(was_at.begin(), was_at.end());
    if (std::adjacent_find(was_at.begin(), was_at.end()) != was_at.end()) return false;
    const std::size_t kept_in_page = old_size - was_at.size();  // untouched rooms in the old page
    auto touched_before = [&was_at](std::size_t i) {
        return static_cast<std::size_t>(std::lower_bound(was_at.begin(), was_at.end(), i) - was_at.begin());
    };

    // Untouched rooms past the old page that may move up into the new one, in order.
    std::vector<const RoomListItem*> fillers;
    const RoomSet touched_set(touched);
    if (new_size > kept_in_page && old_size < listed_before) {
        const std::size_t wanted = new_size - kept_in_page;
        auto it = sorted_.upper_bound(Keyed{from.back(), lower_ascii(from.back().info->display_name.text)});
        for (; it != sorted_.end() && fillers.size() < wanted; ++it)
            if (!touched_set.contains(it->item.room.get())) fillers.push_back(&it->item);
    }

    // The touched rooms as they are now, in list order, with the untouched rooms before each.
    std::sort(now.begin(), now.end(), [](const auto& a, const auto& b) { return KeyedOrder{}(*a, *b); });
    now.erase(std::unique(now.begin(), now.end()), now.end());
    struct Placed {
        std::size_t index, kept;
        const RoomListItem* item;
    };
    std::vector<Placed> placed;  // those in the new page
    auto fillers_before = [&fillers](const RoomInfo& info, const std::string& name) {
        auto before = [&](const RoomListItem* f) { return item_before(*f, info, name); };
        return static_cast<std::size_t>(std::partition_point(fillers.begin(), fillers.end(), before) - fillers.begin());
    };
    for (std::size_t n = 0; n < now.size(); ++n) {
        const Keyed& k = *now[n];
        const std::size_t p = place_in_page(*k.item.info, k.name);
        std::size_t kept = p - touched_before(p);
        if (p == old_size) kept = kept_in_page + fillers_before(*k.item.info, k.name);
        if (kept + n >= new_size) break;
        placed.push_back({kept + n, kept, &k.item});
    }
    const std::size_t kept_now = new_size - placed.size();  // untouched rooms in the new page
    if (kept_now > kept_in_page + fillers.size()) return false;
    const std::size_t common = std::min(kept_in_page, kept_now);

    // Touched rooms in both pages between the same untouched rooms may stay (as in diff_touched).
    std::unordered_map<std::string_view, std::size_t> placed_by_id;
    placed_by_id.reserve(placed.size());
    for (std::size_t t = 0; t < placed.size(); ++t) placed_by_id.emplace(placed[t].item->room->room_id(), t);
    std::vector<std::pair<std::size_t, std::size_t>> candidates;
    std::vector<std::size_t> candidate_of_placed(placed.size(), SIZE_MAX);
    for (const std::size_t i : was_at) {
        auto t = placed_by_id.find(from[i].room->room_id());
        if (t == placed_by_id.end()) continue;
        if (std::min(i - touched_before(i), common) != std::min(placed[t->second].kept, common)) continue;
        candidate_of_placed[t->second] = candidates.size();
        candidates.emplace_back(i, placed[t->second].index);
    }
    const std::vector<char> stays = longest_rising(candidates);

    // Removed: touched rooms that do not stay, and untouched rooms pushed past the page's end.
    std::vector<std::size_t> removed;
    for (std::size_t c = 0, w = 0; w < was_at.size(); ++w) {
        if (c < candidates.size() && candidates[c].first == was_at[w]) {
            if (!stays[c++]) removed.push_back(was_at[w]);
        } else {
            removed.push_back(was_at[w]);
        }
    }
    for (std::size_t i = old_size, pushed_out = kept_in_page - common; pushed_out > 0 && i-- > 0;)
        if (!std::binary_search(was_at.begin(), was_at.end(), i)) {
            removed.push_back(i);
            --pushed_out;
        }
    std::sort(removed.begin(), removed.end(), std::greater<>());

    // Inserted: touched rooms that do not stay, and untouched rooms moved up into the page.
    std::vector<std::pair<std::size_t, const RoomListItem*>> inserted;
    for (std::size_t t = 0; t < placed.size(); ++t)
        if (candidate_of_placed[t] == SIZE_MAX || !stays[candidate_of_placed[t]])
            inserted.emplace_back(placed[t].index, placed[t].item);
    for (std::size_t k = common, t = 0; k < kept_now; ++k) {
        while (t < placed.size() && placed[t].kept <= k) ++t;
        inserted.emplace_back(k + t, fillers[k - kept_in_page]);
    }
    std::sort(inserted.begin(), inserted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (old_size - removed.size() + inserted.size() != new_size) return false;

    DiffBatch<RoomListItem> batch;
    batch.reserve(removed.size() + inserted.size() + candidates.size());
    for (const std::size_t i : removed) batch.push_back(VectorDiff<RoomListItem>::remove(i));
    for (const auto& [j, item] : inserted) batch.push_back(VectorDiff<RoomListItem>::insert(j, *item));
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const auto& [i, j] = candidates[c];
        const auto t = placed_by_id.find(from[i].room->room_id())->second;
        if (stays[c] && from[i].info != placed[t].item->info)
            batch.push_back(VectorDiff<RoomListItem>::set(j, *placed[t].item));
    }
    if (batch.empty()) return true;
    auto tx = entries_.transaction();
    return tx.splice(std::move(batch));
}

void RoomListController::publish(bool as_reset, const std::vector<const Room*>* touched) {
    // The page is looked at through pointers: copying its items touched every room's counts, which
    // cost more than the diff of a sync that changed a few rooms.
    std::vector<const RoomListItem*> page;
    const std::size_t limit = page_size_ * pages_;
    page.reserve(std::min(sorted_.size(), limit));
    for (const auto& k : sorted_) {
        if (page.size() == limit) break;
        page.push_back(&k.item);
    }
    auto copied = [&page] {
        std::vector<RoomListItem> next;
        next.reserve(page.size());
        for (const auto* item : page) next.push_back(*item);
        return next;
    };

    auto tx = entries_.transaction();
    if (as_reset) {
        tx.reset(copied());
    } else {
        // Only the touched rooms are matched when they are all that changed: a sync costs what it
        // changed, not the page.
        std::optional<std::vector<VectorDiff<RoomListItem>>> diffs;
        if (touched) diffs = diff_touched(entries_.items(), page, *touched);
        if (!diffs) diffs = room_list_diff(entries_.items(), copied());
        if (tx.splice(std::move(*diffs))) return tx.commit();
        for (auto& d : *diffs) {
            switch (d.op) {
                case VectorDiff<RoomListItem>::Op::Remove: tx.remove(d.index); break;
                case VectorDiff<RoomListItem>::Op::Insert: tx.insert(d.index, std::move(d.values.front())); break;
                case VectorDiff<RoomListItem>::Op::Set: tx.set(d.index, std::move(d.values.front())); break;
                default: break;
            }
        }
    }
    tx.commit();
}

// ---------------------------------------------------------------- list and service

RoomList::RoomList(std::weak_ptr<Client> client)
    : client_(std::move(client)), loading_(std::make_shared<kivo::Watch<RoomListLoadingState>>()) {
    std::weak_ptr<kivo::Watch<RoomListLoadingState>> loading = loading_;
    std::weak_ptr<Client> weak_client = client_;
    observer_ = std::make_shared<std::function<void(const std::vector<std::string>&)>>(
        [loading, weak_client](const std::vector<std::string>&) {
            auto l = loading.lock();
            auto c = weak_client.lock();
            if (l && c) l->set_if_changed(RoomListLoadingState{true, c->room_count()});
        });
    if (auto c = client_.lock()) c->add_rooms_observer(observer_);
}

RoomListEntries RoomList::entries_with_dynamic_adapters(std::size_t page_size) {
    MX_ASSERT_CLIENT_THREAD();
    auto controller = std::make_shared<RoomListController>(client_, page_size, loading_);
    controller->attach();
    controller->refresh();
    return RoomListEntries{controller->subscribe(), controller};
}

void RoomList::mark_loaded_if_cached() {
    auto c = client_.lock();
    if (!c || !c->cached_state_loaded()) return;
    loading_->set_if_changed(RoomListLoadingState{true, c->room_count()});
}

RoomListService::RoomListService(std::weak_ptr<Client> client) : all_rooms_(std::make_shared<RoomList>(client)) {}

std::shared_ptr<RoomList> RoomListService::room_list(std::string_view name) const {
    MX_ASSERT_CLIENT_THREAD();
    return name == "all_rooms" ? all_rooms_ : nullptr;
}

void RoomListService::on_cache_loaded() { all_rooms_->mark_loaded_if_cached(); }

}  // namespace mx
