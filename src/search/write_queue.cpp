#include "search/write_queue.h"

#include "search/log.h"

namespace kivo::search {

std::shared_ptr<IndexWriter> IndexWriter::create(Runtime runtime, std::shared_ptr<SearchIndex> index) {
    return std::make_shared<IndexWriter>(Private{}, std::move(runtime), std::move(index));
}

void IndexWriter::submit(Job job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
        if (draining_) return;
        draining_ = true;
    }
    // One drain at a time takes jobs from the front until the queue is empty.
    runtime_.spawn_blocking_detached([self = shared_from_this()] { self->drain(); });
}

void IndexWriter::drain() {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                draining_ = false;
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            job(*index_);
        } catch (const std::exception& e) {
            // A job that throws fails alone; the ones behind it still run.
            index_log()->warn("поиск: запись в индекс не удалась: {}", e.what());
        }
    }
}

}  // namespace kivo::search
