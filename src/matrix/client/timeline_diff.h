#pragma once
// Turns a timeline's list into a new one through a transaction, item by item: unchanged items
// stay, changed ones are a Set at their place, moved ones a Remove and an Insert. Items are
// matched by unique_id, so an item keeps its id across all of these.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "matrix/client/timeline_item.h"
#include "matrix/core/observable_vector.h"

namespace mx {

// `next` must not hold one unique_id twice.
inline void transform_list(ObservableVector<TimelineItemPtr>::Transaction& tx,
                           const std::vector<TimelineItemPtr>& next) {
    const std::vector<TimelineItemPtr>& old = tx.items();
    if (next.empty()) {
        if (!old.empty()) tx.clear();
        return;
    }
    if (old.empty()) {
        tx.append(next);
        return;
    }
    std::unordered_map<std::string_view, std::size_t> new_index;
    new_index.reserve(next.size());
    for (std::size_t j = 0; j < next.size(); ++j) new_index.emplace(next[j]->unique_id, j);

    // Old items that survive, as their new positions in old order; the longest increasing run
    // of those stays in place, every other old item is removed (and re-inserted if it survives).
    std::vector<std::size_t> seq_old;  // old index
    std::vector<std::size_t> seq_new;  // new index
    for (std::size_t i = 0; i < old.size(); ++i)
        if (auto it = new_index.find(old[i]->unique_id); it != new_index.end()) {
            seq_old.push_back(i);
            seq_new.push_back(it->second);
        }
    std::vector<std::size_t> tails, tail_at, parent(seq_new.size(), SIZE_MAX);
    for (std::size_t k = 0; k < seq_new.size(); ++k) {
        auto pos = std::lower_bound(tails.begin(), tails.end(), seq_new[k]) - tails.begin();
        if (pos > 0) parent[k] = tail_at[static_cast<std::size_t>(pos) - 1];
        if (static_cast<std::size_t>(pos) == tails.size()) {
            tails.push_back(seq_new[k]);
            tail_at.push_back(k);
        } else {
            tails[static_cast<std::size_t>(pos)] = seq_new[k];
            tail_at[static_cast<std::size_t>(pos)] = k;
        }
    }
    std::vector<bool> keep_old(old.size(), false);
    std::vector<bool> kept_new(next.size(), false);
    for (std::size_t k = tail_at.empty() ? SIZE_MAX : tail_at.back(); k != SIZE_MAX; k = parent[k]) {
        keep_old[seq_old[k]] = true;
        kept_new[seq_new[k]] = true;
    }
    for (std::size_t i = old.size(); i-- > 0;)
        if (!keep_old[i]) tx.remove(i);
    bool fits = true;
    for (std::size_t j = 0; j < next.size() && fits; ++j) {
        if (kept_new[j]) {
            if (j >= tx.items().size()) fits = false;
            else if (tx.items()[j] != next[j]) fits = tx.set(j, next[j]);
        } else {
            fits = tx.insert(j, next[j]);
        }
    }
    // Should the changes not add up to the new list, subscribers get it whole instead.
    if (!fits || tx.items() != next) tx.reset(next);
}

}  // namespace mx
