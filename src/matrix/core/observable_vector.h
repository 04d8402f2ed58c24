#pragma once
// The one list primitive of the layer: a vector whose changes reach subscribers as batches of
// diffs. The producer changes it only through a Transaction; each commit is one batch.
#include <cstddef>
#include <utility>
#include <vector>

#include "core/channel.h"

namespace mx {

template <class T>
struct VectorDiff {
    enum class Op { Append, Clear, PushFront, PushBack, PopFront, PopBack, Insert, Set, Remove, Truncate, Reset };
    Op op = Op::Reset;
    std::size_t index = 0;  // Insert, Set, Remove: position; Truncate: new length
    std::vector<T> values;  // Append, Reset: all values; PushFront, PushBack, Insert, Set: exactly one

    static VectorDiff append(std::vector<T> vs) { return {Op::Append, 0, std::move(vs)}; }
    static VectorDiff clear() { return {Op::Clear, 0, {}}; }
    static VectorDiff push_front(T v) { return {Op::PushFront, 0, one(std::move(v))}; }
    static VectorDiff push_back(T v) { return {Op::PushBack, 0, one(std::move(v))}; }
    static VectorDiff pop_front() { return {Op::PopFront, 0, {}}; }
    static VectorDiff pop_back() { return {Op::PopBack, 0, {}}; }
    static VectorDiff insert(std::size_t i, T v) { return {Op::Insert, i, one(std::move(v))}; }
    static VectorDiff set(std::size_t i, T v) { return {Op::Set, i, one(std::move(v))}; }
    static VectorDiff remove(std::size_t i) { return {Op::Remove, i, {}}; }
    static VectorDiff truncate(std::size_t k) { return {Op::Truncate, k, {}}; }
    static VectorDiff reset(std::vector<T> vs) { return {Op::Reset, 0, std::move(vs)}; }

    friend bool operator==(const VectorDiff&, const VectorDiff&) = default;

private:
    static std::vector<T> one(T v) {
        std::vector<T> out;
        out.push_back(std::move(v));
        return out;
    }
};

template <class T>
using DiffBatch = std::vector<VectorDiff<T>>;

template <class T>
struct VectorSubscription {
    std::vector<T> initial;
    kivo::Channel<DiffBatch<T>> batches;
};

// Applies one diff, checking every bound. False (list unchanged) when the diff does not fit.
template <class T>
bool apply_diff(std::vector<T>& list, const VectorDiff<T>& d) {
    using Op = typename VectorDiff<T>::Op;
    const std::size_t n = list.size();
    switch (d.op) {
        case Op::Append:
            if (d.values.empty()) return false;
            list.insert(list.end(), d.values.begin(), d.values.end());
            return true;
        case Op::Clear:
            if (n == 0 || !d.values.empty()) return false;
            list.clear();
            return true;
        case Op::PushFront:
            if (d.values.size() != 1) return false;
            list.insert(list.begin(), d.values.front());
            return true;
        case Op::PushBack:
            if (d.values.size() != 1) return false;
            list.push_back(d.values.front());
            return true;
        case Op::PopFront:
            if (n == 0) return false;
            list.erase(list.begin());
            return true;
        case Op::PopBack:
            if (n == 0) return false;
            list.pop_back();
            return true;
        case Op::Insert:
            if (d.index > n || d.values.size() != 1) return false;
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(d.index), d.values.front());
            return true;
        case Op::Set:
            if (d.index >= n || d.values.size() != 1) return false;
            list[d.index] = d.values.front();
            return true;
        case Op::Remove:
            if (d.index >= n) return false;
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(d.index));
            return true;
        case Op::Truncate:
            if (d.index >= n) return false;
            list.resize(d.index);
            return true;
        case Op::Reset: list = d.values; return true;
    }
    return false;
}

// Applies a batch in order; stops at the first diff that does not fit and returns false
// (the consumer has lost track then and should resubscribe).
template <class T>
bool apply_batch(std::vector<T>& list, const DiffBatch<T>& batch) {
    for (const auto& d : batch)
        if (!apply_diff(list, d)) return false;
    return true;
}

// A batch larger than this and than half the final list is sent as one Reset.
inline constexpr std::size_t kMaxDiffsBeforeReset = 64;

template <class T>
class ObservableVector {
public:
    ObservableVector() = default;
    explicit ObservableVector(std::vector<T> initial) : items_(std::move(initial)) {}
    ObservableVector(const ObservableVector&) = delete;
    ObservableVector& operator=(const ObservableVector&) = delete;

