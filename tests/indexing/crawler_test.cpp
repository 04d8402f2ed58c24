// The history crawler against tools/homeserver: real sessions (sign-in, restore), real index files,
// plain and encrypted rooms, failing pages, a failing index, a long absence and the end of the
// session. The live hand-off's write order is checked through the same writer.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <fstream>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "backend/index_hand_off.h"
#include "backend/timeline.h"
#include "content/timeline_entry.h"
#include "core/result_task.h"
#include "indexing/crawler.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/room.h"
#include "matrix/client/room_info.h"
#include "matrix/client/timeline.h"
#include "search/index.h"
#include "search/query.h"
#include "search/search.h"
#include "search/write_queue.h"
#include "session/login.h"
#include "session/restore.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"

using namespace kivo;
using kivo::test::TestHomeserver;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kPassword = "correct horse";

using kivo::test::wait_until;

indexing::CrawlerTimes fast_times() {
    indexing::CrawlerTimes t;
    t.idle = std::chrono::milliseconds(40);
    t.pace = std::chrono::milliseconds(5);
    t.catch_up_interval = std::chrono::milliseconds(100);
    t.failed_step = std::chrono::milliseconds(150);
    t.unopened_room = std::chrono::milliseconds(300);
    t.stall_first = std::chrono::milliseconds(100);
    t.stall_max = std::chrono::milliseconds(300);
    return t;
}

json messages(const std::string& word, int count, std::int64_t newest_ago_ms) {
    json out = json::array();
    for (int i = 0; i < count; ++i)
        out.push_back({{"sender", "bob"},
                       {"body", word + " " + std::to_string(i)},
                       {"ago_ms", newest_ago_ms + static_cast<std::int64_t>(count - i) * 1000}});
    return out;
}

// Old messages, then a long stretch of topic changes, then a few new messages: a history page of
// the middle holds no message at all.
json messages_across_state_stretch() {
    json out = messages("древний", 20, 3'000'000);
    for (int i = 0; i < 250; ++i)
        out.push_back({{"sender", "bob"},
                       {"type", "m.room.topic"},
                       {"state_key", ""},
                       {"content", {{"topic", "тема " + std::to_string(i)}}},
                       {"ago_ms", 2'000'000 - i * 1000}});
    for (auto& m : messages("свежий", 5, 1000)) out.push_back(m);
    return out;
}

json seed(bool with_chronicle) {
    json rooms = json::array();
    auto room = [&](const std::string& name, json msgs) {
        rooms.push_back({{"name", name}, {"creator", "bob"}, {"members", {"alice"}}, {"messages", std::move(msgs)}});
    };
    room("Сад", messages("яблоня", 230, 5000));
    room("Кухня", messages("кастрюля", 150, 5000));
    room("Пустошь", messages_across_state_stretch());
    room("Архив", messages("летопись", 900, 5000));
    if (with_chronicle) room("Хроника", messages("хроника", 2500, 5000));
    return {
        {"users", {{{"localpart", "alice"}, {"password", kPassword}}, {{"localpart", "bob"}, {"password", kPassword}}}},
        {"rooms", rooms}};
}

