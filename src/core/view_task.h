#pragma once
// View tasks: coroutines owned by a view that are dropped (their result ignored, their body never
// continued) when the view goes away or the task is replaced.
//
//   class RoomView : public QObject {
//       kivo::ViewTask load_;
//       void open(std::string id) {
//           load_.start([this, id]() -> kivo::ViewCoroutine {
//               auto job = [id] { ... };                        // named before the co_await
//               auto finding = runtime_.spawn(std::move(job));
//               auto room = co_await std::move(finding);        // replaced or view gone:
//               show(room);                                     // never reached
//           });
//       }
//   };
//   kivo::view_task(this, [this]() -> kivo::ViewCoroutine { ... });  // dropped with `this`
//
// A view coroutine returns kivo::ViewCoroutine and may co_await anything a QCoro::Task can (other
// QCoro tasks, Qt objects, Channel/Watch next()). After a drop it never runs past a co_await:
// the resumption unwinds the frame instead (locals are destroyed). A coroutine suspended on a
// Channel or Watch is destroyed at the drop itself, which also tells the channel's producers
// that their consumer is gone. Use from one thread (the view's).
#include <coroutine>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <type_traits>
#include <utility>

#include <QCoroTask>
#include <QObject>

namespace kivo {

namespace detail {

struct ViewTaskState {
    std::coroutine_handle<> handle;  // null once the frame is gone
    bool dropped = false;
    bool running = false;    // the body is executing right now
    bool drop_safe = false;  // suspended on an awaiter whose destruction is safe
};

// Thrown into a dropped view coroutine to unwind it.
struct ViewTaskDropped {};

void drop(const std::shared_ptr<ViewTaskState>& state);
void report_view_task_exception(std::exception_ptr e);

template <class A>
decltype(auto) awaiter_of(A&& a) {
    if constexpr (requires { std::forward<A>(a).operator co_await(); }) {
        return std::forward<A>(a).operator co_await();
    } else if constexpr (requires { operator co_await(std::forward<A>(a)); }) {
        return operator co_await(std::forward<A>(a));
    } else if constexpr (requires { typename QCoro::detail::awaiter_type_t<std::remove_cvref_t<A>>; }) {
        return QCoro::detail::awaiter_type_t<std::remove_cvref_t<A>>{a};
    } else {
        return std::forward<A>(a);
    }
}

template <class Inner>
constexpr bool drop_safe_v = requires {
    std::remove_cvref_t<Inner>::kivo_drop_safe;
};

template <class Inner>
class Guarded {
public:
    Guarded(Inner&& inner, ViewTaskState* state) : inner_(std::forward<Inner>(inner)), state_(state) {}

    bool await_ready() {
        if (state_->dropped) throw ViewTaskDropped{};
        return inner_.await_ready();
    }
    template <class P>
    auto await_suspend(std::coroutine_handle<P> h) {
        state_->running = false;
        state_->drop_safe = drop_safe_v<Inner>;
        using R = decltype(inner_.await_suspend(std::coroutine_handle<>(h)));
        if constexpr (std::is_same_v<R, bool>) {
            bool suspended = inner_.await_suspend(std::coroutine_handle<>(h));
            if (!suspended) {
                state_->running = true;
                state_->drop_safe = false;
            }
            return suspended;
        } else {
            return inner_.await_suspend(std::coroutine_handle<>(h));
        }
    }
    decltype(auto) await_resume() {
        state_->running = true;
        state_->drop_safe = false;
        if (state_->dropped) throw ViewTaskDropped{};
        return inner_.await_resume();
    }

private:
    Inner inner_;
    ViewTaskState* state_;
};

}  // namespace detail

class ViewCoroutine {
public:
    struct promise_type {
        std::shared_ptr<detail::ViewTaskState> state = std::make_shared<detail::ViewTaskState>();
        std::shared_ptr<void> keep;  // the callable the coroutine came from

        ~promise_type() {
            state->handle = {};
            state->running = false;
        }
        ViewCoroutine get_return_object() {
            return ViewCoroutine(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { detail::report_view_task_exception(std::current_exception()); }

        template <class A>
        auto await_transform(A&& a) {
            using Inner = decltype(detail::awaiter_of(std::forward<A>(a)));
            return detail::Guarded<Inner>(detail::awaiter_of(std::forward<A>(a)), state.get());
        }
    };

    ViewCoroutine(ViewCoroutine&& o) noexcept : handle_(std::exchange(o.handle_, {})) {}
    ViewCoroutine(const ViewCoroutine&) = delete;
    ~ViewCoroutine() {
        if (handle_) handle_.destroy();  // never started
    }

private:
    friend class ViewTask;
    template <class F>
    friend void view_task(QObject* owner, F&& fn);
    explicit ViewCoroutine(std::coroutine_handle<promise_type> h) : handle_(h) {}

    // Makes the frame (not yet running); from here on the frame owns itself.
    template <class F>
    static std::shared_ptr<detail::ViewTaskState> prepare(F&& fn) {
        auto holder = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
        ViewCoroutine c = (*holder)();
        auto h = std::exchange(c.handle_, {});
        auto state = h.promise().state;
        h.promise().keep = holder;
        state->handle = h;
        return state;
    }
    // Runs the body up to its first suspension. The state is passed by value: the body may
    // replace the slot that holds it.
    static void begin(std::shared_ptr<detail::ViewTaskState> state) {
        state->running = true;
        state->handle.resume();
    }

    std::coroutine_handle<promise_type> handle_;
};

// A view's slot for one coroutine at a time.
class ViewTask {
public:
    ViewTask() = default;
    ViewTask(const ViewTask&) = delete;
    ViewTask& operator=(const ViewTask&) = delete;
    ~ViewTask() { cancel(); }

    // Drops the running coroutine, if any, then starts fn() (a callable returning ViewCoroutine).
    template <class F>
    void start(F&& fn) {
        cancel();
        state_ = ViewCoroutine::prepare(std::forward<F>(fn));
        ViewCoroutine::begin(state_);
    }
    // Drops the running coroutine.
    void cancel() {
        if (auto s = std::move(state_)) detail::drop(s);
    }
    bool running() const { return state_ && state_->handle && !state_->dropped; }

private:
    std::shared_ptr<detail::ViewTaskState> state_;
};

// Starts fn() (a callable returning ViewCoroutine) and drops it when `owner` is destroyed.
template <class F>
void view_task(QObject* owner, F&& fn) {
    auto state = ViewCoroutine::prepare(std::forward<F>(fn));
    std::weak_ptr<detail::ViewTaskState> weak = state;
    QObject::connect(owner, &QObject::destroyed, [weak] {
        if (auto s = weak.lock()) detail::drop(s);
    });
    ViewCoroutine::begin(std::move(state));
}

// A view's short tasks (timers, one-off waits, pages, sends): finished ones are dropped at every
// start, so a view open for hours holds only the running ones; all end with the list.
class ViewTaskList {
public:
    template <class F>
    void start(F&& fn) {
        prune();
        tasks_.emplace_back();
        tasks_.back().start(std::forward<F>(fn));
    }
    void prune() {
        tasks_.remove_if([](const ViewTask& t) { return !t.running(); });
    }
    std::size_t size() const { return tasks_.size(); }

private:
    std::list<ViewTask> tasks_;
};

}  // namespace kivo
