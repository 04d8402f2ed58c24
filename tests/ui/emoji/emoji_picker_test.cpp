/*
 * Drives EmojiPicker directly, with no view, and reads its rows, models and signals. The fixture
 * builds a composer-mode picker over a temporary preference store and a fake sticker loader, so a
 * test decides when a load ends and whether it succeeds. Search text and preferences flow into
 * rows, rows into the item models, and clicks back out as signals caught by spies. Sticker results
 * arrive through a resumed coroutine, so tests wait for the new state after answering a load
 * instead of reading it at once.
 */
#include "ui/emoji/emoji_picker.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QFuture>
#include <QPromise>
#include <QSignalSpy>
#include <qcoro/qcorofuture.h>

#include <deque>
#include <memory>

#include "shell/prefs.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"

using namespace kivo::ui::emoji;
using kivo::test::wait_until;
using Packs = std::vector<kivo::packs::StickerPack>;
using State = EmojiPicker::StickerState;
using Tab = EmojiPicker::PickerTab;

namespace {

// Shortcodes, bodies and addresses all carry the sticker's index, so a test can tell which sticker
// ended up in which cell. The name also serves as the id.
kivo::packs::StickerPack pack(const std::string& name, int count) {
    kivo::packs::StickerPack p;
    p.id = name;
    p.name = name;
    for (int i = 0; i < count; ++i)
        p.stickers.push_back(
            {"s" + std::to_string(i), "тело " + std::to_string(i), "mxc://h/m" + std::to_string(i), {}});
    return p;
}

// A loader whose loads stay pending until the test answers them, oldest first.
struct FakeLoads {
    // Shared ownership lets a test take a promise out of the queue and finish it later, out of
    // order.
    std::deque<std::shared_ptr<QPromise<kivo::Result<Packs>>>> pending;
    // Counts started loads, answered or not; tests use it to prove that a tab click did not start
    // another.
    int calls = 0;

    // The captured pointer is used only before the co_await. After resuming, the coroutine touches
    // just its own locals, so a load can finish even when the picker that started it is gone.
    StickerLoader loader() {
        return [this]() -> QCoro::Task<kivo::Result<Packs>> {
            ++calls;
            auto promise = std::make_shared<QPromise<kivo::Result<Packs>>>();
            promise->start();
            pending.push_back(promise);
            auto future = promise->future();
            co_await future;
            co_return future.result();
        };
    }
    // Needs at least one pending load, as front() on an empty deque is undefined. The result is
    // added before finish() because a finished future takes no more results.
    void answer(kivo::Result<Packs> result) {
        auto p = pending.front();
        pending.pop_front();
        p->addResult(std::move(result));
        p->finish();
    }
};

class Picker : public ::testing::Test {
protected:
    TempDir dir_;
    // Built from dir_, so it must stay declared after it; the directory then also outlives the
    // store.
    kivo::prefs::PrefsStore prefs_{dir_.path(), kivo::prefs::Prefs{}};
    FakeLoads loads_;