class Crawler : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_.path() / "seed.json") << seed(with_chronicle()).dump();
        server_ = std::make_unique<TestHomeserver>(
            QStringList{"--seed", QString::fromStdString((dir_.path() / "seed.json").string())});
        ASSERT_TRUE(server_->start()) << server_->error();
        std::filesystem::create_directories(data_dir());
    }

    // A room of 2,500 messages, only where a test needs one that long.
    virtual bool with_chronicle() const { return false; }
    std::filesystem::path data_dir() const { return dir_.path() / "data"; }
    Runtime rt() const { return owner_.handle(); }

    template <class F>
    auto run(F fn) {
        auto task = rt().spawn(std::move(fn));
        return QCoro::waitFor(std::move(task));
    }

    session::SessionOptions options(indexing::CrawlerTimes times = fast_times()) {
        session::SessionOptions o;
        o.start_crawler = indexing::crawler_launcher(times);
        return o;
    }

    std::shared_ptr<session::ActiveSession> sign_in(session::SessionOptions o) {
        auto dir = data_dir();
        auto url = server_->base_url_string();
        auto handle = rt();
        auto session = run(
            [=] { return session::login(handle, dir, url, "alice", mx::SecretString(kPassword), "", o); });
        EXPECT_TRUE(session) << session.error().display();
        return session ? *session : nullptr;
    }

    std::shared_ptr<session::ActiveSession> restore(session::SessionOptions o) {
        auto dir = data_dir();
        auto handle = rt();
        auto session = run([=] { return session::restore_session(handle, dir, o); });
        EXPECT_TRUE(session) << session.error().display();
        return session ? *session : nullptr;
    }

    // Ends the session the way a closed main view does; waits until its client is gone.
    void release(std::shared_ptr<session::ActiveSession>& session) {
        std::weak_ptr<mx::Client> client = session->client;
        session.reset();
        ASSERT_TRUE(wait_until([&] { return client.expired(); }));
    }

    // Room id by name, once sync has brought every seeded room.
    std::map<std::string, std::string> room_ids(const std::shared_ptr<session::ActiveSession>& s,
                                                std::size_t count = 4) {
        std::map<std::string, std::string> ids;
        EXPECT_TRUE(wait_until([&] {
            ids = run([client = s->client]() -> QCoro::Task<std::map<std::string, std::string>> {
                std::map<std::string, std::string> out;
                for (const auto& room : client->joined_rooms()) out[room->info()->name] = room->room_id();
                co_return out;
            });
            return ids.size() >= count;
        }));
        return ids;
    }

    // What the main view does after a room-list update.
    static void list_rooms(const std::shared_ptr<session::ActiveSession>& s, const std::vector<std::string>& ids,
                           std::int64_t activity) {
        std::vector<session::CrawlRoom> rooms;
        for (const auto& id : ids) rooms.push_back({id, activity});
        s->watches->crawl_rooms.set(rooms);
    }

    static std::optional<search::CrawlState> state_of(const std::shared_ptr<session::ActiveSession>& s,
                                                      const std::string& room) {
        std::lock_guard lock(s->watches->crawl_states_mutex);
        auto it = s->watches->crawl_states.find(room);
        if (it == s->watches->crawl_states.end()) return std::nullopt;
        return it->second;
    }
    static bool complete(const std::shared_ptr<session::ActiveSession>& s, const std::vector<std::string>& rooms) {
        for (const auto& r : rooms)
            if (auto st = state_of(s, r); !st || !st->complete) return false;
        return true;
    }

    // Number of indexed messages that match `word` (the index counts up to 1000).
    static std::uint64_t found(const std::shared_ptr<search::SearchIndex>& index, const std::string& word,
                               std::optional<std::string> room = std::nullopt) {
        search::SearchRequest request;
        request.query = search::parse_search_query(word);
        if (room) request.room_ids = std::vector<std::string>{*room};
        return search::search(*index, request).total;
    }

    void inject(const json& failure) {
        auto answer = server_->request("POST", "/_test/fail", failure);
        ASSERT_EQ(answer.status, 200) << answer.raw.toStdString();
    }

    RuntimeOwner owner_;
    TempDir dir_;
    std::unique_ptr<TestHomeserver> server_;
};

