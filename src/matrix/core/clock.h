#pragma once
// Time as the layer sees it: wall-clock milliseconds for timestamps, steady milliseconds for
// timeouts. Logic takes a Clock so that tests drive time with FakeClock.
#include <atomic>
#include <cstdint>

namespace mx {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t now_ms() const = 0;     // milliseconds since the Unix epoch
    virtual std::int64_t steady_ms() const = 0;  // monotonic, arbitrary origin
};

class SystemClock final : public Clock {
public:
    std::int64_t now_ms() const override;
    std::int64_t steady_ms() const override;
    static const SystemClock& instance();
};

// Both readings move only when told to. Safe to read from any thread.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t now_ms = 1'700'000'000'000, std::int64_t steady_ms = 0)
        : now_(now_ms), steady_(steady_ms) {}
    std::int64_t now_ms() const override { return now_.load(); }
    std::int64_t steady_ms() const override { return steady_.load(); }
    void set_now_ms(std::int64_t v) { now_.store(v); }
    void advance(std::int64_t ms) {
        now_.fetch_add(ms);
        steady_.fetch_add(ms);
    }

private:
    std::atomic<std::int64_t> now_;
    std::atomic<std::int64_t> steady_;
};

}  // namespace mx