    // Attaches a model tester to both the emoji and the sticker model. In Fatal mode a wrong
    // insert, remove or reset signal aborts the run, so every test using this helper also checks
    // model consistency. A second call would replace the testers of the first picker.
    std::unique_ptr<EmojiPicker> composer() {
        auto p = std::make_unique<EmojiPicker>(false, std::vector<std::string>{}, loads_.loader(), &prefs_);
        tester_ = std::make_unique<QAbstractItemModelTester>(p->rows_model(),
                                                             QAbstractItemModelTester::FailureReportingMode::Fatal);
        sticker_tester_ = std::make_unique<QAbstractItemModelTester>(
            p->sticker_model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        return p;
    }
    std::unique_ptr<QAbstractItemModelTester> tester_;
    std::unique_ptr<QAbstractItemModelTester> sticker_tester_;
};

}  // namespace

TEST_F(Picker, SearchRebuildsRowsAndScrollsToTheTop) {
    auto p = composer();
    QSignalSpy scrolls(p.get(), &EmojiPicker::scrollRequested);
    EXPECT_EQ(p->rows().size(), 250u);
    EXPECT_TRUE(p->search_empty());
    p->set_search_text(QStringLiteral("кит"));
    // The query has nine matches: a full row of 8 and a row of 1. Search results have no headers,
    // hence no anchors.
    EXPECT_EQ(p->rows().size(), 2u);
    EXPECT_TRUE(p->anchors().empty());
    EXPECT_FALSE(p->search_empty());
    EXPECT_EQ(p->rows_model()->rowCount(), 2);
    // A short row hands out only its real emoji, not a list padded to 8.
    EXPECT_EQ(p->rows_model()->data(p->rows_model()->index(1), EmojiRowModel::EmojiRole).toStringList().size(), 1);
    // Blank text counts as no search, so the nine category anchors return.
    p->set_search_text(QStringLiteral("   "));
    EXPECT_TRUE(p->search_empty());
    EXPECT_EQ(p->anchors().size(), 9u);
    // One request for each of the two text changes so far, both aiming at row 0; otherwise a
    // shorter list could open at an old offset.
    ASSERT_EQ(scrolls.size(), 2);
    EXPECT_EQ(scrolls.back().at(0).toInt(), 0);
    p->set_search_text(QStringLiteral("щщщщщ"));
    EXPECT_FALSE(p->has_rows());
}

TEST_F(Picker, EnterChoosesTheFirstMatchOrNothing) {
    auto p = composer();
    QSignalSpy chosen(p.get(), &EmojiPicker::emojiChosen);
    p->set_search_text(QStringLiteral("кит"));
    p->on_search_enter();
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen[0][0].toString(), QStringLiteral("👲"));
    p->set_search_text(QStringLiteral("щщщщщ"));
    // With no match Enter emits nothing, so the count stays at the one choice made above.
    p->on_search_enter();
    EXPECT_EQ(chosen.size(), 1);
}

// Clicks name a row and column; anything outside the rows (a header, a short row's empty cell,
// a stale index after a rebuild) chooses nothing.
TEST_F(Picker, ClicksChooseOnlyRealCells) {
    auto p = composer();
    QSignalSpy chosen(p.get(), &EmojiPicker::emojiChosen);
    p->set_search_text(QStringLiteral("кит"));
    struct Case {
        int row, column;
        bool chooses;
    };
    // Rows hold 8 and 1 emoji. So 0,7 is the last cell of the full row and 1,0 the ninth match,
    // while 1,1 is an empty cell, 2,0 lies past the last row and 0,8 past the last column.
    // Negative indexes must be refused before any lookup.
    for (const auto& c : std::vector<Case>{{0, 0, true},
                                           {0, 7, true},
                                           {1, 0, true},
                                           {1, 1, false},
                                           {2, 0, false},
                                           {-1, 0, false},
                                           {0, -1, false},
                                           {0, 8, false}}) {
        SCOPED_TRACE(testing::Message() << c.row << "," << c.column);
        chosen.clear();
        p->on_emoji_click(c.row, c.column);
        EXPECT_EQ(chosen.size(), c.chooses ? 1 : 0);
    }
    p->set_search_text({});
    chosen.clear();
    p->on_emoji_click(0, 0);  // the "Смайлики" header
    EXPECT_EQ(chosen.size(), 0);
}

// The recent section is read at each rebuild, so an emoji chosen while open shows only later.
TEST_F(Picker, RecentSectionFollowsThePreferencesAtRebuild) {
    auto p = composer();
    EXPECT_EQ(std::get<PickerHeader>(p->rows()[0]).title, "Смайлики");
    prefs_.update([](kivo::prefs::Prefs& prefs) { kivo::emoji::record_recent_emoji(prefs.recent_emoji, "🦊"); });
    // The store has changed but nothing was rebuilt, so the list under the pointer does not shift.
    EXPECT_EQ(std::get<PickerHeader>(p->rows()[0]).title, "Смайлики");
    // Setting a text and clearing it again forces the rebuild that reads the preferences.
    p->set_search_text(QStringLiteral("x"));
    p->set_search_text({});
    EXPECT_EQ(std::get<PickerHeader>(p->rows()[0]).title, "Недавние");
    EXPECT_EQ(std::get<PickerEmojiRow>(p->rows()[1]).emoji, std::vector<std::string>{"🦊"});
    // The recent header is row 0 and its single emoji row is row 1, so the first category header
    // moves to row 2. The recent section itself gets no anchor.
    EXPECT_EQ(p->anchors().front().row, 2u);
}

