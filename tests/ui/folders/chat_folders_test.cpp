// The folder store against tools/homeserver: alice is signed in through the session layer, and her
// second device (alice2_) plays the other client and reads what the server holds. The cache files
// are real files in the test's data folder.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QTest>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/signed_in_test.h"
#include "core/files.h"
#include "core/log.h"
#include "support/temp_dir.h"
#include "ui/folders/chat_folders.h"

using kivo::folders::Cache;
using kivo::folders::Edit;
using kivo::folders::FolderDocument;
using kivo::test::encode_segment;
using kivo::ui::chat_folders::ChatFolders;
using kivo::ui::chat_folders::ChatFoldersOptions;
using kivo::ui::chat_folders::kFolderSyncErrorText;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

const bool kPrivateKeys = [] {
    static TempDir config;
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    setenv("KIVO_KEYRING", "file", 1);
    return true;
}();

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> ids_of(const FolderDocument& document) {
    std::vector<std::string> out;
    for (const auto& f : document.folders) out.push_back(f.id);
    return out;
}

std::vector<std::string> names_of(const FolderDocument& document) {
    std::vector<std::string> out;
    for (const auto& f : document.folders) out.push_back(f.name);
    return out;
}

TEST(ChatFolderNames, CacheFileNamesKeepOnlyAsciiLettersAndDigits) {
    struct Case {
        std::string user_id;
        std::string file_name;
    };
    const std::vector<Case> cases = {
        {"@alice:localhost", "folders-_alice_localhost.json"},
        {"@Bob.2:example.org", "folders-_Bob_2_example_org.json"},
        {"@жора:h", "folders-______h.json"},  // one "_" per character, not per byte
        {"@a/../b:h", "folders-_a____b_h.json"},
        {"", "folders-.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(kivo::ui::chat_folders::folder_cache_file_name(c.user_id), c.file_name);
}

TEST(ChatFolderNames, NewFolderIdsAreUpperCaseVersionFourUuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto id = kivo::ui::chat_folders::new_folder_id();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(id[k], '-') << id;
            } else {
                EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'A' && id[k] <= 'F')) << id;
            }
        }
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

class ChatFoldersTest : public kivo::test::SignedInTest {
protected:
    static constexpr auto kWait = 15000;

    std::unique_ptr<ChatFolders> open(ChatFoldersOptions options = {.periodic = 1h}) {
        auto store = std::make_unique<ChatFolders>(rt(), client_, dir_.path(), alice_, options);
        QObject::connect(store.get(), &ChatFolders::changed,
                         [this, s = store.get()] { errors_seen_.push_back(s->sync_error().value_or("")); });
        return store;
    }
    // Waits for the sync started at construction (or any running one) to end.
    static void settle(const ChatFolders& store) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !store.syncing(); }, kWait));
    }
    std::filesystem::path cache_path() const { return dir_.path() / ("folders-" + stem() + ".json"); }
    std::string stem() const { return kivo::ui::chat_folders::folder_cache_file_stem(alice_); }
    static Cache cache_of(const ChatFolders& store) {
        return Cache{store.document(), store.pending(), store.user_id()};
    }
    Cache cached() const {
        auto parsed = kivo::folders::parse_folder_cache(read_text(cache_path()));
        EXPECT_TRUE(parsed) << parsed.error().display();
        return parsed ? *parsed : Cache{};
    }

    std::string folders_path() const {
        return "/_matrix/client/v3/user/" + encode_segment(alice_) + "/account_data/chat.kivo.folders";
    }
    kivo::test::HttpAnswer server_document() {
        return server_.request("GET", folders_path(), nullptr, alice2_.access_token);
    }
    void put_document(const json& content) {
        ASSERT_EQ(server_.request("PUT", folders_path(), content, alice2_.access_token).status, 200);
    }
    // Waits until our client's sync has brought `content`, so no late arrival starts a sync.
    void wait_synced(const json& content) {
        auto client = client_;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                auto now = run([client]() -> QCoro::Task<std::optional<json>> {
                    co_return client->account_data("chat.kivo.folders");
                });
                return now == content;
            },
            kWait));
    }
    void refuse_writes(int count) {
        json rule = {{"method", "PUT"},
                     {"path_prefix", folders_path()},
                     {"count", count},
                     {"status", 403},
                     {"errcode", "M_FORBIDDEN"}};
        ASSERT_EQ(server_.request("POST", "/_test/fail", rule).status, 200);
    }
    // Holds the next request for the document at the server: a sync can end without the event loop
    // (a finished backend run resumes its awaiter at once), so checks of the state before it need this.
    void delay_next(int ms) {
        json rule = {{"path_prefix", folders_path()}, {"count", 1}, {"ms", ms}};
        ASSERT_EQ(server_.request("POST", "/_test/delay", rule).status, 200);
    }
    void record() {
        ASSERT_EQ(server_.request("POST", "/_test/record", {{"path_prefix", folders_path()}}).status, 200);
    }
    // Takes what the server recorded since the last look.
    void collect() {
        const auto answer = server_.request("GET", "/_test/recorded");
        for (const auto& r : answer.body["requests"]) {
            if (r["method"] == "PUT") puts_.push_back(json::parse(r["body"].get<std::string>()));
            else ++reads_;
        }
    }
    // The bodies of the document writes since the last look.
    std::vector<json> written() {
        collect();
        return std::exchange(puts_, {});
    }
    // Waits until a read of the document has reached the server.
    void wait_for_read() {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                collect();
                return std::exchange(reads_, 0) > 0;
            },
            kWait));
    }

    std::vector<std::string> errors_seen_;  // sync_error at every notification, "" for none
    std::vector<json> puts_;
    int reads_ = 0;
};

