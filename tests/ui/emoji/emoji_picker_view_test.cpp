// The real EmojiPicker.qml offscreen: what a person sees and presses in both modes.
#include <gtest/gtest.h>

#include <QFuture>
#include <QPromise>
#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>
#include <qcoro/qcorofuture.h>

#include <memory>

#include "shell/prefs.h"
#include "support/temp_dir.h"
#include "support/view_harness.h"
#include "ui/emoji/emoji_glyph.h"
#include "ui/emoji/emoji_picker.h"

// A statically linked QML plugin is pulled in only when something refers to it; without this line
// the module's types may not be found at run time.
Q_IMPORT_QML_PLUGIN(Kivo_Ui_EmojiPlugin)

using namespace kivo::ui::emoji;
using kivo::test::wait_until;
using Packs = std::vector<kivo::packs::StickerPack>;

namespace {

const QUrl kPicker("qrc:/Kivo/Ui/Emoji/EmojiPicker.qml");

// Loads the QML against a real EmojiPicker, so a press travels through the item into the picker
// and comes back as a signal or a changed item. Items are found by object name: e and st cells
// carry row and column, so e1-0 is the first cell of row 1, just under the first header.
class PickerView : public ::testing::Test {
protected:
    TempDir dir_;
    kivo::prefs::PrefsStore prefs_{dir_.path(), kivo::prefs::Prefs{}};
    kivo::test::ViewHarness ui_{{348, 392}};
    // Declared after ui_, so it is destroyed first. The view must therefore be unloaded before the
    // members go, which TearDown does.
    std::unique_ptr<EmojiPicker> picker_;
    // Holds one load at a time: a new load replaces the promise, so a test answers the current one
    // before starting the next.
    std::shared_ptr<QPromise<kivo::Result<Packs>>> pending_;
    int loads_ = 0;

    StickerLoader loader() {
        return [this]() -> QCoro::Task<kivo::Result<Packs>> {
            ++loads_;
            pending_ = std::make_shared<QPromise<kivo::Result<Packs>>>();
            pending_->start();
            auto future = pending_->future();
            co_await future;
            co_return future.result();
        };
    }
    // Requires a running load, since the promise is used without a null check. The slot is emptied
    // before finishing, so a load started in response would not have its own promise cleared.
    void answer(kivo::Result<Packs> result) {
        auto p = std::exchange(pending_, nullptr);
        p->addResult(std::move(result));
        p->finish();
    }
    // The picker must exist before the QML loads, because it is handed over as the view property.
    // A failed assertion here leaves only this helper; the calling test goes on running.
    void open(bool reaction, std::vector<std::string> selected = {}) {
        picker_ = std::make_unique<EmojiPicker>(reaction, std::move(selected), loader(), &prefs_);
        ASSERT_TRUE(ui_.load(kPicker, {{"view", QVariant::fromValue(picker_.get())}})) << ui_.error().toStdString();
        ASSERT_TRUE(ui_.show());
    }
    void TearDown() override { ui_.unload(); }
};

}  // namespace

TEST_F(PickerView, ComposerModeSearchesAndChoosesWhileStayingOpen) {
    open(false);
    EXPECT_TRUE(ui_.shown("tab-emoji"));
    EXPECT_TRUE(ui_.shown("tab-stickers"));
    // The search box has the focus from the start, so a person can type without clicking first.
    EXPECT_EQ(ui_.focused_name(), QStringLiteral("emoji-search"));
    EXPECT_TRUE(ui_.shown("cat-Смайлики"));
    EXPECT_TRUE(ui_.shown("e1-0"));
    QSignalSpy chosen(picker_.get(), &EmojiPicker::emojiChosen);
    ui_.click("e1-0");
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen[0][0].toString(), QStringLiteral("😀"));
    EXPECT_TRUE(ui_.shown("emoji-search"));  // the picker never closes itself

    // The click puts the keys back in the search box, whatever the emoji click did to the focus.
    ui_.click("emoji-search");
    ui_.type(QStringLiteral("кит"));
    EXPECT_EQ(picker_->search_text(), QStringLiteral("кит"));
    EXPECT_FALSE(ui_.shown("cat-Смайлики"));
    // Nine matches fill row 0 and leave one in row 1, so e1-0 exists and e1-1 does not.
    EXPECT_TRUE(ui_.shown("e1-0"));
    EXPECT_FALSE(ui_.shown("e1-1"));  // a short row keeps its empty cells empty
    ui_.shoot("emoji-picker-search");
    ui_.key(Qt::Key_Return);
    ASSERT_EQ(chosen.size(), 2);
    EXPECT_EQ(chosen[1][0].toString(), QStringLiteral("👲"));

    ui_.type(QStringLiteral("щщщ"));
    EXPECT_TRUE(ui_.shown("emoji-empty"));
    EXPECT_EQ(ui_.text("emoji-empty"), QStringLiteral("Ничего не найдено"));
    // The empty message replaces the list; the two are not shown together.
    EXPECT_FALSE(ui_.shown("emoji"));

    QSignalSpy closed(picker_.get(), &EmojiPicker::closeRequested);
    // Shift is held to show that a modifier does not stop Escape from asking to close.
    ui_.key(Qt::Key_Escape, Qt::ShiftModifier);
    EXPECT_EQ(closed.size(), 1);
}

