#pragma once
// The one edit the views apply to a displayed list: the whole list, or the positions [start, end)
// replaced by new entries. The library's list changes are mapped to these by the one task that owns the
// list, which tracks the length the receiver has.
#include <cstddef>
#include <utility>
#include <variant>
#include <vector>

#include "matrix/core/observable_vector.h"

namespace kivo::content {

template <class T>
struct ListSplice {
    struct Reset {
        std::vector<T> entries;
        friend bool operator==(const Reset&, const Reset&) = default;
    };
    struct Splice {
        std::vector<T> entries;
        std::size_t start = 0;
        std::size_t end = 0;
        friend bool operator==(const Splice&, const Splice&) = default;
    };
    std::variant<Reset, Splice> edit;
    friend bool operator==(const ListSplice&, const ListSplice&) = default;
};

// Maps one library change; `map` turns a library value into an entry. `tracked_length` is the length of
// the receiver's list and is updated.
template <class T, class U, class Map>
ListSplice<T> map_list_diff(std::size_t& tracked_length, const mx::VectorDiff<U>& change, Map&& map) {
    using Op = typename mx::VectorDiff<U>::Op;
    using S = ListSplice<T>;
    auto mapped = [&] {
        std::vector<T> out;
        out.reserve(change.values.size());
        for (const auto& v : change.values) out.push_back(map(v));
        return out;
    };
    const std::size_t L = tracked_length;
    switch (change.op) {
        case Op::Append: {
            auto entries = mapped();
            tracked_length = L + entries.size();
            return {typename S::Splice{std::move(entries), L, L}};
        }
        case Op::Clear: tracked_length = 0; return {typename S::Reset{}};
        case Op::PushFront: tracked_length = L + 1; return {typename S::Splice{mapped(), 0, 0}};
        case Op::PushBack: tracked_length = L + 1; return {typename S::Splice{mapped(), L, L}};
        case Op::PopFront: tracked_length = L == 0 ? 0 : L - 1; return {typename S::Splice{{}, 0, 1}};
        case Op::PopBack: tracked_length = L == 0 ? 0 : L - 1; return {typename S::Splice{{}, L == 0 ? 0 : L - 1, L}};
        case Op::Insert: tracked_length = L + 1; return {typename S::Splice{mapped(), change.index, change.index}};
        case Op::Set: return {typename S::Splice{mapped(), change.index, change.index + 1}};
        case Op::Remove:
            tracked_length = L == 0 ? 0 : L - 1;
            return {typename S::Splice{{}, change.index, change.index + 1}};
        case Op::Truncate: tracked_length = change.index; return {typename S::Splice{{}, change.index, L}};
        case Op::Reset: {
            auto entries = mapped();
            tracked_length = entries.size();
            return {typename S::Reset{std::move(entries)}};
        }
    }
    return {typename S::Reset{}};
}

// Whether every edit of a batch fits the length the list will have when it comes, checked before
// anything is applied: a batch is applied whole or not at all.
template <class T>
[[nodiscard]] bool batch_fits(const std::vector<ListSplice<T>>& batch, std::size_t size) {
    for (const auto& edit : batch) {
        if (const auto* reset = std::get_if<typename ListSplice<T>::Reset>(&edit.edit)) {
            size = reset->entries.size();
            continue;
        }
        const auto& s = std::get<typename ListSplice<T>::Splice>(edit.edit);
        if (s.start > s.end || s.end > size) return false;
        size = size - (s.end - s.start) + s.entries.size();
    }
    return true;
}

// Applies one edit. An edit whose range does not fit the list (start <= end <= size fails) is refused
// and the list is left as it was: the two sides have lost step and the caller asks for a whole list.
template <class T>
[[nodiscard]] bool apply_list_splice(const ListSplice<T>& splice, std::vector<T>& list) {
    if (const auto* reset = std::get_if<typename ListSplice<T>::Reset>(&splice.edit)) {
        list = reset->entries;
        return true;
    }
    const auto& s = std::get<typename ListSplice<T>::Splice>(splice.edit);
    if (s.start > s.end || s.end > list.size()) return false;
    const auto first = list.begin() + static_cast<std::ptrdiff_t>(s.start);
    const auto kept = list.erase(first, list.begin() + static_cast<std::ptrdiff_t>(s.end));
    list.insert(kept, s.entries.begin(), s.entries.end());
    return true;
}

// Applies a batch in order. On the first edit that does not fit, the rest of the batch is ignored and
// false is returned so that the producer can be asked to resend the whole list.
template <class T>
[[nodiscard]] bool apply_list_splices(const std::vector<ListSplice<T>>& batch, std::vector<T>& list) {
    for (const auto& splice : batch) {
        if (!apply_list_splice(splice, list)) return false;
    }
    return true;
}

}  // namespace kivo::content