TEST_F(ChatFoldersTest, CacheFilesThatCannotBeUsedAreLoggedAndKeptAside) {
    const Cache good{FolderDocument{1, {{"f1", "Работа", {"!a:h"}, json::object()}}, json::object()},
                     {Edit{Edit::Delete{"f9"}}}};
    const std::string good_text = kivo::folders::serialize_folder_cache(good);
    // "@alice.localhost" gives the same file name as alice's own id.
    Cache theirs = good;
    theirs.owner = "@alice.localhost";
    ASSERT_EQ(kivo::ui::chat_folders::folder_cache_file_stem(theirs.owner), stem());
    struct Case {
        const char* what;
        std::optional<std::string> text;  // none: no file
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt},
        {"empty", ""},
        {"truncated", good_text.substr(0, good_text.size() / 2)},
        {"not JSON", "папки"},
        {"wrong type of document", R"({"document":{"version":"1"},"pending":[]})"},
        {"pending not a list", R"({"document":{"version":1},"pending":"x"})"},
        {"unknown edit", R"({"document":{"version":1},"pending":[{"Drop":{"id":"f1"}}]})"},
        {"member twice", R"({"document":{"version":1},"document":{"version":1},"pending":[]})"},
        {"a list", "[]"},
        {"owner not a string", R"({"document":{"version":1},"pending":[],"user_id":1})"},
        {"another account's", kivo::folders::serialize_folder_cache(theirs)},
    };
    auto logger = kivo::log::get("kivo::ui::chat_folders");
    const auto aside = std::filesystem::path(cache_path()) += ".bad";
    for (const auto& c : cases) {
        std::filesystem::remove(cache_path());
        std::filesystem::remove(aside);
        if (c.text) write_text(cache_path(), *c.text);
        delay_next(300);  // a fast first sync could otherwise save before the checks
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        logger->sinks().push_back(sink);
        auto store = open();
        logger->sinks().pop_back();
        EXPECT_EQ(store->document(), FolderDocument{}) << c.what;
        EXPECT_TRUE(store->pending().empty()) << c.what;
        if (c.text) {
            EXPECT_EQ(read_text(aside), *c.text) << c.what;  // the edits in it are not lost
            EXPECT_FALSE(std::filesystem::exists(cache_path())) << c.what;
            const auto lines = sink->last_formatted();
            ASSERT_EQ(lines.size(), 1u) << c.what;
            EXPECT_NE(lines[0].find("[warning]"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(cache_path().string()), std::string::npos) << lines[0];
        } else {
            EXPECT_FALSE(std::filesystem::exists(aside));
            EXPECT_TRUE(sink->last_formatted().empty()) << "a missing file is no fault";
        }
        settle(*store);
        // The first sync (no folders on the server yet) writes a readable cache of its own.
        EXPECT_FALSE(store->sync_error()) << c.what;
        EXPECT_EQ(cached(), (Cache{FolderDocument{}, {}, alice_})) << c.what;
    }
    EXPECT_EQ(server_document().status, 404);  // nothing was written for no edits

    // An own file, and one written before the owner was recorded, are taken.
    for (const std::string& owner : {alice_, std::string()}) {
        Cache mine = good;
        mine.owner = owner;
        write_text(cache_path(), kivo::folders::serialize_folder_cache(mine));
        delay_next(300);
        auto store = open();
        EXPECT_EQ(store->document(), good.document) << owner;
        EXPECT_EQ(store->pending(), good.pending) << owner;
        settle(*store);
    }
}