TEST_F(Picker, ReactionModeHighlightsOwnReactionsAndHasNoStickers) {
    EmojiPicker p(true, {"😀"}, loads_.loader(), &prefs_);
    EXPECT_FALSE(p.has_tabs());
    EXPECT_EQ(p.placeholder(), QStringLiteral("Поиск реакции"));
    const auto* model = p.rows_model();
    // Index 1 is the first emoji row, since row 0 is the category header. The selected flags run
    // parallel to the emoji of that row.
    const auto selected = model->data(model->index(1), EmojiRowModel::SelectedRole).toList();
    const auto shown = model->data(model->index(1), EmojiRowModel::EmojiRole).toStringList();
    ASSERT_EQ(shown[0], QStringLiteral("😀"));
    EXPECT_TRUE(selected[0].toBool());
    EXPECT_FALSE(selected[1].toBool());
    // Both ways into loading are tried, the tab and the direct call; in reaction mode neither may
    // reach the loader, even though one was supplied.
    p.on_tab_click(Tab::Stickers);
    p.load_stickers();
    EXPECT_EQ(p.tab(), Tab::Emoji);
    EXPECT_EQ(p.sticker_state(), State::NotLoaded);
    EXPECT_EQ(loads_.calls, 0);
    // Composer mode highlights nothing, whatever it is given.
    EmojiPicker c(false, {"😀"}, loads_.loader(), &prefs_);
    EXPECT_FALSE(c.rows_model()->data(c.rows_model()->index(1), EmojiRowModel::SelectedRole).toList()[0].toBool());
    EXPECT_EQ(c.placeholder(), QStringLiteral("Поиск эмодзи"));
}

TEST_F(Picker, EscapeWhateverTheModifiersAsksToClose) {
    auto p = composer();
    QSignalSpy closed(p.get(), &EmojiPicker::closeRequested);
    EXPECT_FALSE(p->on_key_down(Qt::Key_A));
    // Return is not consumed here; choosing with Enter goes through on_search_enter instead.
    EXPECT_FALSE(p->on_key_down(Qt::Key_Return));
    EXPECT_TRUE(p->on_key_down(Qt::Key_Escape));
    EXPECT_EQ(closed.size(), 1);
}

// Walks the sticker states in order. A tab click starts a load from NotLoaded or Failed, but not
// while Loading or once Loaded; only an explicit retry loads again from Loaded.
TEST_F(Picker, StickerTabLoadsOnceAndRetriesAfterAFailure) {
    auto p = composer();
    p->on_tab_click(Tab::Stickers);
    EXPECT_EQ(p->sticker_state(), State::Loading);
    p->on_tab_click(Tab::Stickers);
    p->on_tab_click(Tab::Emoji);
    p->on_tab_click(Tab::Stickers);
    // Three clicks on the sticker tab fell within one running load, and together they made one
    // call.
    EXPECT_EQ(loads_.calls, 1);
    loads_.answer(kivo::fail("сервер недоступен"));
    ASSERT_TRUE(wait_until([&] { return p->sticker_state() == State::Failed; }));
    EXPECT_TRUE(p->sticker_rows().empty());
    // A failure on the sticker face leaves the emoji face as it was.
    EXPECT_EQ(p->rows().size(), 250u);
    p->on_tab_click(Tab::Emoji);
    p->on_tab_click(Tab::Stickers);
    EXPECT_EQ(loads_.calls, 2);
    loads_.answer(Packs{pack("Коты", 9)});
    ASSERT_TRUE(wait_until([&] { return p->sticker_state() == State::Loaded; }));
    // Nine stickers at 4 to a row give rows of 4, 4 and 1, plus the header: 4 rows.
    EXPECT_EQ(p->sticker_rows().size(), 4u);
    p->on_tab_click(Tab::Emoji);
    p->on_tab_click(Tab::Stickers);
    EXPECT_EQ(loads_.calls, 2);
    // Retry loads again even when loaded; the packs go while it runs.
    p->on_stickers_retry();
    EXPECT_EQ(p->sticker_state(), State::Loading);
    EXPECT_TRUE(p->packs().empty());
    loads_.answer(Packs{});
    ASSERT_TRUE(wait_until([&] { return p->sticker_state() == State::Loaded; }));
    // An empty answer is a success with nothing to show, so the state is Loaded, not Failed.
    EXPECT_TRUE(p->stickers_empty());
    EXPECT_EQ(p->sticker_model()->rowCount(), 0);
}