    const std::vector<T>& items() const { return items_; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const T& operator[](std::size_t i) const { return items_[i]; }

    // Records changes; commit() (or the destructor) sends them as one batch. Operations that
    // do not fit the current list are refused (false) and record nothing.
    class Transaction {
    public:
        explicit Transaction(ObservableVector& owner) : owner_(&owner) {}
        Transaction(Transaction&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), diffs_(std::move(o.diffs_)) {}
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        Transaction& operator=(Transaction&&) = delete;
        ~Transaction() { commit(); }

        const std::vector<T>& items() const { return owner_->items_; }
        std::size_t size() const { return owner_->items_.size(); }

        bool append(std::vector<T> vs) { return record(VectorDiff<T>::append(std::move(vs))); }
        bool clear() { return record(VectorDiff<T>::clear()); }
        bool push_front(T v) { return record(VectorDiff<T>::push_front(std::move(v))); }
        bool push_back(T v) { return record(VectorDiff<T>::push_back(std::move(v))); }
        bool pop_front() { return record(VectorDiff<T>::pop_front()); }
        bool pop_back() { return record(VectorDiff<T>::pop_back()); }
        bool insert(std::size_t i, T v) { return record(VectorDiff<T>::insert(i, std::move(v))); }
        bool set(std::size_t i, T v) { return record(VectorDiff<T>::set(i, std::move(v))); }
        bool remove(std::size_t i) { return record(VectorDiff<T>::remove(i)); }
        bool truncate(std::size_t k) { return record(VectorDiff<T>::truncate(k)); }
        bool reset(std::vector<T> vs) { return record(VectorDiff<T>::reset(std::move(vs))); }

        // Records removes (falling indices), then inserts (rising indices), then sets, as a diff
        // of two lists has them, moving each item at most twice instead of once per diff. False
        // (nothing recorded, the batch left as it was) when it has another shape or does not fit.
        bool splice(DiffBatch<T>&& batch) {
            using Op = typename VectorDiff<T>::Op;
            if (!owner_) return false;
            std::vector<T>& items = owner_->items_;
            std::size_t k = 0, bound = items.size();
            for (; k < batch.size() && batch[k].op == Op::Remove; bound = batch[k++].index)
                if (batch[k].index >= bound) return false;
            const std::size_t removes = k;
            std::size_t size = items.size() - removes;
            for (std::size_t next_free = 0; k < batch.size() && batch[k].op == Op::Insert; ++k, ++size) {
                if (batch[k].index < next_free || batch[k].index > size || batch[k].values.size() != 1) return false;
                next_free = batch[k].index + 1;
            }
            const std::size_t inserts_end = k;
            for (; k < batch.size(); ++k)
                if (batch[k].op != Op::Set || batch[k].index >= size || batch[k].values.size() != 1) return false;

            // In place: the items after the lowest removed one close up, then the items after the
            // lowest insert move up once, from the back. Items before the first change stay put.
            if (removes > 0) {
                std::size_t write = batch[removes - 1].index;
                for (std::size_t r = removes, read = write; read < items.size(); ++read) {
                    if (r > 0 && batch[r - 1].index == read) {
                        --r;
                        continue;
                    }
                    items[write++] = std::move(items[read]);
                }
                items.erase(items.begin() + static_cast<std::ptrdiff_t>(write), items.end());
            }
            if (inserts_end > removes) {
                std::size_t src = items.size();
                items.insert(items.end(), inserts_end - removes, batch[inserts_end - 1].values.front());
                for (std::size_t next = inserts_end, dst = items.size(); next > removes;) {
                    --dst;
                    if (batch[next - 1].index == dst) items[dst] = batch[--next].values.front();
                    else items[dst] = std::move(items[--src]);
                }
            }
            for (k = inserts_end; k < batch.size(); ++k) items[batch[k].index] = batch[k].values.front();
            diffs_.reserve(diffs_.size() + batch.size());
            for (auto& d : batch) diffs_.push_back(std::move(d));
            batch.clear();
            return true;
        }

        // Sends what was recorded so far as one batch (nothing when nothing was recorded).
        void commit() {
            if (!owner_ || diffs_.empty()) return;
            owner_->publish(std::move(diffs_));
            diffs_.clear();
        }

    private:
        bool record(VectorDiff<T> d) {
            if (!owner_ || !apply_diff(owner_->items_, d)) return false;
            diffs_.push_back(std::move(d));
            return true;
        }

        ObservableVector* owner_;
        DiffBatch<T> diffs_;
    };

    Transaction transaction() { return Transaction(*this); }

    // The current list and a channel of every later batch.
    VectorSubscription<T> subscribe() {
        auto [tx, rx] = kivo::make_channel<DiffBatch<T>>();
        subscribers_.push_back(std::move(tx));
        return VectorSubscription<T>{items_, std::move(rx)};
    }

    std::size_t subscriber_count() {
        prune();
        return subscribers_.size();
    }

private:
    void publish(DiffBatch<T> batch) {
        if (batch.size() > kMaxDiffsBeforeReset && batch.size() > items_.size() / 2) {
            batch.clear();
            batch.push_back(VectorDiff<T>::reset(items_));
        }
        prune();
        if (subscribers_.empty()) return;
        // The last subscriber takes the batch itself.
        for (std::size_t i = 0; i + 1 < subscribers_.size(); ++i) subscribers_[i].send(batch);
        subscribers_.back().send(std::move(batch));
    }
    void prune() {
        std::erase_if(subscribers_, [](const kivo::Sender<DiffBatch<T>>& s) { return s.is_closed(); });
    }

    std::vector<T> items_;
    std::vector<kivo::Sender<DiffBatch<T>>> subscribers_;
};

}  // namespace mx
