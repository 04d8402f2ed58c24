#include "ui/room/room_media.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/runtime.h"
#include "timeline_fixtures.h"
#include "ui/room/timeline_model.h"

using namespace kivo::ui::room;
using namespace timeline_fixtures;

namespace {

json media_event(const std::string& msgtype, const std::string& body, json info) {
    return {{"type", "m.room.message"},
            {"sender", "@bob:example.org"},
            {"origin_server_ts", 1000},
            {"content", {{"msgtype", msgtype}, {"body", body}, {"url", "mxc://example.org/x"}, {"info", info}}}};
}

}  // namespace

// The viewer over the rows of the model, without a server: which rows open it, one at a time, and
// its closing; rows that are no media of their kind do nothing.
TEST(RoomMedia, TheViewerOpensForImagesOnlyOneAtATime) {
    kivo::RuntimeOwner owner;
    TimelineModel model;
    json sticker = media_event("m.image", "стикер", {{"mimetype", "image/png"}, {"w", 8}, {"h", 8}});
    sticker["type"] = "m.sticker";
    sticker["content"].erase("msgtype");
    model.reset({from_event("img", media_event("m.image", "кот.png", {{"mimetype", "image/png"}, {"w", 64}, {"h", 48}}),
                            "Bob Stone"),
                 from_event("sticker", sticker, "Bob Stone"), text("txt", "@bob:example.org", 2000)});
    RoomMedia media(owner.handle(), nullptr, &model, {}, nullptr);
    QSignalSpy changed(&media, &RoomMedia::lightboxChanged);
    QSignalSpy closed(&media, &RoomMedia::lightboxClosed);
    QSignalSpy notices(&media, &RoomMedia::notice);

    for (const char* row : {"sticker", "txt", "missing"}) {
        SCOPED_TRACE(row);
        media.activate_attachment(QString::fromUtf8(row));
        media.play_audio(QString::fromUtf8(row));
        media.seek_audio(QString::fromUtf8(row), 0.5);
        EXPECT_EQ(media.lightbox(), nullptr);
    }
    EXPECT_EQ(changed.size(), 0);

    media.activate_attachment(QStringLiteral("img"));
    ASSERT_NE(media.lightbox(), nullptr);
    EXPECT_EQ(media.lightbox()->title(), QStringLiteral("Bob Stone"));
    EXPECT_EQ(media.lightbox()->file_name(), QStringLiteral("кот.png"));
    const auto* first = media.lightbox();
    media.activate_attachment(QStringLiteral("img"));  // a second one replaces the first
    EXPECT_NE(media.lightbox(), first);
    EXPECT_EQ(changed.size(), 2);

    media.lightbox()->close_clicked();  // queued: the viewer's own handler must not see it go
    EXPECT_NE(media.lightbox(), nullptr);
    ASSERT_TRUE(kivo::test::wait_until([&] { return media.lightbox() == nullptr; }));
    EXPECT_EQ(closed.size(), 1);
    media.close_lightbox();  // nothing open: nothing to tell
    EXPECT_EQ(closed.size(), 1);
    EXPECT_EQ(changed.size(), 3);
    // Without a client nothing downloads and nothing fails aloud.
    media.save_attachment(QStringLiteral("img"));
    media.open_media_externally(QStringLiteral("img"));
    EXPECT_EQ(notices.size(), 0);
    EXPECT_EQ(media.task_count(), 0u);
}