TEST_F(Crawler, IndexesTheWholeHistoryOfEveryRoomPlainAndEncrypted) {
    auto s = sign_in(options());
    ASSERT_TRUE(s);
    auto ids = room_ids(s);

    // An encrypted room of our own with messages sent through the encryption layer.
    auto alice = server_->login("alice", kPassword);
    auto created = server_->request(
        "POST", "/_matrix/client/v3/createRoom",
        {{"name", "Тайная"},
         {"initial_state",
          {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}},
        alice.access_token);
    ASSERT_EQ(created.status, 200);
    const std::string secret_room = created.body["room_id"].get<std::string>();
    auto sent = run([client = s->client, secret_room]() -> QCoro::Task<Result<std::shared_ptr<mx::E2eeDriver>>> {
        auto starting = mx::E2eeDriver::start(client);
        auto driver = co_await std::move(starting);
        if (!driver) co_return std::unexpected(driver.error());
        std::shared_ptr<mx::Room> room;
        for (int i = 0; i < 400 && !(room && room->info()->is_encrypted()); ++i) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(25));
            room = client->get_room(*mx::RoomId::parse(secret_room));
        }
        if (!room) co_return fail("no room");
        mx::TimelineBuilder builder(room);
        auto building = builder.build();
        auto timeline = co_await std::move(building);
        if (!timeline) co_return std::unexpected(timeline.error());
        for (int i = 0; i < 25; ++i) {
            json content{{"msgtype", "m.text"}, {"body", "шифровка " + std::to_string(i)}};
            auto sending = (*timeline)->send("m.room.message", content);
            auto handle = co_await std::move(sending);
            if (!handle) co_return std::unexpected(handle.error());
        }
        co_return *driver;
    });
    ASSERT_TRUE(sent) << sent.error().display();
    std::shared_ptr<mx::E2eeDriver> driver = *sent;
    // Wait until the server has all of them, so the crawl sees the whole room.
    ASSERT_TRUE(wait_until([&] {
        auto page = server_->request(
            "GET", "/_matrix/client/v3/rooms/" + test::encode_segment(secret_room) + "/messages?dir=b&limit=100",
            nullptr, alice.access_token);
        int encrypted = 0;
        for (const auto& ev : page.body["chunk"]) encrypted += ev["type"] == "m.room.encrypted";
        return encrypted == 25;
    }));

    std::vector<std::string> all{ids["Сад"], ids["Кухня"], ids["Пустошь"], ids["Архив"], secret_room};
    list_rooms(s, all, 1000);
    ASSERT_TRUE(wait_until([&] { return complete(s, all); }, 120000));

    EXPECT_EQ(found(s->search_index, "яблоня", ids["Сад"]), 230u);
    EXPECT_EQ(found(s->search_index, "кастрюля", ids["Кухня"]), 150u);
    EXPECT_EQ(found(s->search_index, "летопись", ids["Архив"]), 900u);
    EXPECT_EQ(found(s->search_index, "шифровка", secret_room), 25u);
    // Beyond 250 events without a message: a back-fill that measured progress by messages alone
    // would have given up there and called the room complete.
    EXPECT_EQ(found(s->search_index, "свежий", ids["Пустошь"]), 5u);
    EXPECT_EQ(found(s->search_index, "древний", ids["Пустошь"]), 20u);
    EXPECT_TRUE(wait_until([&] { return s->watches->crawl_progress.get() == session::CrawlProgress{5, 5, false}; }));
    EXPECT_GT(s->watches->index_revision.get(), 0u);
    release(s);
    driver.reset();
}

class CrawlerLongRoom : public Crawler {
protected:
    bool with_chronicle() const override { return true; }
};

TEST_F(CrawlerLongRoom, ResumesAfterARestartFromTheStoredPoint) {
    auto s = sign_in(options());
    ASSERT_TRUE(s);
    const std::string chronicle = room_ids(s, 5)["Хроника"];
    const auto search_folder = s->store_folder / "search";
    list_rooms(s, {chronicle}, 1000);
    // Stop once the stored progress covers over a thousand messages (they are a second apart).
    ASSERT_TRUE(wait_until([&] {
        auto st = state_of(s, chronicle);
        return st && st->newest_ts && st->oldest_ts && *st->newest_ts - *st->oldest_ts >= 1'100'000;
    }));
    release(s);

    // The resume point is on disk, and the room is not taken for complete.
    {
        auto index = search::open_search_index(search_folder);
        ASSERT_TRUE(index) << index.error().display();
        const std::vector<std::string> ids{chronicle};
        auto stored = (*index)->load_crawl_states(ids);
        ASSERT_TRUE(stored.contains(chronicle));
        EXPECT_TRUE(stored[chronicle].oldest_event_id);
        EXPECT_FALSE(stored[chronicle].complete);
    }

    auto r = restore(options());
    ASSERT_TRUE(r);
    list_rooms(r, {chronicle}, 1000);
    ASSERT_TRUE(wait_until([&] { return complete(r, {chronicle}); }, 120000));
    EXPECT_EQ(r->search_index->with_state([](search::IndexState& st) { return st.message_total; }), 2500u);
    // Each crawled page raises the revision once: going on from the stored point takes at most
    // fifteen pages, walking the room again from its live end at least twenty-five.
    EXPECT_LE(r->watches->index_revision.get(), 18u);
    release(r);
}

