#include "media/link_preview_store.h"

#include <memory>

#include <QCoreApplication>
#include <QMetaObject>

#include "core/view_task.h"

namespace kivo::media::link_card {
namespace {

LinkPreviewStore*& global() {
    static LinkPreviewStore* store = nullptr;
    return store;
}

}  // namespace

LinkPreviewStore::LinkPreviewStore(Runtime handle)
    : runtime_(std::move(handle)),
      fetch_([](const std::string& url) { return kivo::media::fetch_link_preview(url); }) {}

void LinkPreviewStore::ensure(Runtime handle) {
    if (!global()) global() = new LinkPreviewStore(std::move(handle));
}

LinkPreviewStore* LinkPreviewStore::instance() { return global(); }

void LinkPreviewStore::reset_for_tests() {
    delete global();
    global() = nullptr;
}

const LinkPreviewState* LinkPreviewStore::state(const std::string& url) const {
    const auto it = entries_.find(url);
    return it == entries_.end() ? nullptr : &it->second;
}

std::optional<LinkPreview> LinkPreviewStore::get(const std::string& url) {
    LinkPreviewStore* store = instance();
    if (!store) return std::nullopt;
    if (const auto* s = store->state(url); s && std::holds_alternative<LinkPreview>(*s))
        return std::get<LinkPreview>(*s);
    return std::nullopt;
}

void LinkPreviewStore::request(const std::string& url) {
    LinkPreviewStore* store = instance();
    if (!store || store->state(url)) return;
    QMetaObject::invokeMethod(
        store, [store, url] { store->preview(url); }, Qt::QueuedConnection);
}

void LinkPreviewStore::preview(const std::string& url) {
    if (entries_.contains(url)) return;
    // Finished entries go when the store is full; running fetches stay, or their address could be
    // fetched a second time while the first fetch still runs.
    if (entries_.size() > kMaxEntries)
        std::erase_if(entries_, [](const auto& entry) { return !std::holds_alternative<Loading>(entry.second); });
    entries_.emplace(url, Loading{});
    emit changed();
    auto fetch = fetch_;
    Runtime runtime = runtime_;
    kivo::view_task(this, [this, url, fetch, runtime]() -> kivo::ViewCoroutine {
        std::optional<LinkPreview> result;
        try {
            auto job = [fetch, url] { return fetch(url); };
            auto task = runtime.spawn_blocking(std::move(job));
            result = co_await std::move(task);
        } catch (const std::exception&) {
            // A fetch that failed or was cancelled counts as no preview. Not catch (...): a dropped
            // view task unwinds with an exception of its own.
            result.reset();
        }
        record(url, std::move(result));
    });
}

void LinkPreviewStore::record(const std::string& url, std::optional<LinkPreview> preview) {
    // Written even when the map was emptied meanwhile.
    if (preview) {
        last_ready_ = url;
        entries_.insert_or_assign(url, std::move(*preview));
    } else {
        last_ready_.reset();
        entries_.insert_or_assign(url, Failed{});
    }
    emit changed();
}

}  // namespace kivo::media::link_card
