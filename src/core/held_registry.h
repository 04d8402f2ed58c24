#pragma once
// Work begun ahead of the one who takes it over (the saved login, a store key), found by whoever
// comes later while its starter still holds it. Only weak references are kept, so a dropped handle
// ends its entry. Any thread.
#include <memory>
#include <mutex>
#include <vector>

namespace kivo {

template <class T>
class HeldRegistry {
public:
    void add(const std::shared_ptr<T>& item) {
        std::lock_guard lock(mutex_);
        std::erase_if(list_, [](const auto& w) { return w.expired(); });
        list_.push_back(item);
    }
    // The first held entry that `matches`, if any.
    template <class Match>
    std::shared_ptr<T> find(Match matches) const {
        std::lock_guard lock(mutex_);
        for (const auto& w : list_)
            if (auto item = w.lock(); item && matches(*item)) return item;
        return nullptr;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::weak_ptr<T>> list_;
};

}  // namespace kivo
