// Where the picker opens for the control that opened it, and that its emoji are drawn in colour,
// a joined sequence as one glyph (pixels of the offscreen frame).
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>

#include <memory>

#include "platform/platform.h"
#include "shell/prefs.h"
#include "support/pixels.h"
#include "support/temp_dir.h"
#include "support/view_harness.h"
#include "ui/components/theme.h"
#include "ui/emoji/emoji_picker.h"
#include "ui/emoji/picker_place.h"

using namespace kivo::ui::emoji;
using kivo::test::wait_until;

namespace {

// One placement: the anchor point and window size go in, the expected top left corner of the
// picker comes out. The description is printed when the case fails.
struct PlaceCase {
    const char* what;
    QPointF anchor;
    QSizeF window;
    QPointF corner;
};

class PickerPlace : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PickerPlace, FromTheAnchor) {
    const auto& c = GetParam();
    EXPECT_EQ(picker_place(c.anchor, c.window), c.corner) << c.what;
}

// The corners fit a picker of 348 by 392. Case one: x is 1000 + 44 - 348 = 696 and y is 780 - 410
// = 370. Case two: 300 + 44 - 348 = -4 is raised to 8, and with no room above, y is 150 + 24 =
// 174. Case three stops at 1280 - 348 - 8 = 924. Case four stops at 420 - 392 - 8 = 20. In case
// five the right limit, 300 - 348 - 8 = -56, wins over the left limit of 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickerPlace,
    ::testing::Values(
        PlaceCase{"the composer's button: above, right edge 44 px past it", {1000, 780}, {1280, 820}, {696, 370}},
        PlaceCase{"a message high up: below the click, kept 8 px in", {300, 150}, {1280, 820}, {8, 174}},
        PlaceCase{"near the right edge: kept inside", {1270, 600}, {1280, 820}, {924, 190}},
        PlaceCase{"no room above or below: the bottom limit", {600, 400}, {1280, 420}, {296, 20}},
        PlaceCase{"a window too narrow for both limits: the right one", {100, 600}, {300, 820}, {-56, 190}}));

class PickerColours : public ::testing::Test {
protected:
    void SetUp() override {
        // As at start-up: the theme's fonts are in place before the first picture is drawn.
        theme_.apply_theme(false);
        picker_ = std::make_unique<EmojiPicker>(false, std::vector<std::string>{}, StickerLoader{}, &prefs_);
        ASSERT_TRUE(
            ui_.load(QUrl("qrc:/Kivo/Ui/Emoji/EmojiPicker.qml"), {{"view", QVariant::fromValue(picker_.get())}}))
            << ui_.error().toStdString();
        ASSERT_TRUE(ui_.show());
    }
    // The QML goes first, while the picker and theme it uses are still alive.
    void TearDown() override { ui_.unload(); }

    kivo::ui::Theme theme_{nullptr};
    TempDir dir_;
    kivo::prefs::PrefsStore prefs_{dir_.path(), kivo::prefs::Prefs{}};
    kivo::test::ViewHarness ui_{{348, 392}};
    std::unique_ptr<EmojiPicker> picker_;
};

}  // namespace

TEST_F(PickerColours, ColourEmojiAreColouredAndJoinedInThePicker) {
    ASSERT_FALSE(kivo::platform::colour_emoji_fonts().isEmpty()) << "Noto Color Emoji is installed by install-deps";
    for (const bool dark : {false, true}) {
        theme_.apply_theme(dark);
        // The second emoji is a joined sequence: a heart and a fire held together by a zero-width
        // joiner.
        for (const QString emoji : {QStringLiteral("😀"), QStringLiteral("❤️‍🔥")}) {
            SCOPED_TRACE(emoji.toStdString() + (dark ? " dark" : " light"));
            picker_->set_search_text(emoji);
            // A search has no header, so its match sits in row 0. The text is compared too, since
            // the cell of the previous round may still be shown.
            ASSERT_TRUE(wait_until([&] { return ui_.shown("e0-0") && ui_.text("e0-0") == emoji; }))
                << ui_.text("e0-0").toStdString() << " " << ui_.text("e0-0").toStdString();
            // The window takes the same colour that is passed to ink_of, so the glyph is measured
            // against a known background in both themes.
            ui_.window()->setColor(theme_.popover());
            const QImage frame = ui_.window()->grabWindow();
            const auto ink = kivo::test::ink_of(frame, ui_.find("e0-0"), theme_.popover());
            EXPECT_GT(ink.coloured, 60) << "a monochrome outline has no coloured pixels";
            EXPECT_EQ(ink.runs, 1) << "one glyph, not its parts side by side";
        }
    }
    ui_.shoot("picker-colour-emoji");
    theme_.apply_theme(false);
}