TEST_F(Crawler, FailingPagesAreRetriedAndNeverEndTheRoom) {
    auto s = sign_in(options());
    ASSERT_TRUE(s);
    const std::string kitchen = room_ids(s)["Кухня"];
    inject({{"path_prefix", "/_matrix/client/v3/rooms/" + kitchen + "/messages"},
            {"count", 4},
            {"status", 500},
            {"errcode", "M_UNKNOWN"},
            {"error", "boom"}});
    list_rooms(s, {kitchen}, 1000);
    bool completed_early = false;
    ASSERT_TRUE(wait_until([&] {
        auto st = state_of(s, kitchen);
        if (st && st->complete && found(s->search_index, "кастрюля") < 150) completed_early = true;
        return st && st->complete;
    }));
    EXPECT_FALSE(completed_early);
    EXPECT_EQ(found(s->search_index, "кастрюля"), 150u);
    release(s);
}

TEST_F(Crawler, CatchesUpAfterAnAbsenceLongerThanOneStep) {
    auto times = fast_times();
    times.catch_up_pages = 1;  // every catch-up step stops after one page: the gap takes many steps
    auto s = sign_in(options(times));
    ASSERT_TRUE(s);
    const std::string kitchen = room_ids(s)["Кухня"];
    list_rooms(s, {kitchen}, 1000);
    ASSERT_TRUE(wait_until([&] { return complete(s, {kitchen}); }));
    const auto newest_before = state_of(s, kitchen)->newest_ts;
    release(s);

    // Away while 130 messages arrive; the next sync brings only the newest of them.
    auto bob = server_->login("bob", kPassword);
    for (int i = 0; i < 130; ++i) {
        auto answer = server_->request("PUT",
                                       "/_matrix/client/v3/rooms/" + test::encode_segment(kitchen) +
                                           "/send/m.room.message/gap" + std::to_string(i),
                                       {{"msgtype", "m.text"}, {"body", "пропуск " + std::to_string(i)}},
                                       bob.access_token);
        ASSERT_EQ(answer.status, 200);
    }

    auto r = restore(options(times));
    ASSERT_TRUE(r);
    list_rooms(r, {kitchen}, 2000);
    bool newest_passed_gap = false;
    ASSERT_TRUE(wait_until([&] {
        auto st = state_of(r, kitchen);
        const auto total = found(r->search_index, "пропуск");
        // The newest time moves only once everything above the old one is indexed.
        if (st && st->newest_ts != newest_before && total < 130) newest_passed_gap = true;
        return total == 130 && st && st->newest_ts != newest_before;
    }));
    EXPECT_FALSE(newest_passed_gap);
    EXPECT_EQ(found(r->search_index, "кастрюля"), 150u);
    release(r);
}

