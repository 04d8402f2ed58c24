// The send queue of a real client against a stub server whose answers the test chooses:
// transient failures, refusals, slow answers and a restart with messages still queued.
#include <httplib.h>

#include <QCoreApplication>

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/send_queue.h"
#include "matrix/client/timeline.h"
#include "matrix/core/json.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"

namespace {

using json = nlohmann::ordered_json;
using namespace mx;
using namespace std::chrono_literals;

constexpr const char* kRoom = "!room:localhost";

using kivo::test::wait_until;

// Runs a local stub server and real clients against it. Sends and redactions take their status
// from answers_, and accepted ones land in delivered_, so a test scripts the failures first,
// sends, then polls with wait_until and checks what arrived. Handlers run on the server's threads
// while the test body runs on its own, which is why the helpers below lock mutex_.
class SendQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Get("/_matrix/client/versions", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"versions":["v1.11"]})", "application/json");
        });
        // Serves both sends and redactions. Each of the two route patterns captures the room first
        // and the transaction id second, so matches[2] is the transaction id in either case; a new
        // route using this handler must keep that order.
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::string txn = req.matches[2];
            int status = 200;
            int delay = 0;
            {
                // The lock covers only the bookkeeping and is dropped before the sleep below, so a
                // test can still poll the counters while a slow request is pending. The delay is
                // copied here, so changing delay_ms_ later does not shorten a request already
                // waiting.
                std::lock_guard lock(mutex_);
                ++attempts_;
                // One scripted status is used up per request, whichever message it carries. Once
                // the list is empty each request gets 200.
                if (!answers_.empty()) {
                    status = answers_.front();
                    answers_.pop_front();
                }
                delay = delay_ms_;
            }
            if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            if (status != 200) {
                res.status = status;
                res.set_content(status == 403 ? R"({"errcode":"M_FORBIDDEN","error":"no"})"
                                              : R"({"errcode":"M_UNKNOWN","error":"busy"})",
                                "application/json");
                return;
            }
            std::lock_guard lock(mutex_);
            // Makes a repeated transaction id harmless: a known id gets its first event id back
            // and fresh is false, so nothing is added to delivered_. The number is the map's size
            // before the insert, so the first new id gets $ev0 and the second $ev1.
            auto [it, fresh] = event_of_txn_.try_emplace(txn, "$ev" + std::to_string(event_of_txn_.size()));
            if (fresh) delivered_.push_back({txn, json::parse(req.body, nullptr, false)});
            res.set_content(json{{"event_id", it->second}}.dump(), "application/json");
        };
        server_.Put(R"(/_matrix/client/v3/rooms/([^/]+)/send/m\.room\.message/([^/]+))", handler);
        // Uploads: the body, and what the private temporary folder held meanwhile.
        server_.Post("/_matrix/media/v3/upload", [this](const httplib::Request& req, httplib::Response& res) {
            // Held for the whole handler, so uploads are recorded one at a time, in the order they
            // got the lock.
            std::lock_guard lock(mutex_);
            Upload up;
            up.body = req.body;
            // Looks two levels down, for folders directly under upload_tmp_ and the files inside
            // them. It must happen before the answer is sent, because the client removes its
            // temporary file once the upload is done.
            if (!upload_tmp_.empty())
                for (const auto& dir : std::filesystem::directory_iterator(upload_tmp_))
                    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
                        std::ifstream in(f.path(), std::ios::binary);
                        up.temp_files.push_back({std::string(std::istreambuf_iterator<char>(in), {}),
                                                 mode_of(dir.path()), mode_of(f.path())});
                    }
            uploads_.push_back(std::move(up));
            // The size is read after the push, so the first upload is named m1.
            res.set_content(json{{"content_uri", "mxc://localhost/m" + std::to_string(uploads_.size())}}.dump(),
                            "application/json");
        });
        server_.Put(R"(/_matrix/client/v3/rooms/([^/]+)/redact/[^/]+/([^/]+))", handler);
        // Binding happens here, before the thread starts, so port_ is known before client() builds
        // a URL from it. The thread then only listens, and the loop below waits until it does.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    // Clients are shut down while the server can still answer them, and only then is the server
    // stopped. The join has to follow stop(), since listen_after_bind() returns only then, and
    // destroying a joinable std::thread would end the process.
    void TearDown() override {
        for (auto& c : clients_) QCoro::waitFor(c->shutdown());
        clients_.clear();
        server_.stop();
        thread_.join();
    }

    // Builds a client with a restored session and one joined room. Calling it twice with the same
    // store folder plays a restart: the user, device and passphrase are the same, so the second
    // client can open what the first one left.
    std::shared_ptr<Client> client(std::optional<std::filesystem::path> store = std::nullopt) {
        ClientBuilder builder;
        builder.homeserver_url(QUrl(QString("http://127.0.0.1:%1").arg(port_)));
        if (store) builder.sqlite_store(*store, SecretString("test passphrase"));
        auto c = QCoro::waitFor(builder.build());
        EXPECT_TRUE(c) << c.error().display();
        (*c)->send_queue().options().retry_delays = {5ms, 5ms, 5ms};
        Session s{*UserId::parse("@me:localhost"), *DeviceId::parse("DEVICE"), SecretString("token"), std::nullopt};
        auto restored = QCoro::waitFor((*c)->restore_session(std::move(s)));
        EXPECT_TRUE(restored) << restored.error().display();
        // The room exists: one sync response with it.
        json response = json::object();
        response["next_batch"] = "s1";
        response["rooms"]["join"][kRoom]["timeline"]["events"] = json::array();
        EXPECT_TRUE(QCoro::waitFor((*c)->process_sync_response(response)));
        // This copy keeps the client alive after the test's own pointer is gone, until TearDown.
        // Leaving a scope therefore does not close a client; a test that needs that must call
        // shutdown() itself.
        clients_.push_back(*c);
        return *c;
    }

    // Waits only until the message is queued, not until it is delivered. On failure it records the
    // error and returns an empty handle, so the test carries on.
    SendHandle send(const std::shared_ptr<RoomSendQueue>& q, const std::string& body) {
        auto h = QCoro::waitFor(q->send("m.room.message", json{{"msgtype", "m.text"}, {"body", body}}));
        EXPECT_TRUE(h) << h.error().display();
        return h ? *h : SendHandle{};
    }
    // Appends to the script, so statuses left over from an earlier call are used first.
    void answer(std::initializer_list<int> statuses) {
        std::lock_guard lock(mutex_);
        answers_.insert(answers_.end(), statuses);
    }
    std::vector<std::string> delivered_bodies() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [txn, body] : delivered_) out.push_back(body.value("body", ""));
        return out;
    }
    // Counts distinct accepted transactions, not requests: four 503 answers followed by one 200
    // for the same message give 1. attempts_ would be 5.
    std::size_t delivered_count() {
        std::lock_guard lock(mutex_);
        return delivered_.size();
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::vector<std::shared_ptr<Client>> clients_;
    std::mutex mutex_;
    std::deque<int> answers_;
    int delay_ms_ = 0;
    int attempts_ = 0;
    // Transaction id to the event id it was given. Adding an entry by hand makes the server treat
    // that transaction as already received.
    std::map<std::string, std::string> event_of_txn_;
    std::vector<std::pair<std::string, json>> delivered_;
    struct TempFile {
        std::string bytes;
        unsigned dir_mode = 0;
        unsigned file_mode = 0;
    };
    struct Upload {
        std::string body;
        std::vector<TempFile> temp_files;
    };
    // Stays empty except in the encrypted upload test; while it is empty, the upload handler skips
    // the folder scan.
    std::filesystem::path upload_tmp_;
    std::vector<Upload> uploads_;

    // The mask drops the file type bits, so a regular file with mode 0100600 gives 0600. lstat
    // reports on a symbolic link itself, not on its target.
    static unsigned mode_of(const std::filesystem::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
};

TEST_F(SendQueueTest, TransientFailuresDisableTheRoomUntilSyncRunsAgain) {
    auto c = client();
    auto q = c->send_queue().for_room(kRoom);
    // Subscribed before the first send, so the updates read at the end of the test include those
    // from the failures.
    auto sub = q->subscribe();
    answer({503, 503, 503, 503});  // the first try and three retries
    send(q, "one");
    send(q, "two");
    // All four 503 answers go to "one", so the queue is disabled before "two" is ever tried.
    ASSERT_TRUE(wait_until([&] { return !q->is_enabled(); }));
    auto echoes = q->local_echoes();
    ASSERT_EQ(echoes.size(), 2u);
    EXPECT_EQ(echoes[0].state.kind, EventSendState::Kind::SendingFailed);
    EXPECT_TRUE(echoes[0].state.is_recoverable);
    EXPECT_EQ(echoes[1].state.kind, EventSendState::Kind::NotSentYet);  // waits, order kept
    EXPECT_EQ(delivered_count(), 0u);

    // An otherwise empty sync response is enough to enable the queue again. The script is used up
    // by now, so both messages get 200.
    json response = json::object();
    response["next_batch"] = "s2";
    ASSERT_TRUE(QCoro::waitFor(c->process_sync_response(response)));
    ASSERT_TRUE(wait_until([&] { return delivered_count() == 2; }));
    EXPECT_EQ(delivered_bodies(), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(q->is_enabled());
    bool saw_error = false, saw_retry = false;
    while (auto u = sub.updates.try_next()) {
        saw_error |= u->kind == RoomSendQueueUpdate::Kind::SendError && u->is_recoverable;
        saw_retry |= u->kind == RoomSendQueueUpdate::Kind::RetryEvent;
    }
    EXPECT_TRUE(saw_error);
    EXPECT_TRUE(saw_retry);
}

TEST_F(SendQueueTest, PermanentFailureWedgesOneEntryAndTheRestGoOn) {
    auto c = client();
    auto q = c->send_queue().for_room(kRoom);
    // The first request takes the 403 and "after" gets the default 200. Unlike the 503 case, there
    // is no retry and the room stays enabled.
    answer({403});
    auto first = send(q, "refused");
    send(q, "after");
    ASSERT_TRUE(wait_until([&] { return delivered_count() == 1; }));
    EXPECT_EQ(delivered_bodies(), (std::vector<std::string>{"after"}));
    auto echoes = q->local_echoes();
    auto wedged = std::find_if(echoes.begin(), echoes.end(),
                               [&](const LocalEcho& e) { return e.transaction_id == first.transaction_id(); });
    ASSERT_NE(wedged, echoes.end());
    EXPECT_EQ(wedged->state.kind, EventSendState::Kind::SendingFailed);
    EXPECT_FALSE(wedged->state.is_recoverable);
    EXPECT_TRUE(q->is_enabled());

    ASSERT_TRUE(QCoro::waitFor(first.unwedge()));
    // The handler records a delivery before it answers, so an echo that reads Sent already has its
    // body in delivered_. The refused message arrives second because it was sent again only after
    // "after" had gone through.
    ASSERT_TRUE(wait_until([&] {
        auto now = q->local_echoes();
        return std::all_of(now.begin(), now.end(),
                           [](const LocalEcho& e) { return e.state.kind == EventSendState::Kind::Sent; });
    }));
    EXPECT_EQ(delivered_bodies(), (std::vector<std::string>{"after", "refused"}));
    // The entry has been sent by now, so there is nothing left to unwedge.
    auto gone = QCoro::waitFor(first.unwedge());
    ASSERT_FALSE(gone);
    EXPECT_EQ(kind_of(gone.error()), ErrorKind::ItemNotFound);
}

TEST_F(SendQueueTest, AbortAndEditOnlyBeforeTheRequestLeaves) {
    auto c = client();
    auto q = c->send_queue().for_room(kRoom);
    // Keeps the first request inside the handler for 300 ms, leaving time to try abort and edit on
    // it while the other two still wait behind it.
    delay_ms_ = 300;
    auto in_flight = send(q, "slow");
    auto queued = send(q, "draft");
    auto dropped = send(q, "dropped");
    // attempts_ is raised before the handler sleeps, so 1 means the request has arrived and its
    // answer is still pending.
    ASSERT_TRUE(wait_until([&] { return attempts_ == 1; }));
    // The call itself succeeds; the false inside the result says it came too late to have an
    // effect.
    EXPECT_FALSE(*QCoro::waitFor(in_flight.abort()));
    EXPECT_FALSE(*QCoro::waitFor(in_flight.edit(json{{"msgtype", "m.text"}, {"body", "x"}})));
    EXPECT_TRUE(*QCoro::waitFor(queued.edit(json{{"msgtype", "m.text"}, {"body", "final"}})));
    EXPECT_TRUE(*QCoro::waitFor(dropped.abort()));
    delay_ms_ = 0;
    ASSERT_TRUE(wait_until([&] { return delivered_count() == 2; }));
    EXPECT_EQ(delivered_bodies(), (std::vector<std::string>{"slow", "final"}));
}

TEST_F(SendQueueTest, QueuedMessagesSurviveARestartWithTheirTransactionIds) {
    TempDir dir;
    auto folder = dir.path() / "store";
    std::vector<std::string> txns;
    {
        auto c = client(folder);
        auto q = c->send_queue().for_room(kRoom);
        answer({503, 503, 503, 503});
        for (int i = 0; i < 3; ++i) txns.push_back(send(q, "m" + std::to_string(i)).transaction_id());
        ASSERT_TRUE(wait_until([&] { return !q->is_enabled(); }));
        // Needed because clients_ still holds this client after the scope ends. It has to let go
        // of the store before a second client opens the same folder.
        QCoro::waitFor(c->shutdown());
    }
    {
        // The server got the first one but its answer was lost: the repeat must not double it.
        std::lock_guard lock(mutex_);
        event_of_txn_[txns[0]] = "$already";
        delivered_.push_back({txns[0], json{{"body", "m0"}}});
    }
    auto c = client(folder);
    // The count starts at 1 from the entry added by hand. The repeat of m0 finds $already and adds
    // nothing, so 3 is reached only through m1 and m2. Nothing is sent or asked of the queue here:
    // building the client is enough to resume it.
    ASSERT_TRUE(wait_until([&] { return delivered_count() == 3; }));
    EXPECT_EQ(delivered_bodies(), (std::vector<std::string>{"m0", "m1", "m2"}));
    // Taken only after delivered_bodies() has returned, because that helper locks the same
    // non-recursive mutex.
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < txns.size(); ++i) EXPECT_EQ(delivered_[i].first, txns[i]);
}

TEST_F(SendQueueTest, TimelineShowsTheEchoThenItsSentState) {
    auto c = client();
    auto room = c->get_room(*RoomId::parse(kRoom));
    auto t = QCoro::waitFor(TimelineBuilder(room).build());
    ASSERT_TRUE(t);
    auto timeline = *t;
    // Holds the answer back for 100 ms so the echo can be seen before it turns Sent.
    delay_ms_ = 100;
    auto handle = QCoro::waitFor(timeline->send("m.room.message", json{{"msgtype", "m.text"}, {"body", "hi"}}));
    ASSERT_TRUE(handle);
    auto echo = timeline->item_by_transaction_id(handle->transaction_id());
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->event()->send_state->kind, EventSendState::Kind::NotSentYet);
    // The id must survive the change of state, which shows that the same item was updated and not
    // replaced by a new one.
    std::string id = echo->unique_id;
    ASSERT_TRUE(wait_until([&] {
        auto item = timeline->item_by_transaction_id(handle->transaction_id());
        return item && item->event()->send_state->kind == EventSendState::Kind::Sent;
    }));
    EXPECT_EQ(timeline->item_by_transaction_id(handle->transaction_id())->unique_id, id);
    // A reaction on an unsent message is refused; a missing item is ItemNotFound.
    auto missing = QCoro::waitFor(timeline->toggle_reaction(*EventId::parse("$nope"), "x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(kind_of(missing.error()), ErrorKind::ItemNotFound);
}

// In an encrypted room the file and its thumbnail go up as ciphertext streamed from a private
// temporary file (0700 folder, 0600 file) that is gone once the upload is done.
TEST_F(SendQueueTest, EncryptedRoomUploadsStreamCiphertextFromAPrivateTemporaryFile) {
    TempDir dir;
    upload_tmp_ = dir.path() / "tmp";
    std::filesystem::create_directory(upload_tmp_);
    const char* old_tmp = std::getenv("TMPDIR");
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    std::optional<std::string> saved_tmp = old_tmp ? std::optional<std::string>(old_tmp) : std::nullopt;
    ::setenv("TMPDIR", upload_tmp_.c_str(), 1);
    // A destructor does the restoring because a failed ASSERT returns from the test at once;
    // otherwise later tests in this process would inherit the changed TMPDIR.
    struct Restore {
        std::optional<std::string> value;
        ~Restore() {
            if (value) ::setenv("TMPDIR", value->c_str(), 1);
            else ::unsetenv("TMPDIR");
        }
    } restore{saved_tmp};

    auto c = client();
    json response = json::object();
    response["next_batch"] = "s2";
    response["rooms"]["join"][kRoom]["state"]["events"] = json::array(
        {{{"type", "m.room.encryption"},
          {"state_key", ""},
          {"sender", "@me:localhost"},
          {"event_id", "$enc"},
          {"origin_server_ts", 1},
          {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}});
    ASSERT_TRUE(QCoro::waitFor(c->process_sync_response(response)));
    ASSERT_TRUE(c->get_room(*RoomId::parse(kRoom))->info()->is_encrypted());

    std::string file(300000, '\0'), thumb(5000, '\0');
    // The cast keeps the low byte, so i = 37 gives 259, stored as 3. As 7 and 11 are odd, each
    // pattern runs through all 256 byte values before repeating.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7);
    for (std::size_t i = 0; i < thumb.size(); ++i) thumb[i] = static_cast<char>(i * 11);
    const auto file_path = dir.path() / "photo.png", thumb_path = dir.path() / "thumb.png";
    // The unnamed stream is closed at the end of the statement, so the bytes are on disk before
    // the upload reads them.
    std::ofstream(file_path, std::ios::binary) << file;
    std::ofstream(thumb_path, std::ios::binary) << thumb;

    auto q = c->send_queue().for_room(kRoom);
    AttachmentUpload upload{file_path.string(), "image/png", thumb_path.string(), "image/png"};
    auto handle = QCoro::waitFor(q->send_attachment(json{{"msgtype", "m.image"}, {"body", "photo.png"}}, upload));
    ASSERT_TRUE(handle) << handle.error().display();
    // Without encryption running the event itself waits; both files were uploaded by then.
    ASSERT_TRUE(wait_until([&] {
        auto echoes = q->local_echoes();
        return !echoes.empty() && echoes.back().state.kind == EventSendState::Kind::SendingFailed;
    }));
    std::lock_guard lock(mutex_);
    ASSERT_EQ(uploads_.size(), 2u);
    // In the expected upload order: the file first, then its thumbnail.
    const std::string* plain[] = {&file, &thumb};
    for (std::size_t i = 0; i < 2; ++i) {
        const Upload& up = uploads_[i];
        // The encryption must keep the length, and comparing the first 64 bytes is enough to tell
        // ciphertext from the plain file.
        EXPECT_EQ(up.body.size(), plain[i]->size()) << i;
        EXPECT_NE(up.body.substr(0, 64), plain[i]->substr(0, 64)) << i;
        // One file during the second upload also shows that the first upload's temporary file was
        // already gone by then.
        ASSERT_EQ(up.temp_files.size(), 1u) << i;
        // Compared inside EXPECT_TRUE, so a mismatch does not print 300000 raw bytes.
        EXPECT_TRUE(up.temp_files[0].bytes == up.body) << i;
        EXPECT_EQ(up.temp_files[0].dir_mode, 0700u) << i;
        EXPECT_EQ(up.temp_files[0].file_mode, 0600u) << i;
    }
    EXPECT_TRUE(std::filesystem::is_empty(upload_tmp_));
}

// A file gone before its upload wedges its entry; the queue goes on with the next one.
TEST_F(SendQueueTest, AttachmentGoneBeforeItsUploadWedgesOnlyItsEntry) {
    TempDir dir;
    const auto path = dir.path() / "gone.png";
    std::ofstream(path, std::ios::binary) << "png";
    auto c = client();
    auto q = c->send_queue().for_room(kRoom);
    // Disabled before queueing, so the upload cannot start until the file has been removed.
    // Queueing itself still works while the room is disabled.
    q->set_enabled(false);
    AttachmentUpload upload{path.string(), "image/png", std::nullopt, std::nullopt};
    auto handle = QCoro::waitFor(q->send_attachment(json{{"msgtype", "m.image"}, {"body", "gone.png"}}, upload));
    ASSERT_TRUE(handle) << handle.error().display();
    send(q, "after");
    std::filesystem::remove(path);
    q->set_enabled(true);
    ASSERT_TRUE(wait_until([&] { return delivered_count() == 1; }));
    EXPECT_EQ(delivered_bodies(), std::vector<std::string>{"after"});
    auto echoes = q->local_echoes();
    auto failed = std::find_if(echoes.begin(), echoes.end(),
                               [&](const LocalEcho& e) { return e.transaction_id == handle->transaction_id(); });
    ASSERT_NE(failed, echoes.end());
    EXPECT_EQ(failed->state.kind, EventSendState::Kind::SendingFailed);
    // Not recoverable, so like a 403 it holds back just this entry and needs no new sync for the
    // others to go on.
    EXPECT_FALSE(failed->state.is_recoverable);
}

}  // namespace