TEST_F(ChatFoldersTest, ACacheThatCannotBeWrittenKeepsTheStoreWorkingInMemory) {
    std::filesystem::create_directory(cache_path());  // a folder where the file belongs
    auto store = open();
    settle(*store);
    const auto id = store->create_folder("Работа", "!r:h");
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::filesystem::is_directory(cache_path()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->pending().empty() && !store->syncing(); }, kWait));
    EXPECT_FALSE(store->sync_error());
    auto on_server = server_document();
    ASSERT_EQ(on_server.status, 200);
    EXPECT_EQ(on_server.body["folders"][0]["id"], *id);
    EXPECT_EQ(on_server.body["folders"][0]["roomIDs"], json::array({"!r:h"}));
}

TEST_F(ChatFoldersTest, ACachedDocumentIsTakenAsItIsAndItsPendingEditsAreSentAtStart) {
    // Another version and a repeated id: only the server's copy is checked.
    Cache stored{
        FolderDocument{2, {{"x", "Один", {}, json::object()}, {"x", "Два", {}, json::object()}}, json::object()},
        {Edit{Edit::Create{{"n1", "Новая", {"!b:h", "!a:h"}, json::object()}}},
         Edit{Edit::Membership{"n1", "!c:h", true}}},
        alice_};
    write_text(cache_path(), kivo::folders::serialize_folder_cache(stored));
    record();
    delay_next(300);
    auto store = open();
    EXPECT_EQ(cache_of(*store), stored);
    settle(*store);
    EXPECT_FALSE(store->sync_error());
    EXPECT_TRUE(store->pending().empty());
    const json want = json::parse(
        R"({"version":1,"folders":[{"id":"n1","name":"Новая","roomIDs":["!a:h","!b:h","!c:h"]}]})");
    EXPECT_EQ(server_document().body, want);
    EXPECT_EQ(written(), std::vector<json>{want});
    EXPECT_EQ(cached(), cache_of(*store));
    EXPECT_EQ(kivo::folders::serialize_folder_document(store->document()), want.dump());
}

TEST_F(ChatFoldersTest, EditsApplyAtOnceAreCachedAndABurstIsOneWrite) {
    const json theirs = json::parse(R"({"version":1,"folders":[{"id":"a","name":"Работа","roomIDs":["!w:h"]},
                                                              {"id":"b","name":"Дом","roomIDs":[]}]})");
    put_document(theirs);
    wait_synced(theirs);
    auto store = open();
    settle(*store);
    ASSERT_EQ(ids_of(store->document()), (std::vector<std::string>{"a", "b"}));
    record();

    // Refused names and moves past either end change and queue nothing.
    EXPECT_FALSE(store->create_folder("  \u00a0 "));
    EXPECT_FALSE(store->create_folder(" РАБОТА "));
    EXPECT_FALSE(store->create_folder(std::string(65, 'x')));
    EXPECT_FALSE(store->rename_folder("b", "работа"));
    store->move_folder("a", -1);
    store->move_folder("b", +1);
    store->move_folder("nope", +1);
    EXPECT_TRUE(store->pending().empty());

    // Five edits in a burst: each is seen and cached at once.
    const auto id = store->create_folder("  Книги ", "!k:h");
    ASSERT_TRUE(id);
    EXPECT_EQ(store->document().folders.back().name, "Книги");
    EXPECT_EQ(store->document().folders.back().room_ids, std::set<std::string>{"!k:h"});
    EXPECT_EQ(cached(), cache_of(*store));
    EXPECT_TRUE(store->rename_folder("a", "работа"));  // its own name in another case
    store->set_membership("!w:h", "a", true);          // already there: still queued and sent
    store->move_folder(*id, -1);
    store->delete_folder("unknown");
    EXPECT_EQ(names_of(store->document()), (std::vector<std::string>{"работа", "Книги", "Дом"}));
    EXPECT_EQ(store->pending().size(), 5u);
    EXPECT_EQ(cached(), cache_of(*store));

    ASSERT_TRUE(QTest::qWaitFor([&] { return store->pending().empty() && !store->syncing(); }, kWait));
    const json want = json::parse(R"({"version":1,"folders":[{"id":"a","name":"работа","roomIDs":["!w:h"]},
        {"id":")" + *id + R"(","name":"Книги","roomIDs":["!k:h"]},{"id":"b","name":"Дом","roomIDs":[]}]})");
    EXPECT_EQ(written(), std::vector<json>{want});
    EXPECT_EQ(server_document().body, want);
    EXPECT_EQ(cached(), (Cache{store->document(), {}, alice_}));
}