TEST_F(Crawler, AFailedIndexWriteIsAFailedPageAndAClosedIndexIdles) {
    auto s = sign_in(options());
    ASSERT_TRUE(s);
    const std::string garden = room_ids(s)["Сад"];
    // The index refuses every message write, as a full disk would.
    s->search_index->with_state([](search::IndexState& state) {
        ASSERT_TRUE(
            state.conn->exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON message "
                             "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    });
    list_rooms(s, {garden}, 1000);
    // Several attempts go by; none of them counts as indexed.
    ASSERT_TRUE(wait_until([&] { return s->watches->index_revision.get() >= 3; }));
    auto st = state_of(s, garden);
    EXPECT_TRUE(!st || (!st->complete && !st->newest_ts && !st->oldest_event_id));
    EXPECT_EQ(found(s->search_index, "яблоня"), 0u);

    // Closed: the crawler waits and writes nothing.
    s->search_index->with_state([](search::IndexState& state) {
        ASSERT_TRUE(state.conn->exec("DROP TRIGGER refuse"));
        state.clear();
    });
    // A step already under way may still fail its page; after that nothing more is tried (failed
    // rooms come back every 150 ms here, so a crawler that kept trying would never stay quiet).
    auto revision = s->watches->index_revision.get();
    auto quiet_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(
        [&] {
            if (auto now = s->watches->index_revision.get(); now != revision) {
                revision = now;
                quiet_since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - quiet_since > std::chrono::milliseconds(1000);
        },
        10000));
    EXPECT_FALSE(state_of(s, garden));
    EXPECT_EQ(s->watches->crawl_progress.get(), (session::CrawlProgress{1, 0, false}));

    // Open again: the room is indexed whole.
    s->search_index->open_or_reset();
    ASSERT_TRUE(wait_until([&] { return complete(s, {garden}); }));
    EXPECT_EQ(found(s->search_index, "яблоня"), 230u);
    release(s);
}

TEST_F(Crawler, StopsAndLetsTheIndexCloseWhenTheSessionEnds) {
    auto s = sign_in(options());
    ASSERT_TRUE(s);
    const std::string archive = room_ids(s)["Архив"];
    list_rooms(s, {archive}, 1000);
    ASSERT_TRUE(wait_until([&] { return s->watches->index_revision.get() >= 2; }));
    std::weak_ptr<search::SearchIndex> index = s->search_index;
    auto scope = s->scope;
    release(s);
    // Every task of the session ended, the crawler included, and nothing holds the index open.
    ASSERT_TRUE(wait_until([&] { return scope->running() == 0 && index.expired(); }, 20000));
}

TEST_F(Crawler, AnOpenRoomHandsItsMessagesToTheIndexAsTheyArrive) {
    auto s = sign_in(session::SessionOptions{});  // no crawler: only the open room writes
    ASSERT_TRUE(s);
    const std::string garden = room_ids(s)["Сад"];
    auto client = s->client;
    backend::IndexHandOff hand_off{s->index_writer, s->watches};
    auto opened = run([client, garden, hand_off] { return backend::open_room_timeline(client, garden, hand_off); });
    ASSERT_TRUE(opened) << opened.error().display();
    // The initial list: what the timeline holds right away.
    ASSERT_TRUE(wait_until([&] { return found(s->search_index, "яблоня") > 0; }));
    const auto initial = found(s->search_index, "яблоня");
    EXPECT_LT(initial, 230u);  // the rest is the crawler's work

    auto bob = server_->login("bob", kPassword);
    auto answer = server_->request(
        "PUT", "/_matrix/client/v3/rooms/" + test::encode_segment(garden) + "/send/m.room.message/live1",
        {{"msgtype", "m.text"}, {"body", "свежая новость"}}, bob.access_token);
    ASSERT_EQ(answer.status, 200);
    ASSERT_TRUE(wait_until([&] { return found(s->search_index, "новость") == 1; }));
    EXPECT_EQ(found(s->search_index, "яблоня"), initial);

    auto timeline = std::make_shared<backend::OpenedTimeline>(std::move(*opened));
    run([timeline = std::move(timeline)]() mutable -> QCoro::Task<void> {
        timeline.reset();
        co_return;
    });
    client.reset();
    release(s);
}

content::TimelineEntry message_entry(const std::string& event_id, const std::string& text) {
    content::MessageEntry m;
    m.event_id = content::SharedString(event_id);
    m.item_id = *mx::EventId::parse(event_id);
    m.sender_id = "@bob:localhost";
    m.sender_name = "Bob";
    m.timestamp = 1'700'000'000'000;
    auto body = std::make_shared<content::RenderedBody>();
    body->text = text;
    m.content.kind = content::MessageContent::Text{body};
    return content::TimelineEntry{content::SharedString(event_id), content::TimelineEntry::Message(std::move(m))};
}

TEST(LiveHandOff, VersionsOfOneMessageAreWrittenInTheOrderTheyCame) {
    RuntimeOwner owner;
    TempDir dir;
    auto index = search::open_search_index(dir.path() / "search");
    ASSERT_TRUE(index) << index.error().display();
    auto status = session::create_status_watches(true);
    backend::IndexHandOff hand_off{search::IndexWriter::create(owner.handle(), *index), status};

    // Each edit comes as a batch of its own, one right after the other, as a timeline sends them;
    // a batch with no message (a removal) brings nothing.
    constexpr int kVersions = 300;
    for (int i = 0; i < kVersions; ++i) {
        std::vector<content::ListSplice<content::TimelineEntry>> batch;
        batch.push_back({content::ListSplice<content::TimelineEntry>::Splice{
            {message_entry("$edited:localhost", "правка " + std::to_string(i))}, 0, 1}});
        backend::index_new_messages(hand_off, "!room:localhost", batch);
        backend::index_new_messages(hand_off, "!room:localhost",
                                    {{content::ListSplice<content::TimelineEntry>::Splice{{}, 0, 1}}});
    }
    ASSERT_TRUE(wait_until([&] { return status->index_revision.get() == kVersions; }));
    search::SearchRequest request;
    request.query = search::parse_search_query("правка");
    auto page = search::search(**index, request);
    ASSERT_EQ(page.hits.size(), 1u);
    EXPECT_EQ(page.hits[0].stored_message.text, "правка " + std::to_string(kVersions - 1));
}

}  // namespace