TEST_F(PickerView, CategoryButtonBringsItsHeaderToTheTop) {
    open(false);
    ui_.shoot("emoji-picker");
    const auto anchor = picker_->anchors().at(4);  // "Места"
    ASSERT_TRUE(ui_.click(QStringLiteral("cat-") + QString::fromStdString(anchor.name)));
    auto* list = qobject_cast<QQuickItem*>(ui_.find("emoji"));
    ASSERT_NE(list, nullptr);
    // Scrolling takes effect in a later pass of the event loop, so the test waits for the list to
    // leave the top.
    ASSERT_TRUE(wait_until([&] { return list->property("contentY").toDouble() > 0; }, 5000));
    // Headers and emoji rows share one height of 38 px, so a header's offset is its row times 38.
    // The first non-zero offset must already be the final one, which holds only while the jump is
    // not animated.
    EXPECT_DOUBLE_EQ(list->property("contentY").toDouble(), 38.0 * static_cast<double>(anchor.row));
}

TEST_F(PickerView, ReactionModeHasNoTabsAndHighlightsOwnReactions) {
    open(true, {"😀"});
    EXPECT_FALSE(ui_.shown("tab-emoji"));
    EXPECT_FALSE(ui_.shown("tab-stickers"));
    ASSERT_TRUE(ui_.shown("e1-0"));
    // Reads the colour of the cell's background item. The cell must exist, as the result of find()
    // is used unchecked; the assertion above ensures it for e1-0.
    const auto fill = [&](const char* name) {
        return ui_.find(name)->property("background").value<QQuickItem*>()->property("color").value<QColor>();
    };
    // Only transparency is compared, so the highlight may change colour with the theme without
    // breaking the test.
    EXPECT_NE(fill("e1-0").alpha(), 0);
    EXPECT_EQ(fill("e1-1").alpha(), 0);
    ui_.shoot("emoji-picker-reaction");
}

// One status text serves loading, failure and the empty case, and gives way to the tiles once
// packs arrive. The retry button is there only after a failure and goes as soon as the new load
// starts.
TEST_F(PickerView, StickerFaceShowsLoadingFailureRetryAndTiles) {
    open(false);
    ui_.click("tab-stickers");
    EXPECT_EQ(ui_.text("stickers-status"), QStringLiteral("Загрузка…"));
    answer(kivo::fail("нет сети"));
    ASSERT_TRUE(wait_until([&] { return ui_.shown("stickers-retry"); }, 5000));
    EXPECT_EQ(ui_.text("stickers-status"), QStringLiteral("Не удалось загрузить стикеры"));
    ui_.click("stickers-retry");
    EXPECT_EQ(loads_, 2);
    EXPECT_FALSE(ui_.shown("stickers-retry"));
    kivo::packs::StickerPack pack{"user", "Личные стикеры", {}};
    for (int i = 0; i < 5; ++i)
        pack.stickers.push_back(
            {"s" + std::to_string(i), "кот " + std::to_string(i), "mxc://h/" + std::to_string(i), {}});
    answer(Packs{pack});
    // Five stickers make row 1 with four tiles and row 2 with one, so st2-0 is sticker s4 and
    // st2-1 stays empty.
    ASSERT_TRUE(wait_until([&] { return ui_.shown("st2-0"); }, 5000));
    EXPECT_TRUE(ui_.shown("st1-3"));
    EXPECT_FALSE(ui_.shown("st2-1"));
    EXPECT_FALSE(ui_.shown("stickers-status"));
    QSignalSpy chosen(picker_.get(), &EmojiPicker::stickerChosen);
    ui_.click("st2-0");
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen[0][0].value<kivo::packs::Sticker>().shortcode, "s4");
    ui_.shoot("emoji-picker-stickers");

    // Back on the emoji face the search box has the keys again.
    ui_.click("tab-emoji");
    EXPECT_TRUE(ui_.shown("emoji-search"));
    // Leaving the sticker face starts no load; the two counted are the failed one and its retry.
    EXPECT_EQ(loads_, 2);
}

TEST_F(PickerView, NoPacksSaysSo) {
    open(false);
    ui_.click("tab-stickers");
    answer(Packs{});
    // Waits for the wording, not for the item to appear, because the same item was already visible
    // with the loading text.
    ASSERT_TRUE(
        wait_until([&] { return ui_.text("stickers-status") == QStringLiteral("В этом чате нет стикеров"); }, 5000));
    EXPECT_FALSE(ui_.shown("stickers"));
}

// A cell's picture is drawn once per emoji, size and pixel ratio, and then shared; it scales
// with the ratio.
TEST(EmojiGlyphPicture, IsDrawnOnceAndShared) {
    const QImage first = EmojiGlyph::picture(QStringLiteral("😀"), 22, 1.0);
    ASSERT_FALSE(first.isNull());
    // Copies of a QImage share one cache key, while a separately drawn picture gets its own. Equal
    // keys therefore prove reuse, which comparing pixels could not.
    EXPECT_EQ(EmojiGlyph::picture(QStringLiteral("😀"), 22, 1.0).cacheKey(), first.cacheKey());
    // Looks for one pixel that is not fully transparent and stops there; a missing glyph could
    // otherwise pass as a valid but blank image.
    bool drawn = false;
    for (int y = 0; y < first.height() && !drawn; ++y)
        for (int x = 0; x < first.width() && !drawn; ++x) drawn = first.pixelColor(x, y).alpha() > 0;
    EXPECT_TRUE(drawn);
    const QImage sharp = EmojiGlyph::picture(QStringLiteral("😀"), 22, 2.0);
    // At ratio 2 the picture has twice the pixels each way but the same logical size, so it looks
    // sharper without growing in the layout.
    EXPECT_EQ(sharp.size(), first.size() * 2);
    EXPECT_EQ(sharp.deviceIndependentSize(), first.deviceIndependentSize());
    EXPECT_NE(EmojiGlyph::picture(QStringLiteral("🐳"), 22, 1.0).cacheKey(), first.cacheKey());
}
