// The picker as a person meets it: opened over the whole catalogue (controller, rows, QML, first
// frame), and a search typed key by key, each timed from the key to the frame that shows it.
//   QT_QPA_PLATFORM=offscreen build/bench/ui/emoji/emoji_picker_bench
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>

#include <chrono>
#include <memory>

#include "shell/prefs.h"
#include "support/temp_dir.h"
#include "support/view_harness.h"
#include "ui/components/theme.h"
#include "ui/emoji/emoji_picker.h"

Q_IMPORT_QML_PLUGIN(Kivo_UiPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_EmojiPlugin)

namespace {

using Clock = std::chrono::steady_clock;
using kivo::ui::emoji::EmojiPicker;

const QUrl kPicker("qrc:/Kivo/Ui/Emoji/EmojiPicker.qml");

// Runs the loop until the window has drawn a frame after this call.
void wait_frame(QQuickWindow* window) {
    bool drawn = false;
    auto c = QObject::connect(window, &QQuickWindow::frameSwapped, [&] { drawn = true; });
    window->requestUpdate();
    kivo::test::wait_until([&] { return drawn; }, 10000);
    QObject::disconnect(c);
}

kivo::prefs::PrefsStore& prefs() {
    static TempDir dir;
    static kivo::prefs::PrefsStore store = [] {
        kivo::prefs::Prefs p;
        for (const char* e : {"😀", "👍", "❤️", "😂", "🎉", "🔥", "🙏", "😢", "😮", "👀", "✅", "🤔"})
            p.recent_emoji.push_back(e);
        return kivo::prefs::PrefsStore(dir.path(), p);
    }();
    return store;
}

void BM_OpenPicker(benchmark::State& state) {
    kivo::test::ViewHarness ui({348, 392});
    for (auto _ : state) {
        const auto start = Clock::now();
        auto picker = std::make_unique<EmojiPicker>(false, std::vector<std::string>{}, kivo::ui::emoji::StickerLoader{},
                                                    &prefs());
        ui.load(kPicker, {{"view", QVariant::fromValue(picker.get())}});
        ui.show();
        wait_frame(ui.window());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        ui.unload();
        picker.reset();
    }
    state.counters["rows"] = 254;
}
BENCHMARK(BM_OpenPicker)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// "сердце" typed and erased again: every key rebuilds the rows from the whole catalogue.
void BM_TypeSearchKey(benchmark::State& state) {
    kivo::test::ViewHarness ui({348, 392});
    EmojiPicker picker(false, {}, {}, &prefs());
    ui.load(kPicker, {{"view", QVariant::fromValue(&picker)}});
    ui.show();
    wait_frame(ui.window());
    const QString word = QStringLiteral("сердце");
    int at = 0;
    bool typing = true;
    double rebuild_us = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (typing) {
            ui.type(word.mid(at, 1));
        } else {
            ui.key(Qt::Key_Backspace);
        }
        const auto typed = Clock::now();
        wait_frame(ui.window());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        rebuild_us += std::chrono::duration<double, std::micro>(typed - start).count();
        at += typing ? 1 : -1;
        if (at == word.size()) typing = false;
        if (at == 0) typing = true;
    }
    state.counters["key_to_rows_us"] = rebuild_us / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TypeSearchKey)->UseManualTime()->Iterations(240)->Unit(benchmark::kMillisecond);

// The rows alone, without the view: the linear scan of the catalogue and the cut into rows.
void BM_RebuildRows(benchmark::State& state) {
    const auto& catalogue = kivo::emoji::emoji_catalogue();
    const std::vector<std::string> queries = {"", "с", "се", "сер", "серд", "сердц", "сердце"};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kivo::ui::emoji::build_picker_rows(catalogue, {}, queries[i++ % queries.size()]));
    }
}
BENCHMARK(BM_RebuildRows)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    kivo::ui::Theme::load_fonts();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