// Retry during a running load starts a second one without cancelling the first. Results are
// applied in order of arrival, not of request, so the older load overwrites the newer one when it
// finishes later.
TEST_F(Picker, LastLoadToArriveWins) {
    auto p = composer();
    p->on_tab_click(Tab::Stickers);
    p->on_stickers_retry();
    ASSERT_EQ(loads_.pending.size(), 2u);
    // Taking the older promise out by hand leaves the newer one at the front, which is the one
    // answer() then finishes.
    auto first = loads_.pending.front();
    loads_.pending.pop_front();
    loads_.answer(Packs{pack("Вторая", 1)});
    ASSERT_TRUE(wait_until([&] { return p->sticker_state() == State::Loaded; }));
    first->addResult(Packs{pack("Первая", 2)});
    first->finish();
    ASSERT_TRUE(wait_until([&] { return p->packs().size() == 1 && p->packs()[0].name == "Первая"; }));
}

// A picker closed while its load runs takes the result nowhere.
TEST_F(Picker, ResultAfterThePickerIsGoneIsDropped) {
    auto p = composer();
    p->on_tab_click(Tab::Stickers);
    // The testers watch models owned by the picker, so they are dropped before it.
    tester_.reset();
    sticker_tester_.reset();
    p.reset();
    loads_.answer(Packs{pack("Коты", 1)});
    // The resumed load must find no picker to write into (the sanitizer build would see it).
    EXPECT_FALSE(wait_until([] { return false; }, 100));
}

TEST_F(Picker, StickerClickCarriesTheStickerAndTilesShowOnlyMxc) {
    auto p = composer();
    QSignalSpy chosen(p.get(), &EmojiPicker::stickerChosen);
    auto packs = Packs{pack("Коты", 5)};
    packs[0].stickers[1].url = "https://example.org/cat.png";
    p->apply_sticker_result(packs);
    // Five stickers fill row 1 with 0 to 3 and leave sticker 4 alone in row 2, below the header at
    // row 0.
    p->on_sticker_click(2, 0);
    p->on_sticker_click(0, 0);  // header
    p->on_sticker_click(2, 1);  // empty cell
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen[0][0].value<kivo::packs::Sticker>(), packs[0].stickers[4]);
    // An address of another scheme, or a bare mxc prefix, yields an empty picture address. The
    // sticker keeps its place all the same: its body is still listed among the four below.
    EXPECT_TRUE(sticker_image_url("https://example.org/cat.png").isEmpty());
    EXPECT_TRUE(sticker_image_url("mxc://").isEmpty());
    const auto bodies =
        p->sticker_model()->data(p->sticker_model()->index(1), StickerRowModel::BodiesRole).toStringList();
    EXPECT_EQ(bodies, (QStringList{"тело 0", "тело 1", "тело 2", "тело 3"}));
}

TEST_F(Picker, CategoryScrollNamesTheHeaderRow) {
    auto p = composer();
    QSignalSpy scrolls(p.get(), &EmojiPicker::scrollRequested);
    const auto anchors = p->anchor_list();
    ASSERT_EQ(anchors.size(), 9);
    const auto last = anchors.back().toMap();
    EXPECT_EQ(last["name"].toString(), QStringLiteral("Флаги"));
    p->scroll_to_category(last["row"].toInt());
    // A row beyond the list emits nothing, so only the valid request is counted.
    p->scroll_to_category(100000);
    ASSERT_EQ(scrolls.size(), 1);
    EXPECT_EQ(scrolls[0][0].toInt(), last["row"].toInt());
}

// A null preference store, an empty loader and a custom catalogue must all be accepted. Without a
// loader there are no tabs even in composer mode. Each catalogue is a named local declared before
// its picker, so it outlives the picker whether that keeps a copy or a reference.
TEST(PickerCatalogue, UnknownGroupShowsADotAndEmptyCatalogueShowsNothing) {
    const std::vector<kivo::emoji::Group> catalogue = {{"Прочее", {{"🛸", "нло"}}}};
    EmojiPicker p(false, {}, {}, nullptr, catalogue);
    EXPECT_EQ(p.anchor_list()[0].toMap()["icon"].toString(), QStringLiteral("•"));
    EXPECT_FALSE(p.has_tabs());
    const std::vector<kivo::emoji::Group> none;
    EmojiPicker empty(false, {}, {}, nullptr, none);
    EXPECT_FALSE(empty.has_rows());
}
