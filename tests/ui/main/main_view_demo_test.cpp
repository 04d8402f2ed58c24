// The demo account of scripts/run --demo, as a person starting the program sees it.
#include "main_view_fixture.h"

using namespace main_view_test;

class DemoAccount : public MainViewTest {
protected:
    void SetUp() override { start_server(KIVO_DEMO_SEED); }
};

TEST_F(DemoAccount, ShowsItsRoomsFoldersAndUnreadCountsLive) {
    open(true, {}, {}, "alice", "alice-demo");
    wait_for_rooms(5);
    // The encrypted room has no messages; its creation is its latest activity.
    EXPECT_EQ(row_names(), (std::vector<std::string>{"Encrypted", "Team", "Лобби", "Иван Петров", "Книжный клуб"}));
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("folder-work") && shown("folder-books"); }, kServerWaitMs));
    EXPECT_EQ(view_->folders()->tabs()[0].name, "Работа");
    // The test server takes no own message as a read receipt: every room with others' messages counts.
    EXPECT_EQ(view_->folders()->tabs()[0].count_text, "2");
    EXPECT_EQ(view_->folders()->tabs()[1].count_text, "1");
    EXPECT_EQ(text("unread-count"), "4");
    shoot("main-demo");

    // A message from another client moves its room to the top, one more in its count.
    const auto before = view_->rooms()->rows().back().unread_notifications;
    const auto bob = server_->login("ivan", "ivan-demo");
    const auto joined = server_->request("GET", "/_matrix/client/v3/joined_rooms", nullptr, bob.access_token);
    std::string books;
    for (const auto& id : joined.body["joined_rooms"]) {
        const auto name = server_->request(
            "GET", "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(id) + "/state/m.room.name/", nullptr,
            bob.access_token);
        if (name.body.value("name", "") == "Книжный клуб") books = id.get<std::string>();
    }
    ASSERT_FALSE(books.empty());
    server_->request("PUT",
                     "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(books) + "/send/m.room.message/demo1",
                     {{"msgtype", "m.text"}, {"body", "hello"}}, bob.access_token);
    ASSERT_TRUE(kivo::test::wait_until([&] { return row_names().front() == "Книжный клуб"; }, kServerWaitMs))
        << testing::PrintToString(row_names());
    const QString badge = "room-" + QString::fromStdString(books) + "-badge";
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown(badge); }));
    EXPECT_EQ(text(badge), QString::number(before + 1));
}
