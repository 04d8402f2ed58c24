// What an open room costs while nobody touches it: the room screen (RoomView.qml) in a window,
// signed in to tools/homeserver, the composer focused after one keystroke. Once the text cursor
// has come to rest, the process's CPU time (every thread) and the frames drawn are counted over a
// window of rest; the seconds of blinking before it are counted apart, for comparison.
//   QT_QPA_PLATFORM=offscreen build/bench/ui/room/room_idle_bench [rest seconds, default 30]
// Prints blink_cpu_percent=, blink_frames_per_s=, idle_cpu_percent=, frames_per_s= and load1=.
#include <QEventLoop>
#include <QGuiApplication>
#include <QTest>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <qcoro/qcorotask.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "core/runtime.h"
#include "offscreen_view.h"
#include "session/login.h"
#include "shell/prefs.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"
#include "ui/room/room_view.h"

Q_IMPORT_QML_PLUGIN(Kivo_Ui_RoomPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_RoomSettingsPlugin)

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using kivo::ui::room::RoomView;

double process_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double load_average() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

// Sleeps in the event loop, as the program waits for input: nothing runs unless something asks.
void spin_for(std::chrono::milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

void spin_until(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct Measure {
    double cpu_percent;
    double frames_per_s;
};

Measure measure(int& frames, std::chrono::milliseconds span) {
    const int frames_before = frames;
    const double cpu = process_cpu_s();
    const auto start = Clock::now();
    spin_for(span);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return {100.0 * (process_cpu_s() - cpu) / wall, (frames - frames_before) / wall};
}

int run(int rest_seconds) {
    kivo::RuntimeOwner owner;
    TempDir dir;
    json messages = json::array();
    for (int i = 0; i < 40; ++i)
        messages.push_back({{"sender", i % 3 ? "bob" : "alice"},
                            {"body", "сообщение номер " + std::to_string(i)},
                            {"ago_ms", 9'000'000 - i * 1000}});
    const json seed = {
        {"users",
         json::array({{{"localpart", "alice"}, {"password", "pw"}}, {{"localpart", "bob"}, {"password", "pw"}}})},
        {"rooms",
         json::array(
             {{{"name", "Тихая"}, {"creator", "bob"}, {"members", json::array({"alice"})}, {"messages", messages}}})}};
    std::ofstream(dir.path() / "seed.json") << seed.dump();
    kivo::test::TestHomeserver server(
        QStringList{"--seed", QString::fromStdString((dir.path() / "seed.json").string())});
    if (!server.start()) {
        std::fprintf(stderr, "homeserver: %s\n", server.error().c_str());
        return 1;
    }
    const auto bob = server.login("bob", "pw");
    const auto joined = server.request("GET", "/_matrix/client/v3/joined_rooms", nullptr, bob.access_token);
    kivo::content::RoomEntry entry;
    entry.room_id = joined.body["joined_rooms"][0].get<std::string>();
    entry.name = std::string("Тихая");
    entry.member_count = 2;

    auto handle = owner.handle();
    auto job = [handle, data = dir.path() / "data", url = server.base_url_string()] {
        return kivo::session::login(handle, data, url, "alice", mx::SecretString("pw"), "", {});
    };
    auto session = QCoro::waitFor(handle.spawn(std::move(job)));
    if (!session) {
        std::fprintf(stderr, "sign-in: %s\n", session.error().display().c_str());
        return 1;
    }
    kivo::prefs::PrefsStore prefs(dir.path(), kivo::prefs::Prefs{});
    {
        RoomView view(owner.handle(), *session, entry, &prefs);
        kivo::bench::OffscreenView screen({1000, 800});
        int frames = 0;
        QObject::connect(&screen.window, &QQuickWindow::frameSwapped, [&] { ++frames; });
        screen.load(QUrl("qrc:/Kivo/Ui/Room/RoomView.qml"), {{"view", QVariant::fromValue(&view)}});
        spin_until([&] { return view.open_state() != RoomView::OpenState::Opening && !view.rows().empty(); });
        screen.window.requestActivate();
        auto* input = screen.find("composer-input");
        if (!input) {
            std::fprintf(stderr, "no composer input\n");
            return 1;
        }
        input->forceActiveFocus();
        // Whatever the room still loads settles first; then one key, as a person leaves it.
        spin_for(std::chrono::seconds(3));
        QTest::keyClick(&screen.window, Qt::Key_A);
        const double load_before = load_average();
        const Measure blink = measure(frames, std::chrono::seconds(3));
        // The cursor comes to rest: the window is measured only once the composer says so.
        if (!input->property("resting").isValid()) {
            std::fprintf(stderr, "the composer input has no resting state\n");
            return 1;
        }
        const auto resting_by = Clock::now() + std::chrono::seconds(60);
        while (!input->property("resting").toBool()) {
            if (Clock::now() > resting_by) {
                std::fprintf(stderr, "the cursor never came to rest\n");
                return 1;
            }
            spin_for(std::chrono::milliseconds(50));
        }
        // Coming to rest shows the cursor when it was in a dark phase: that one frame belongs to
        // the stopping, so the window opens once it has been drawn.
        spin_for(std::chrono::milliseconds(500));
        const Measure idle = measure(frames, std::chrono::seconds(rest_seconds));
        std::printf(
            "blink_cpu_percent=%.2f\nblink_frames_per_s=%.2f\nidle_cpu_percent=%.2f\nframes_per_s=%.2f\n"
            "rest_s=%d\nload1=%.2f\n",
            blink.cpu_percent, blink.frames_per_s, idle.cpu_percent, idle.frames_per_s, rest_seconds,
            (load_before + load_average()) / 2);
        screen.root.reset();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Seconds of rest to measure; a word that is not a number keeps the default.
    const int asked = argc > 1 ? QByteArray(argv[1]).toInt() : 0;
    const int rest = asked > 0 ? asked : 30;
    return run(rest);
}
