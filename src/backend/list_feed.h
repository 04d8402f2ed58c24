#pragma once
// Forwards a library list (room list, timeline) to one receiver as batches of ListSplice edits.
//
// The task tracks the length the receiver has. When the receiver finds an edit that does not fit
// its list (apply_list_splices fails), it asks for the whole list again through ListFeedControl;
// the task then takes a fresh snapshot of the source, sends it as one reset and drops every change
// that the snapshot already holds.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

#include "content/list_edits.h"
#include "core/channel.h"
#include "matrix/core/observable_vector.h"

namespace kivo::backend {

template <class Entry>
using ListBatch = std::vector<content::ListSplice<Entry>>;

enum class ListFeedRequest { Resend, Stop };

// The receiver's way back to the forwarding task. Copyable, usable from any thread.
class ListFeedControl {
public:
    ListFeedControl() = default;
    explicit ListFeedControl(Sender<ListFeedRequest> tx) : tx_(std::move(tx)) {}
    // The receiver lost step: the next batch is a reset with the whole list.
    void request_resend() const { tx_.send(ListFeedRequest::Resend); }
    // Ends the forwarding task (which then closes its channel).
    void stop() const { tx_.send(ListFeedRequest::Stop); }

private:
    Sender<ListFeedRequest> tx_;
};

template <class Item, class Entry>
struct ListFeed {
    // A fresh snapshot of the source with the channel of its later changes.
    std::function<mx::VectorSubscription<Item>()> subscribe;
    std::function<Entry(const Item&)> map;
    // Sees the library values of every batch before it is sent (reply details, indexing).
    std::function<void(const std::vector<Item>&, const ListBatch<Entry>&)> before_send;
    Sender<ListBatch<Entry>> out;
    Channel<ListFeedRequest> requests;
    // Room lists start empty and get their first list as a change; timelines start with a reset.
    bool send_initial_when_empty = true;
};

namespace detail {

template <class Item>
struct FeedEvent {
    std::uint64_t generation = 0;
    // A batch of the subscription `generation`, its end (nullopt), or a request from the receiver.
    std::variant<std::optional<mx::DiffBatch<Item>>, ListFeedRequest> what;
};

template <class Item>
QCoro::Task<void> pump_source(Channel<mx::DiffBatch<Item>> source, std::uint64_t generation,
                              std::shared_ptr<std::uint64_t> current, Sender<FeedEvent<Item>> out) {
    while (true) {
        auto batch = co_await source.next();
        if (*current != generation) co_return;  // a resend replaced this subscription
        if (!batch) {
            out.send(FeedEvent<Item>{generation, std::optional<mx::DiffBatch<Item>>{}});
            co_return;
        }
        if (!out.send(FeedEvent<Item>{generation, std::move(batch)})) co_return;
    }
}

inline QCoro::Task<void> pump_requests_impl(Channel<ListFeedRequest> requests,
                                            std::function<bool(ListFeedRequest)> deliver) {
    while (auto r = co_await requests.next()) {
        if (!deliver(*r)) co_return;
    }
}

}  // namespace detail

// The long-lived forwarding task; runs on the thread that owns the source. Ends when the source
// ends, when a send fails (the receiver is gone) or on a Stop request.
template <class Item, class Entry>
QCoro::Task<void> forward_list(ListFeed<Item, Entry> feed_arg) {
    // A local, not the parameter: locals end with the coroutine, so the channel closes at once.
    ListFeed<Item, Entry> feed = std::move(feed_arg);
    using Event = detail::FeedEvent<Item>;
    auto [events_tx, events] = make_channel<Event>();
    auto current = std::make_shared<std::uint64_t>(0);
    std::size_t length = 0;

    auto map_all = [&](const std::vector<Item>& items) {
        std::vector<Entry> entries;
        entries.reserve(items.size());
        for (const auto& item : items) entries.push_back(feed.map(item));
        return entries;
    };
    // Takes a snapshot, sends it whole and follows its changes. False when the receiver is gone.
    auto restart = [&](bool first) {
        auto sub = feed.subscribe();
        const std::uint64_t generation = ++*current;
        bool sent = true;
        if (!first || feed.send_initial_when_empty || !sub.initial.empty()) {
            ListBatch<Entry> batch;
            batch.push_back(
                content::ListSplice<Entry>{typename content::ListSplice<Entry>::Reset{map_all(sub.initial)}});
            length = sub.initial.size();
            if (feed.before_send) feed.before_send(sub.initial, batch);
            sent = feed.out.send(std::move(batch));
        }
        auto pump = detail::pump_source<Item>(std::move(sub.batches), generation, current, events_tx);
        (void)pump;  // runs on its own until its channel ends or it finds itself replaced
        return sent;
    };

    {
        auto requests_tx = events_tx;
        std::function<bool(ListFeedRequest)> deliver = [requests_tx](ListFeedRequest r) {
            return requests_tx.send(Event{0, r});
        };
        auto pump = detail::pump_requests_impl(std::move(feed.requests), std::move(deliver));
        (void)pump;
    }
    if (!restart(true)) co_return;

    while (true) {
        auto event = co_await events.next();
        if (!event) co_return;
        if (const auto* request = std::get_if<ListFeedRequest>(&event->what)) {
            if (*request == ListFeedRequest::Stop) co_return;
            if (!restart(false)) co_return;
            continue;
        }
        if (event->generation != *current) continue;  // the last reset already holds it
        auto& batch = std::get<std::optional<mx::DiffBatch<Item>>>(event->what);
        if (!batch) co_return;  // the source ended
        ListBatch<Entry> edits;
        edits.reserve(batch->size());
        std::vector<Item> carried;
        for (const auto& change : *batch) {
            edits.push_back(content::map_list_diff<Entry>(length, change, feed.map));
            carried.insert(carried.end(), change.values.begin(), change.values.end());
        }
        if (feed.before_send) feed.before_send(carried, edits);
        if (!feed.out.send(std::move(edits))) co_return;
    }
}

}  // namespace kivo::backend
