#pragma once
// The one wait of the tests for code that answers through the Qt event loop.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

namespace kivo::test {

// Runs this thread's event loop until `done` holds or `limit_ms` have passed; returns done().
// Each round handles what is due (posted events, timers, resumed coroutines) and the objects
// given to deleteLater(), as the program's own loop would; between rounds it sleeps until an
// event comes or a millisecond has passed, so a condition set by another thread without an event
// is seen at once and the threads doing the work keep the CPU. The default limit only keeps a
// broken test from hanging, and is long enough for the sanitizer build.
template <class F>
bool wait_until(F&& done, int limit_ms = 60000) {
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer tick;
    tick.start(1);
    while (!done()) {
        if (elapsed.elapsed() >= limit_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // Outside a running loop processEvents() leaves deleteLater() objects alone.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

}  // namespace kivo::test