TEST_F(ChatFoldersTest, ARefusedWriteKeepsTheEditsWhichSurviveARestartAndAreSentLater) {
    auto store = open();
    settle(*store);
    refuse_writes(1);
    const auto id = store->create_folder("Работа", "!a:h");
    ASSERT_TRUE(id);
    store->set_membership("!b:h", *id, true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->sync_error().has_value(); }, kWait));
    EXPECT_EQ(*store->sync_error(), kFolderSyncErrorText);
    EXPECT_EQ(store->pending().size(), 2u);
    EXPECT_EQ(store->document().folders.at(0).room_ids, (std::set<std::string>{"!a:h", "!b:h"}));
    EXPECT_EQ(server_document().status, 404);
    const Cache before = cache_of(*store);
    EXPECT_EQ(cached(), before);

    // A restart reads the queue back, and its first sync sends it.
    store.reset();
    delay_next(300);
    store = open();
    EXPECT_EQ(cache_of(*store), before);
    EXPECT_FALSE(store->sync_error());
    settle(*store);
    EXPECT_FALSE(store->sync_error());
    EXPECT_TRUE(store->pending().empty());
    EXPECT_EQ(server_document().body, json::parse(R"({"version":1,"folders":[{"id":")" + *id +
                                                  R"(","name":"Работа","roomIDs":["!a:h","!b:h"]}]})"));
    EXPECT_EQ(cached(), (Cache{before.document, {}, alice_}));
}

TEST_F(ChatFoldersTest, AFailedSyncIsRetriedByTheErrorLineAndByTheTimer) {
    struct Case {
        const char* what;
        ChatFoldersOptions options;
        bool click;
    };
    const std::vector<Case> cases = {{"error line", {.periodic = 1h}, true}, {"timer", {.periodic = 1500ms}, false}};
    int n = 0;
    for (const auto& c : cases) {
        auto store = open(c.options);
        settle(*store);
        errors_seen_.clear();
        refuse_writes(1);
        const std::string name = "Папка " + std::to_string(++n);
        ASSERT_TRUE(store->create_folder(name)) << c.what;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !errors_seen_.empty() && !errors_seen_.back().empty(); }, kWait))
            << c.what;
        EXPECT_EQ(store->pending().size(), 1u) << c.what;
        if (c.click) store->sync();
        ASSERT_TRUE(QTest::qWaitFor([&] { return store->pending().empty() && !store->syncing(); }, kWait)) << c.what;
        EXPECT_FALSE(store->sync_error()) << c.what;
        // The change that took the edit out of the queue also cleared the error.
        ASSERT_GE(errors_seen_.size(), 3u) << c.what;
        errors_seen_.resize(3);
        EXPECT_EQ(errors_seen_, (std::vector<std::string>{"", std::string(kFolderSyncErrorText), ""})) << c.what;
        EXPECT_EQ(server_document().body["folders"].back()["name"], name) << c.what;
    }
}

TEST_F(ChatFoldersTest, ChangesFromTheOtherClientMergeWithEditsMadeMeanwhile) {
    auto store = open();
    settle(*store);
    // The other client's change arrives through sync, without a timer or a click.
    put_document(json::parse(R"({"version":1,"folders":[{"id":"f2","name":"Семья","roomIDs":[],"color":"red"}],
                                 "by":"other"})"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ids_of(store->document()) == std::vector<std::string>{"f2"}; }, kWait));
    settle(*store);

    // A sync whose read is slow: the other client renames meanwhile, and we edit during the sync.
    record();
    delay_next(1500);
    const auto id = store->create_folder("Работа");
    ASSERT_TRUE(id);
    wait_for_read();  // held at the server for 1.5 s
    ASSERT_TRUE(store->syncing());
    const json renamed = json::parse(R"({"version":1,"folders":[{"id":"f2","name":"Родные","roomIDs":["!o:h"]}]})");
    put_document(renamed);
    store->set_membership("!m:h", *id, true);
    EXPECT_EQ(store->pending().size(), 2u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->pending().empty() && !store->syncing(); }, kWait));

    const json first = json::parse(R"({"version":1,"folders":[{"id":"f2","name":"Родные","roomIDs":["!o:h"]},
        {"id":")" + *id + R"(","name":"Работа","roomIDs":[]}]})");
    json second = first;
    second["folders"][1]["roomIDs"] = json::array({"!m:h"});
    // The other client's write, then ours on top of it; the second pass sent only the later edit,
    // on top of the first pass's document.
    EXPECT_EQ(written(), (std::vector<json>{renamed, first, second}));
    EXPECT_EQ(server_document().body, second);
    EXPECT_EQ(kivo::folders::serialize_folder_document(store->document()), second.dump());
    EXPECT_EQ(cached(), (Cache{store->document(), {}, alice_}));
    EXPECT_FALSE(store->sync_error());
}

