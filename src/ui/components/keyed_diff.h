#pragma once
// Turns a list model's rows into a new list by key: removals, moves, inserts and changes, so views keep
// their delegates, scroll position and selection. The model forwards each step to its begin/end calls
// (in its own row order) through a sink:
//   begin_remove(first, last) / end_remove()      rows [first, last] go
//   begin_move(from, to) / end_move()             the row at `from` ends at index `to`
//   begin_insert(first, last) / end_insert()      new rows at [first, last]
//   update(i, T&& now)                            row i has the key of `now`; the sink compares,
//                                                 stores it and says what changed
//   begin_reset() / end_reset()                   too many moves: the whole list at once
// Indexes are positions in `rows` at the moment of the call.
#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kivo::ui {

template <class T, class KeyOf, class Sink>
void keyed_diff(std::vector<T>& rows, std::vector<T> target, KeyOf key_of, Sink& sink, std::size_t max_moves) {
    using Keys = std::unordered_set<std::string_view>;
    // 1. Rows whose key is gone, removed from the bottom up in runs.
    Keys wanted;
    wanted.reserve(target.size());
    for (const auto& r : target) wanted.insert(key_of(r));
    for (std::size_t end = rows.size(); end > 0;) {
        if (wanted.contains(key_of(rows[end - 1]))) {
            --end;
            continue;
        }
        std::size_t start = end - 1;
        while (start > 0 && !wanted.contains(key_of(rows[start - 1]))) --start;
        sink.begin_remove(start, end - 1);
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(start), rows.begin() + static_cast<std::ptrdiff_t>(end));
        sink.end_remove();
        end = start;
    }
    // Where each kept row goes, worked out before anything moves (the keys are views into the rows);
    // new target rows are marked.
    constexpr std::size_t kNew = static_cast<std::size_t>(-1);
    std::vector<std::size_t> dest(rows.size(), kNew);
    std::vector<char> is_new(target.size(), 1);
    {
        std::unordered_map<std::string_view, std::size_t> at;
        at.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) at.emplace(key_of(rows[i]), i);
        for (std::size_t i = 0; i < target.size(); ++i) {
            const auto found = at.find(key_of(target[i]));
            if (found == at.end() || dest[found->second] != kNew) continue;  // new, or a repeated key
            dest[found->second] = i;
            is_new[i] = 0;
        }
    }
    // The rows that stay in order (a longest increasing run of destinations) never move; every other
    // kept row moves once, straight to its place.
    std::vector<char> settled(rows.size(), 0);
    {
        std::vector<std::size_t> tails;  // row index ending the best run of each length
        std::vector<std::size_t> before(rows.size(), kNew);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto pos = std::lower_bound(tails.begin(), tails.end(), dest[i],
                                              [&](std::size_t row, std::size_t d) { return dest[row] < d; });
            if (pos != tails.begin()) before[i] = *(pos - 1);
            if (pos == tails.end()) tails.push_back(i);
            else *pos = i;
        }
        for (std::size_t i = tails.empty() ? kNew : tails.back(); i != kNew; i = before[i]) settled[i] = 1;
    }
    const auto move = [&](std::size_t from, std::size_t to) {
        sink.begin_move(from, to);
        const auto b = rows.begin();
        const auto f = static_cast<std::ptrdiff_t>(from);
        const auto t = static_cast<std::ptrdiff_t>(to);
        if (to < from) {
            std::rotate(b + t, b + f, b + f + 1);
            std::rotate(dest.begin() + t, dest.begin() + f, dest.begin() + f + 1);
            std::rotate(settled.begin() + t, settled.begin() + f, settled.begin() + f + 1);
        } else {
            std::rotate(b + f, b + f + 1, b + t + 1);
            std::rotate(dest.begin() + f, dest.begin() + f + 1, dest.begin() + t + 1);
            std::rotate(settled.begin() + f, settled.begin() + f + 1, settled.begin() + t + 1);
        }
        sink.end_move();
    };
    // 2. Top to bottom: keep, move, or insert each run of new rows at once.
    std::size_t moves = 0;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (is_new[i] != 0) {
            std::size_t last = i;
            while (last + 1 < target.size() && is_new[last + 1] != 0) ++last;
            sink.begin_insert(i, last);
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(i),
                        std::make_move_iterator(target.begin() + static_cast<std::ptrdiff_t>(i)),
                        std::make_move_iterator(target.begin() + static_cast<std::ptrdiff_t>(last) + 1));
            dest.insert(dest.begin() + static_cast<std::ptrdiff_t>(i), last - i + 1, kNew);
            settled.insert(settled.begin() + static_cast<std::ptrdiff_t>(i), last - i + 1, 1);
            sink.end_insert();
            i = last;
            continue;
        }
        while (dest[i] != i) {
            if (settled[i] == 0) {
                // This row goes further down: before the first row that belongs below it. Where that
                // is the next row, it is in place already and only the rows meant above it move.
                std::size_t to = i + 1;
                while (to < rows.size() && (dest[to] == kNew || dest[to] < dest[i])) ++to;
                settled[i] = 1;
                if (to - 1 == i) continue;
                if (++moves > max_moves) break;
                move(i, to - 1);
                continue;
            }
            if (++moves > max_moves) break;
            // A row that belongs here sits lower down: bring it up.
            std::size_t from = i + 1;
            while (dest[from] != i) ++from;
            settled[from] = 1;
            move(from, i);
        }
        if (dest[i] != i) {
            // Rows [0, i) are final; the rest of `target` has not been touched.
            std::vector<T> whole;
            whole.reserve(target.size());
            std::move(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(i), std::back_inserter(whole));
            std::move(target.begin() + static_cast<std::ptrdiff_t>(i), target.end(), std::back_inserter(whole));
            sink.begin_reset();
            rows = std::move(whole);
            sink.end_reset();
            return;
        }
        sink.update(i, std::move(target[i]));
    }
    // Only a `target` with a repeated key leaves rows over.
    if (rows.size() > target.size()) {
        sink.begin_remove(target.size(), rows.size() - 1);
        rows.resize(target.size());
        sink.end_remove();
    }
}

}  // namespace kivo::ui
