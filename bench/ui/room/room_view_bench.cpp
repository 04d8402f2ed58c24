// The room screen (RoomView.qml offscreen) against tools/homeserver on loopback:
// - Enter in the composer to the frame that shows the local echo;
// - switching between two rooms whose 10,000 events each are in the client's cache, from the
//   switch to the first frame with bubbles;
// - one keystroke into a 10,000-character draft, the key event to its frame.
// The seeding, the sign-in and the filling of the cache are not measured.
//   QT_QPA_PLATFORM=offscreen build/bench/ui/room/room_view_bench
#include <QGuiApplication>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <time.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>

#include "core/runtime.h"
#include "offscreen_main.h"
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

constexpr int kEvents = 10'000;

kivo::RuntimeOwner& owner() {
    static kivo::RuntimeOwner o;
    return o;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void spin_until(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Two rooms of 10,000 messages, Alice signed in, both rooms' whole history in her cache.
struct Account {
    TempDir dir;
    std::unique_ptr<kivo::test::TestHomeserver> server;
    std::shared_ptr<kivo::session::ActiveSession> session;
    std::unique_ptr<kivo::prefs::PrefsStore> prefs;
    std::map<std::string, std::string> rooms;  // name -> id

    kivo::content::RoomEntry entry(const std::string& name) const {
        kivo::content::RoomEntry e;
        e.room_id = rooms.at(name);
        e.name = name;
        e.member_count = 2;
        return e;
    }
};

// Freed before the application ends: the session's timers belong to its threads.
std::unique_ptr<Account> the_account;

Account& account() {
    if (the_account) return *the_account;
    the_account = std::make_unique<Account>();
    json seed = {{"users", json::array({{{"localpart", "alice"}, {"password", "pw"}},
                                        {{"localpart", "bob"}, {"password", "pw"}}})},
                 {"rooms", json::array()}};
    for (const char* name : {"Первая", "Вторая"}) {
        json messages = json::array();
        for (int i = 0; i < kEvents; ++i)
            messages.push_back({{"sender", i % 3 ? "bob" : "alice"},
                                {"body", std::string(name) + ": сообщение номер " + std::to_string(i)},
                                {"ago_ms", 90'000'000 - i}});
        seed["rooms"].push_back(
            {{"name", name}, {"creator", "bob"}, {"members", json::array({"alice"})}, {"messages", messages}});
    }
    const auto seed_path = the_account->dir.path() / "seed.json";
    std::ofstream(seed_path) << seed.dump();
    the_account->server = std::make_unique<kivo::test::TestHomeserver>(
        QStringList{"--seed", QString::fromStdString(seed_path.string())});
    if (!the_account->server->start(300000)) throw std::runtime_error(the_account->server->error());
    const auto bob = the_account->server->login("bob", "pw");
    const auto joined = the_account->server->request("GET", "/_matrix/client/v3/joined_rooms", nullptr,
                                                     bob.access_token);
    for (const auto& id : joined.body["joined_rooms"]) {
        const auto name = the_account->server->request(
            "GET", "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(id) + "/state/m.room.name/", nullptr,
            bob.access_token);
        the_account->rooms[name.body.value("name", "")] = id.get<std::string>();
    }
    auto handle = owner().handle();
    auto job = [handle, data = the_account->dir.path() / "data", url = the_account->server->base_url_string()] {
        return kivo::session::login(handle, data, url, "alice", mx::SecretString("pw"), "", {});
    };
    auto task = handle.spawn(std::move(job));
    auto session = QCoro::waitFor(std::move(task));
    if (!session) throw std::runtime_error(session.error().display());
    the_account->session = *session;
    the_account->prefs = std::make_unique<kivo::prefs::PrefsStore>(the_account->dir.path(), kivo::prefs::Prefs{});
    // Every page back to the start, so a later opening finds the whole room in the cache.
    for (const auto& [name, id] : the_account->rooms) {
        RoomView view(owner().handle(), the_account->session, the_account->entry(name), the_account->prefs.get());
        spin_until([&] { return view.open_state() != RoomView::OpenState::Opening; });
        while (!view.reached_start()) {
            view.load_older_messages();
            spin_until([&] { return view.history_state() != RoomView::HistoryState::Loading; });
            if (view.history_state() == RoomView::HistoryState::Failed) view.retry_history();
        }
    }
    return *the_account;
}

// The room screen in a window, as the main view's room area shows it.
struct Screen : kivo::bench::OffscreenView {
    Screen() : OffscreenView({1000, 800}) {}
    void show(RoomView* view) { load(QUrl("qrc:/Kivo/Ui/Room/RoomView.qml"), {{"view", QVariant::fromValue(view)}}); }
};

// The machine is shared: each figure comes with the load it was taken under and the CPU time the
// whole process (every thread) spent, beside the wall time.
double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double load_average() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

struct Figures {
    benchmark::State& state;
    double cpu_ms = 0;
    double load = load_average();
    ~Figures() {
        state.counters["cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
        state.counters["load1"] = (load + load_average()) / 2;
    }
};

std::size_t message_rows(const RoomView& view) {
    std::size_t n = 0;
    for (const auto& row : view.rows())
        if (std::holds_alternative<kivo::content::TimelineEntry::Message>(row.kind)) ++n;
    return n;
}

void BM_SwitchBetweenTwoCachedRooms(benchmark::State& state) {
    auto& acc = account();
    Screen screen;
    std::unique_ptr<RoomView> view;
    bool first = true;
    Figures figures{state};
    for (auto _ : state) {
        const std::string name = first ? "Первая" : "Вторая";
        first = !first;
        const auto start = Clock::now();
        const double cpu = process_cpu_ms();
        // The main view drops the old room's view before it makes the new one.
        screen.root.reset();
        view = std::make_unique<RoomView>(owner().handle(), acc.session, acc.entry(name), acc.prefs.get());
        screen.show(view.get());
        spin_until([&] { return message_rows(*view) > 0; });
        screen.frame();
        state.SetIterationTime(ms_since(start) / 1000.0);
        figures.cpu_ms += process_cpu_ms() - cpu;
        state.counters["rows"] = static_cast<double>(view->rows().size());
    }
    screen.root.reset();
}
BENCHMARK(BM_SwitchBetweenTwoCachedRooms)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The newest own message came back from the server through sync: the client has nothing left to do
// for it.
bool newest_synced(const RoomView& view) {
    for (auto it = view.rows().rbegin(); it != view.rows().rend(); ++it)
        if (const auto* m = std::get_if<kivo::content::TimelineEntry::Message>(&it->kind))
            if (m->entry->is_own) return std::holds_alternative<mx::EventId>(m->entry->item_id);
    return true;
}

// Argument 0: one Enter after the other, as fast as the echoes come; 1: each on a settled room, as a
// person writes.
void BM_EnterToLocalEchoDrawn(benchmark::State& state) {
    const bool settled = state.range(0) == 1;
    auto& acc = account();
    // The view outlives the screen drawn from it.
    RoomView view(owner().handle(), acc.session, acc.entry("Первая"), acc.prefs.get());
    Screen screen;
    screen.show(&view);
    spin_until([&] { return view.open_state() == RoomView::OpenState::Open && message_rows(view) > 0; });
    screen.frame();
    auto* input = screen.find("composer-input");
    if (!input) throw std::runtime_error("no composer input");
    input->forceActiveFocus();
    int n = 0;
    const auto pages = view.pages_requested();
    Figures figures{state};
    for (auto _ : state) {
        state.PauseTiming();
        if (settled) spin_until([&] { return newest_synced(view); });
        // Into the field itself, as typing puts it there.
        view.composer()->insert_text(QStringLiteral("эхо %1").arg(++n));
        screen.frame();
        const std::size_t before = view.rows().size();
        state.ResumeTiming();
        const auto start = Clock::now();
        const double cpu = process_cpu_ms();
        QTest::keyClick(&screen.window, Qt::Key_Return);
        spin_until([&] { return view.rows().size() > before; });
        screen.frame();
        state.SetIterationTime(ms_since(start) / 1000.0);
        figures.cpu_ms += process_cpu_ms() - cpu;
    }
    // Sending asks for no history: an older page would be work no person asked for.
    state.counters["pages"] = static_cast<double>(view.pages_requested() - pages);
    state.counters["rows"] = static_cast<double>(view.rows().size());
}
BENCHMARK(BM_EnterToLocalEchoDrawn)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_KeystrokeInto10000CharacterDraft(benchmark::State& state) {
    auto& acc = account();
    RoomView view(owner().handle(), acc.session, acc.entry("Вторая"), acc.prefs.get());
    Screen screen;
    screen.show(&view);
    spin_until([&] { return view.open_state() == RoomView::OpenState::Open; });
    QString draft;
    for (int i = 0; draft.size() < 10'000; ++i) draft += QStringLiteral("слово%1 ").arg(i % 100);
    draft.truncate(10'000);
    view.composer()->insert_text(draft);  // the cursor at its end
    screen.frame();
    auto* input = screen.find("composer-input");
    if (!input) throw std::runtime_error("no composer input");
    input->forceActiveFocus();
    Figures figures{state};
    for (auto _ : state) {
        const auto start = Clock::now();
        const double cpu = process_cpu_ms();
        QTest::keyClick(&screen.window, Qt::Key_A);
        screen.frame();
        state.SetIterationTime(ms_since(start) / 1000.0);
        figures.cpu_ms += process_cpu_ms() - cpu;
    }
    state.counters["draft_chars"] = static_cast<double>(view.composer()->text().size());
}
BENCHMARK(BM_KeystrokeInto10000CharacterDraft)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
    return kivo::bench::run_offscreen(argc, argv, [] { the_account.reset(); });
}