TEST_F(ChatFoldersTest, AnEditMadeWhileAnUploadIsUnderWayStillShowsAfterItsAnswer) {
    auto store = open();
    settle(*store);
    // The upload of the first edit is held at the server while a second edit is made.
    record();
    json rule = {{"method", "PUT"}, {"path_prefix", folders_path()}, {"count", 1}, {"ms", 1500}};
    ASSERT_EQ(server_.request("POST", "/_test/delay", rule).status, 200);
    const auto id = store->create_folder("Работа");
    ASSERT_TRUE(id);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            collect();
            return !puts_.empty();
        },
        kWait));
    ASSERT_TRUE(store->syncing());
    ASSERT_TRUE(store->rename_folder(*id, "Проекты"));

    // Every state shown from now on, the held upload's answer included, keeps the rename.
    std::vector<std::string> shown;
    QObject::connect(store.get(), &ChatFolders::changed, [&] {
        for (const auto& f : store->document().folders)
            if (f.id == *id) shown.push_back(f.name);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->pending().empty() && !store->syncing(); }, kWait));
    ASSERT_FALSE(shown.empty());
    for (const auto& name : shown) EXPECT_EQ(name, "Проекты");
    const json expected = json::parse(R"({"version":1,"folders":[{"id":")" + *id +
                                      R"(","name":"Проекты","roomIDs":[]}]})");
    EXPECT_EQ(server_document().body, expected);
    EXPECT_FALSE(store->sync_error());
}

TEST_F(ChatFoldersTest, DocumentsOtherClientsBrokeAreRefusedAndNeverOverwritten) {
    auto store = open();
    settle(*store);
    const auto id = store->create_folder("Наша");
    ASSERT_TRUE(id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->pending().empty() && !store->syncing(); }, kWait));
    const FolderDocument ours = store->document();
    struct Case {
        const char* what;
        json stored;
    };
    const std::vector<Case> cases = {
        {"wrong types", json::parse(R"({"version":"1","folders":{}})")},
        {"repeated ids",
         json::parse(R"({"version":1,"folders":[{"id":"x","name":"a"},{"id":"x","name":"b","roomIDs":[]}]})")},
        {"another version", json::parse(R"({"version":2,"folders":[]})")},
        {"null name", json::parse(R"({"version":1,"folders":[{"id":"x","name":null}]})")},
    };
    for (const auto& c : cases) {
        put_document(c.stored);
        store->set_membership("!r:h", *id, true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return store->sync_error().has_value() && !store->syncing(); }, kWait))
            << c.what;
        EXPECT_EQ(store->pending().size(), 1u) << c.what;
        EXPECT_EQ(store->document().folders.size(), 1u) << c.what;
        EXPECT_EQ(server_document().body, c.stored) << c.what;
        store->set_membership("!r:h", *id, false);  // back to where it was, still queued
        EXPECT_EQ(store->document(), ours) << c.what;
        store->sync();  // still broken: still refused
        settle(*store);
        EXPECT_EQ(store->pending().size(), 2u) << c.what;
        // Repaired for the next case: a retry (as from the error line) sends the queue on top.
        put_document(kivo::folders::Json::parse(kivo::folders::serialize_folder_document(ours)));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                if (store->pending().empty() && !store->syncing()) return true;
                store->sync();
                return false;
            },
            kWait))
            << c.what;
        EXPECT_FALSE(store->sync_error()) << c.what;
        EXPECT_EQ(store->document(), ours) << c.what;
    }
}

TEST_F(ChatFoldersTest, AStoreDroppedDuringASyncEndsQuietly) {
    auto store = open();
    settle(*store);
    record();
    delay_next(800);
    ASSERT_TRUE(store->create_folder("Работа"));
    wait_for_read();
    const std::string cache = read_text(cache_path());
    store.reset();
    // The backend run ends on the client thread; nothing reaches the gone store or its file.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_document().status == 200; }, kWait));
    QTest::qWait(200);
    EXPECT_EQ(read_text(cache_path()), cache);
    EXPECT_EQ(cached().pending.size(), 1u);
}

}  // namespace
