#pragma once
// One writer per index: every write (live messages, crawled pages, crawl states) is queued here and
// run on the blocking pool one at a time, in the order it was handed over. Separate blocking jobs
// could overtake each other, and an older version of an edited message would then overwrite the
// newer one.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/runtime.h"
#include "search/index.h"

namespace kivo::search {

class IndexWriter : public std::enable_shared_from_this<IndexWriter> {
public:
    using Job = std::move_only_function<void(SearchIndex&)>;

    static std::shared_ptr<IndexWriter> create(Runtime runtime, std::shared_ptr<SearchIndex> index);

    // Queues `job`; it runs after every job queued before it. Any thread.
    void submit(Job job);

    const std::shared_ptr<SearchIndex>& index() const { return index_; }

    struct Private {};
    IndexWriter(Private, Runtime runtime, std::shared_ptr<SearchIndex> index)
        : runtime_(std::move(runtime)), index_(std::move(index)) {}

private:
    void drain();

    Runtime runtime_;
    std::shared_ptr<SearchIndex> index_;
    std::mutex mutex_;
    std::deque<Job> queue_;
    bool draining_ = false;
};

}  // namespace kivo::search
