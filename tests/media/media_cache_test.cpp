/*
 * Tests the picture cache from the choice of request and key, through fetch and decoding, to
 * eviction, retry and shutdown. An in-memory server provides the loader, which runs on the run
 * time's workers and counts requests, so a test can tell a cache hit from a new fetch. Results
 * come back while the test turns the event loop with wait_until. The cache under test is also
 * installed globally, because MediaCache::image() is static and looks there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <QBuffer>
#include <QCoreApplication>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QImage>

#include "core/runtime.h"
#include "matrix/core/error.h"
#include "media/media_cache.h"
#include "support/qt_wait.h"
#include "support/test_image.h"

using namespace kivo::media;
using Outcome = std::optional<std::optional<SharedImage>>;

namespace {

MediaSource plain(const std::string& uri) { return {uri, std::nullopt}; }
// The cache's key for a plain picture asked for at `bucket`.
std::string key_of(const std::string& uri, std::uint32_t bucket) {
    // Built by the same two functions the rules test checks. The bucket must be the one image()
    // arrives at, so callers pass sizes such as 64 or 2048 with a scale of 1.
    return media_cache_key(choose_media_request({std::nullopt, plain(uri)}, bucket), bucket);
}
MediaSource encrypted(const std::string& uri, const std::string& hash) {
    // A cut-down description with address and hash but no key or iv. That is enough here, since
    // the fake server hands out bytes as they are and the cache key treats absent fields as empty.
    return {uri, nlohmann::ordered_json{{"url", uri}, {"hashes", {{"sha256", hash}}}}};
}

// A media server in memory: answers per URI, counts the requests it saw.
struct FakeServer {
    // Guards answers, seen and held, which worker threads read while the test changes them.
    std::mutex mutex;
    std::map<std::string, kivo::Result<std::string>> answers;
    std::vector<MediaRequest> seen;
    std::string held;  // an URI whose answer waits until `release`
    std::atomic<bool> release{false};

    MediaLoader loader() {
        return [this](MediaRequest request) -> QCoro::Task<kivo::Result<std::string>> {
            // Decided once, under the lock, when the request arrives. The lock is released before
            // the waiting loop: a coroutine must not keep a mutex across co_await, as it may
            // resume on another thread.
            bool hold = false;
            {
                std::lock_guard lock(mutex);
                hold = request.source.uri == held;
            }
            while (hold && !release) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            std::lock_guard lock(mutex);
            // Recorded after the wait, so a held request is not counted until it is released.
            seen.push_back(request);
            const auto it = answers.find(request.source.uri);
            // An URI without an entry is refused, which is how the tests get a missing file
            // without setting one up.
            if (it == answers.end()) co_return std::unexpected(mx::make_error(mx::ErrorKind::NotFound, "not found"));
            kivo::Result<std::string> answer = it->second;  // QCoro moves from what co_return names
            co_return answer;
        };
    }
    // Takes the lock, so it must not be called by a test that already holds it.
    std::size_t requests() {
        std::lock_guard lock(mutex);
        return seen.size();
    }
};

// Gives each test a fresh cache, installed as the global one, and an empty fake server. Tests fill
// in the server's answers, then ask either through the static image(), as a view would, or through
// request() on cache_.
class Cache : public ::testing::Test {
protected:
    void SetUp() override {
        cache_ = std::make_shared<MediaCache>(server_.loader(), owner_.handle());
        MediaCache::install(cache_);
    }
    void TearDown() override { MediaCache::install(nullptr); }

    // The server outlives the run time: a loader still waiting on a worker touches it until the
    // workers stop.
    FakeServer server_;
    kivo::RuntimeOwner owner_;
    std::shared_ptr<MediaCache> cache_;
};

}  // namespace

TEST(MediaCacheRules, BucketsRequestsAndKeys) {
    // The size is multiplied by the scale and rounded up to a power of two: 42 x 1.5 is 63 and
    // gives 64, while 42 x 2 is 84 and gives 128. An exact power such as 2048 stays, and 2049 goes
    // up to 4096.
    EXPECT_EQ(size_bucket(42, 1.5), 64u);
    EXPECT_EQ(size_bucket(42, 2), 128u);
    EXPECT_EQ(size_bucket(4096, 1), 4096u);
    EXPECT_EQ(size_bucket(2049, 1), 4096u);
    EXPECT_EQ(size_bucket(2048, 1), 2048u);
    // Not a number compares false with everything, so it needs a defined result: the largest
    // bucket.
    EXPECT_EQ(size_bucket(std::nan(""), 1), 4096u);

    const MediaRef no_thumb{std::nullopt, plain("mxc://s/a")};
    EXPECT_EQ(choose_media_request(no_thumb, 512),
              (MediaRequest{plain("mxc://s/a"), ThumbnailFormat{"scale", 512, 512, false}, true}));
    // At 2048 the original file is asked for, with no thumbnail format.
    EXPECT_EQ(choose_media_request(no_thumb, 2048), (MediaRequest{plain("mxc://s/a"), std::nullopt, true}));
    const MediaRef secret{std::nullopt, encrypted("mxc://s/e", "HASH")};
    // A server sees only ciphertext of an encrypted file and cannot scale it, so even 64 pixels
    // need the whole file.
    EXPECT_EQ(choose_media_request(secret, 64).thumbnail, std::nullopt);
    const MediaRef with_thumb{plain("mxc://s/t"), plain("mxc://s/full")};
    // The sender's own thumbnail serves up to 1024; at 2048 the full picture is taken instead.
    EXPECT_EQ(choose_media_request(with_thumb, 1024).source.uri, "mxc://s/t");
    EXPECT_EQ(choose_media_request(with_thumb, 2048).source.uri, "mxc://s/full");

    // The key names what was asked for: a thumbnail's own source, an encrypted file's hash too.
    EXPECT_EQ(media_cache_key(choose_media_request(no_thumb, 128), 128), "p9:mxc://s/a128");
    EXPECT_EQ(media_cache_key(choose_media_request(with_thumb, 128), 128), "p9:mxc://s/t128");
    EXPECT_NE(media_cache_key(choose_media_request({std::nullopt, encrypted("mxc://s/e", "H1")}, 64), 64),
              media_cache_key(choose_media_request({std::nullopt, encrypted("mxc://s/e", "H2")}, 64), 64));
}

// Sources another sender can write must never share a key with one they did not write.
TEST(CacheKeys, NoSourceCanTakeAnothersKey) {
    // Unlike encrypted(), this fills in key and iv too, so that two sources can differ in just one
    // of them.
    auto with_key = [](std::string uri, std::string hash, std::string k, std::string iv) {
        return MediaSource{
            uri, nlohmann::ordered_json{{"url", uri}, {"hashes", {{"sha256", hash}}}, {"key", {{"k", k}}}, {"iv", iv}}};
    };
    struct Case {
        const char* name;
        MediaRequest a, b;
        std::uint32_t bucket_a, bucket_b;
    };
    const Case cases[] = {
        {"plain source spelled like an encrypted key",
         {plain("mxc://s/Id#sha256=H")},
         {encrypted("mxc://s/Id", "H")},
         64,
         64},
        {"plain source spelled like a bucket", {plain("mxc://s/Id#64")}, {plain("mxc://s/Id")}, 64, 64},
        {"digits of the bucket", {plain("mxc://s/Id1")}, {plain("mxc://s/Id")}, 28, 128},
        {"another key for the same file",
         {with_key("mxc://s/e", "H", "k1", "iv")},
         {with_key("mxc://s/e", "H", "k2", "iv")},
         64,
         64},
        {"another iv for the same file",
         {with_key("mxc://s/e", "H", "k", "iv1")},
         {with_key("mxc://s/e", "H", "k", "iv2")},
         64,
         64},
        {"hash text moved into the address",
         {with_key("mxc://s/e1:H", "", "k", "iv")},
         {with_key("mxc://s/e", "1:H", "k", "iv")},
         64,
         64},
    };
    for (const auto& c : cases) EXPECT_NE(media_cache_key(c.a, c.bucket_a), media_cache_key(c.b, c.bucket_b)) << c.name;
    // The same request is the same key; a malformed description has empty fields, not a crash.
    EXPECT_EQ(media_cache_key({with_key("mxc://s/e", "H", "k", "iv")}, 64),
              media_cache_key({with_key("mxc://s/e", "H", "k", "iv")}, 64));
    // Null, an array, and an object whose fields have the wrong types. The description comes from
    // another user's event, so its shape cannot be relied on.
    for (const auto& broken : {nlohmann::ordered_json(), nlohmann::ordered_json::array(),
                               nlohmann::ordered_json{{"hashes", 5}, {"key", "k"}, {"iv", 7}}})
        EXPECT_FALSE(media_cache_key({MediaSource{"mxc://s/e", broken}}, 64).empty());
}

// A plain source written as another sender's encrypted file and its hash gets its own fetch, never
// the other's decrypted picture.
TEST_F(Cache, APlainSourceNeverShowsAnEncryptedFilesPicture) {
    // Told apart by their shape: wide for the encrypted file, tall for the forged one.
    server_.answers["mxc://s/Id"] = image_bytes(64, 32, Qt::darkCyan);
    server_.answers["mxc://s/Id#sha256=H"] = image_bytes(32, 64, Qt::red);
    const MediaRef secret{std::nullopt, encrypted("mxc://s/Id", "H")};
    // The encrypted picture is loaded first. If the two shared a key, the very first question for
    // the forged source would already be answered, which the next check rules out.
    ASSERT_TRUE(kivo::test::wait_until([&] { return MediaCache::image(secret, 64, 1).has_value(); }));
    const MediaRef forged{std::nullopt, plain("mxc://s/Id#sha256=H")};
    EXPECT_FALSE(MediaCache::image(forged, 64, 1).has_value());
    ASSERT_TRUE(kivo::test::wait_until([&] { return MediaCache::image(forged, 64, 1).has_value(); }));
    // Both are asked again after both have loaded, so an entry overwritten by the later arrival
    // would show as two equal shapes.
    const QSize forged_size = (*MediaCache::image(forged, 64, 1))->size();
    const QSize secret_size = (*MediaCache::image(secret, 64, 1))->size();
    EXPECT_LT(forged_size.width(), forged_size.height());
    EXPECT_GT(secret_size.width(), secret_size.height());
    EXPECT_EQ(server_.requests(), 2u);
}

TEST_F(Cache, OneFetchPerKeyThenHits) {
    server_.answers["mxc://s/a"] = image_bytes(300, 200, Qt::darkCyan);
    const MediaRef ref{std::nullopt, plain("mxc://s/a")};
    EXPECT_FALSE(MediaCache::image(ref, 100, 1).has_value());
    // The first call started the fetch and returned nothing. This one finds the entry loading and
    // must not start another, which the count of 1 below confirms.
    EXPECT_FALSE(MediaCache::image(ref, 100, 1).has_value());
    ASSERT_TRUE(kivo::test::wait_until([&] { return MediaCache::image(ref, 100, 1).has_value(); }));
    const auto image = *MediaCache::image(ref, 100, 1);
    // A size of 100 falls into the bucket 128, and 300 x 200 fitted to that is 128 x 85, with 85.3
    // rounded down.
    EXPECT_EQ(image->size(), QSize(128, 85));
    EXPECT_EQ(server_.requests(), 1u);
    // Memory is counted as decoded pixels of 4 bytes, here 43,520 bytes, not as the size of the
    // download.
    EXPECT_EQ(cache_->loaded_bytes(), 128u * 85u * 4u);
}

TEST_F(Cache, RefusalsAndBadImagesAreFinalButTransientFailuresAreRetried) {
    // The download succeeds and the decoding fails. Fetching the same bytes again would not help,
    // so this counts as final.
    server_.answers["mxc://s/garbage"] = std::string("not an image");
    server_.answers["mxc://s/flaky"] = std::unexpected(mx::make_error(mx::ErrorKind::Network, "connection reset"));
    const MediaRef missing{std::nullopt, plain("mxc://s/missing")};
    const MediaRef garbage{std::nullopt, plain("mxc://s/garbage")};
    const MediaRef flaky{std::nullopt, plain("mxc://s/flaky")};
    for (const auto* ref : {&missing, &garbage, &flaky}) MediaCache::image(*ref, 64, 1);
    const std::string keys[] = {key_of("mxc://s/missing", 64), key_of("mxc://s/garbage", 64),
                                key_of("mxc://s/flaky", 64)};
    // Waits for the end of loading, not for a picture, because these entries are meant to fail.
    auto settled = [&] {
        return std::none_of(std::begin(keys), std::end(keys), [&](const std::string& k) { return cache_->loading(k); });
    };
    ASSERT_TRUE(kivo::test::wait_until(settled));
    // Repeated asking stands for a view that is painted again and again; a failed entry must not
    // cause a request each time.
    for (int i = 0; i < 3; ++i) {
        for (const auto* ref : {&missing, &garbage, &flaky}) EXPECT_FALSE(MediaCache::image(*ref, 64, 1).has_value());
    }
    EXPECT_EQ(server_.requests(), 3u);  // nothing asked again before a back-off or a reconnect

    {
        std::lock_guard lock(server_.mutex);
        server_.answers["mxc://s/flaky"] = image_bytes(64, 64, Qt::darkCyan);
        // The server would now deliver this one too. That it stays empty shows that the cache
        // remembered the refusal and did not ask.
        server_.answers["mxc://s/missing"] = image_bytes(64, 64, Qt::darkCyan);
    }
    cache_->retry_transient_failures();
    for (const auto* ref : {&missing, &garbage, &flaky}) MediaCache::image(*ref, 64, 1);
    ASSERT_TRUE(kivo::test::wait_until(settled));
    EXPECT_TRUE(MediaCache::image(flaky, 64, 1).has_value());
    EXPECT_FALSE(MediaCache::image(missing, 64, 1).has_value());
    // Three first attempts and one more for the flaky file.
    EXPECT_EQ(server_.requests(), 4u);
}

// What the server answered decides: a refusal (4xx) stays failed for the session, a failing server
// (5xx) or a broken connection is tried again on the next reconnect.
TEST_F(Cache, AnHttpRefusalIsFinalAndAServerFailureIsRetried) {
    struct Case {
        const char* uri;
        kivo::Error error;
        bool retried;
    };
    // Status 499 marks the upper end of the refusals, with an empty body, and 413 has a body that
    // is not JSON, so the status alone must decide. The exception is 429: it is a 4xx but means
    // "later", so it is retried like a server failure.
    const Case cases[] = {
        {"mxc://s/e400", mx::error_from_http_response(400, "Bad Request", R"({"errcode":"M_UNKNOWN"})"), false},
        {"mxc://s/e403", mx::error_from_http_response(403, "Forbidden", R"({"errcode":"M_FORBIDDEN"})"), false},
        {"mxc://s/e404", mx::error_from_http_response(404, "Not Found", R"({"errcode":"M_NOT_FOUND"})"), false},
        {"mxc://s/e413", mx::error_from_http_response(413, "Too Large", "not json"), false},
        {"mxc://s/e499", mx::error_from_http_response(499, "", ""), false},
        {"mxc://s/e500", mx::error_from_http_response(500, "Internal", R"({"errcode":"M_UNKNOWN"})"), true},
        {"mxc://s/e501", mx::error_from_http_response(501, "Not Implemented", ""), true},
        {"mxc://s/e503", mx::error_from_http_response(503, "Unavailable", "<html>"), true},
        {"mxc://s/e429", mx::error_from_http_response(429, "Slow down", R"({"errcode":"M_LIMIT_EXCEEDED"})"), true},
        {"mxc://s/timeout", mx::make_error(mx::ErrorKind::Timeout, "timed out"), true},
    };
    std::vector<std::string> keys;
    for (const auto& c : cases) {
        {
            // Loads started by earlier rows may already be reading the map on a worker.
            std::lock_guard lock(server_.mutex);
            server_.answers[c.uri] = std::unexpected(c.error);
        }
        MediaCache::image({std::nullopt, plain(c.uri)}, 64, 1);
        keys.push_back(key_of(c.uri, 64));
    }
    auto settled = [&] {
        return std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return cache_->loading(k); });
    };
    ASSERT_TRUE(kivo::test::wait_until(settled));
    // One request for each row so far; the assertion also makes sure that nothing was retried
    // before the call below.
    ASSERT_EQ(server_.requests(), std::size(cases));
    {
        std::lock_guard lock(server_.mutex);
        // Every address now has a good picture, so whatever is still empty at the end was held
        // back by the cache and not by the server.
        for (const auto& c : cases) server_.answers[c.uri] = image_bytes(64, 64, Qt::darkCyan);
    }
    cache_->retry_transient_failures();
    for (const auto& c : cases) MediaCache::image({std::nullopt, plain(c.uri)}, 64, 1);
    ASSERT_TRUE(kivo::test::wait_until(settled));
    for (const auto& c : cases)
        EXPECT_EQ(MediaCache::image({std::nullopt, plain(c.uri)}, 64, 1).has_value(), c.retried) << c.uri;
}

TEST_F(Cache, OldestLoadsAreEvictedPastTheByteLimit) {
    // Flat colour keeps the encoded file small, while the decoded pixels take 2048 x 2048 x 4
    // bytes.
    const std::string big = image_bytes(2048, 2048, Qt::darkCyan);  // 16 MiB decoded
    std::vector<MediaRef> refs;
    // Seventeen of them come to 272 MiB. The checks at the end expect sixteen, 256 MiB, to fit and
    // the first one to be dropped.
    for (int i = 0; i < 17; ++i) {
        const std::string uri = "mxc://s/big" + std::to_string(i);
        server_.answers[uri] = big;
        refs.push_back({std::nullopt, plain(uri)});
    }
    for (const auto& ref : refs) {
        MediaCache::image(ref, 2048, 1);
        // Waiting for each picture before asking for the next fixes the order of loading, and with
        // it which entry is the oldest.
        ASSERT_TRUE(kivo::test::wait_until([&] { return MediaCache::image(ref, 2048, 1).has_value(); }));
        EXPECT_LE(cache_->loaded_bytes(), MediaCache::kMaxLoadedBytes);
    }
    EXPECT_FALSE(cache_->contains(key_of("mxc://s/big0", 2048)));
    EXPECT_TRUE(cache_->contains(key_of("mxc://s/big1", 2048)));
    EXPECT_TRUE(cache_->contains(key_of("mxc://s/big16", 2048)));
}

TEST_F(Cache, NoSessionMeansNothingAndAReplacedCacheDropsLateResults) {
    const MediaRef ref{std::nullopt, plain("mxc://s/a")};
    server_.answers["mxc://s/a"] = image_bytes(64, 64, Qt::darkCyan);
    MediaCache::image(ref, 64, 1);
    // Shares the loader and the run time with the old cache, so a late result could reach it if
    // results were delivered to whichever cache is installed.
    auto next = std::make_shared<MediaCache>(server_.loader(), owner_.handle());
    MediaCache::install(next);
    cache_.reset();  // the old session's cache is gone with its pending fetch
    QElapsedTimer t;
    // Nothing is expected to happen, so there is no condition to wait for. The events are
    // processed for 200 ms to give a late result the chance to arrive.
    t.start();
    while (t.elapsed() < 200) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_FALSE(next->contains(key_of("mxc://s/a", 64)));
    MediaCache::install(nullptr);
    EXPECT_FALSE(MediaCache::image(ref, 64, 1).has_value());
}

TEST_F(Cache, AWaitWakesOnItsOwnEntryOnlyAndCanBeDropped) {
    server_.answers["mxc://s/fast"] = image_bytes(64, 64, Qt::darkCyan);
    server_.answers["mxc://s/slow"] = image_bytes(64, 64, Qt::darkCyan);
    {
        std::lock_guard lock(server_.mutex);
        // Set before the requests, because the loader compares the address once, on arrival.
        server_.held = "mxc://s/slow";
    }
    const MediaRef fast{std::nullopt, plain("mxc://s/fast")};
    const MediaRef slow{std::nullopt, plain("mxc://s/slow")};
    // The outer optional tells whether the callback ran at all, the inner one whether it brought a
    // picture. An empty outer value means still waiting; a filled one with nothing inside means
    // failed or ended.
    Outcome got_fast, got_slow, got_dropped;
    cache_->request(fast, 64, [&](std::optional<SharedImage> image) { got_fast = image; });
    cache_->request(slow, 64, [&](std::optional<SharedImage> image) { got_slow = image; });
    // A second wait on the entry that got_slow waits for. Cancelling it must leave the other wait
    // and the shared fetch alone.
    const auto dropped = cache_->request(slow, 64, [&](std::optional<SharedImage> image) { got_dropped = image; });
    // Zero is the answer for "no wait kept", so a real wait has to have another number.
    ASSERT_NE(dropped, 0u);
    // Waits are counted, not entries: three callbacks for two pictures.
    EXPECT_EQ(cache_->waiting(), 3u);
    cache_->cancel_wait(dropped);
    EXPECT_EQ(cache_->waiting(), 2u);

    ASSERT_TRUE(kivo::test::wait_until([&] { return got_fast.has_value(); }));
    ASSERT_TRUE(got_fast->has_value());
    EXPECT_EQ((**got_fast)->size(), QSize(64, 64));
    EXPECT_FALSE(got_slow.has_value());  // another entry's arrival does not wake it
    server_.release = true;
    ASSERT_TRUE(kivo::test::wait_until([&] { return got_slow.has_value(); }));
    EXPECT_TRUE(got_slow->has_value());
    // Checked after its entry has arrived and the other waiter was told, so a cancelled callback
    // would have run by now.
    EXPECT_FALSE(got_dropped.has_value());
    EXPECT_EQ(cache_->waiting(), 0u);

    // Loaded: answered at once, no wait is kept.
    Outcome again;
    EXPECT_EQ(cache_->request(fast, 64, [&](std::optional<SharedImage> image) { again = image; }), 0u);
    EXPECT_TRUE(again.has_value() && again->has_value());
}

TEST_F(Cache, AFailedEntryAnswersNothingAtOnceAndAnEndedCacheLetsNoWaitHang) {
    const MediaRef missing{std::nullopt, plain("mxc://s/missing")};
    Outcome first;
    cache_->request(missing, 64, [&](std::optional<SharedImage> image) { first = image; });
    ASSERT_TRUE(kivo::test::wait_until([&] { return first.has_value(); }));
    EXPECT_FALSE(first->has_value());
    Outcome second;
    EXPECT_EQ(cache_->request(missing, 64, [&](std::optional<SharedImage> image) { second = image; }), 0u);
    // Asserted without turning the event loop: the callback has to run inside request() itself.
    // The unchanged request count below shows that the known failure was reused.
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(server_.requests(), 1u);

    {
        std::lock_guard lock(server_.mutex);
        // This address also has no answer set, but the hold comes first, so the fetch stays
        // pending until the release at the end.
        server_.held = "mxc://s/held";
    }
    Outcome pending;
    cache_->request({std::nullopt, plain("mxc://s/held")}, 64,
                    [&](std::optional<SharedImage> image) { pending = image; });
    EXPECT_FALSE(pending.has_value());
    MediaCache::install(nullptr);
    cache_.reset();  // sign-out: the waiting picture is told that nothing comes
    // Again no event loop in between: the callback must have run by the time the cache is gone,
    // with the fetch itself still held.
    ASSERT_TRUE(pending.has_value());
    EXPECT_FALSE(pending->has_value());
    // Ends the loader's polling loop, which is still waiting on the run time after its cache has
    // gone.
    server_.release = true;
}
