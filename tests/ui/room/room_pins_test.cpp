#include "ui/room/room_pins.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/runtime.h"

using namespace kivo::ui::room;

// The bar without a timeline to read previews from: which message it shows and when it moves.
TEST(RoomPins, ShowsTheNewestFirstStepsBackAndStaysOnAnUnchangedList) {
    kivo::RuntimeOwner owner;
    RoomPins pins(owner.handle(), nullptr);
    QSignalSpy changed(&pins, &RoomPins::changed);
    EXPECT_EQ(pins.count(), 0);
    EXPECT_TRUE(pins.title().isEmpty());
    EXPECT_TRUE(pins.text().isEmpty());
    pins.step_pinned_bar();  // nothing pinned: nothing to step
    EXPECT_EQ(changed.size(), 0);

    pins.set_pinned({"$a", "$b", "$c"}, nullptr);
    EXPECT_EQ(pins.count(), 3);
    EXPECT_TRUE(pins.is_pinned("$b"));
    EXPECT_FALSE(pins.is_pinned("$d"));
    EXPECT_TRUE(pins.previews().empty());  // none asked without a timeline
    EXPECT_EQ(pins.text(), QStringLiteral("Загрузка…"));
    EXPECT_TRUE(pins.sender().isEmpty());

    struct Step {
        std::size_t index;
        const char* title;
        int active;
    };
    // From the newest back to the oldest, then round to the newest again.
    const std::vector<Step> steps = {{2, "Закреплённое сообщение #3", 2},
                                     {1, "Закреплённое сообщение #2", 1},
                                     {0, "Закреплённое сообщение #1", 0},
                                     {2, "Закреплённое сообщение #3", 2}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        if (i > 0) pins.step_pinned_bar();
        EXPECT_EQ(pins.index(), steps[i].index);
        EXPECT_EQ(pins.title(), QString::fromUtf8(steps[i].title));
        EXPECT_EQ(pins.segments(), 3);
        EXPECT_EQ(pins.active_segment(), steps[i].active);
    }
    pins.step_pinned_bar();
    ASSERT_EQ(pins.index(), 1u);

    // The watcher sends the same list on other changes of the room: the bar stays where it was.
    changed.clear();
    pins.set_pinned({"$a", "$b", "$c"}, nullptr);
    EXPECT_EQ(changed.size(), 0);
    EXPECT_EQ(pins.index(), 1u);

    // A changed list shows its newest again; an emptied one shows nothing.
    pins.set_pinned({"$a", "$c"}, nullptr);
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(pins.index(), 1u);
    EXPECT_EQ(pins.title(), QStringLiteral("Закреплённое сообщение #2"));
    pins.set_pinned({}, nullptr);
    EXPECT_EQ(pins.count(), 0);
    EXPECT_EQ(pins.index(), 0u);
    EXPECT_TRUE(pins.title().isEmpty());
    EXPECT_TRUE(pins.text().isEmpty());
}
