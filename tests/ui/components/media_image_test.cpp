// The media image provider on a 2x screen (this binary runs with QT_SCALE_FACTOR=2): opaque
// addresses, the size bucket from the requested size, avatars rounded to their frame, failures that
// print nothing of the file, cancelled and unknown requests.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>

#include <QCoroTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickImageResponse>
#include <QQuickItem>
#include <QQuickTextureFactory>
#include <QQuickWindow>
#include <QRegularExpression>
#include <spdlog/sinks/ostream_sink.h>

#include "core/log.h"
#include "core/runtime.h"
#include "media/media_cache.h"
#include "support/qt_wait.h"
#include "support/test_image.h"
#include "support/view_harness.h"
#include "ui/components/media_image_provider.h"

using namespace kivo::ui;
using kivo::media::MediaCache;
using kivo::media::MediaRef;
using kivo::media::MediaRequest;
using kivo::media::MediaSource;

namespace {

// A reference with an address alone; the source's second member, where other tests put the
// encrypted file's JSON, stays unset.
MediaRef plain(const std::string& uri) { return {std::nullopt, {uri, std::nullopt}}; }

// A media server in memory: answers per URI, one URI held until released; records what was asked.
struct Server {
    // Guards answers and seen, which loader coroutines touch while the test thread reads. Tests
    // fill answers and held before they ask for a picture.
    std::mutex mutex;
    std::map<std::string, std::string> answers;
    std::vector<MediaRequest> seen;
    std::string held;
    // Atomic because the waiting loader polls it without the mutex while the test thread sets it.
    std::atomic<bool> release{false};

    kivo::media::MediaLoader loader() {
        // The lambda is a coroutine: request is taken by value and lives in its frame, but the
        // captured this lives in the lambda object, which must therefore outlast any call still
        // running.
        return [this](MediaRequest request) -> QCoro::Task<kivo::Result<std::string>> {
            bool hold = false;
            {
                // The lock ends with this block, before the wait below. Held across a co_await it
                // would block other requests, and the coroutine could resume on a thread that does
                // not own the mutex.
                std::lock_guard lock(mutex);
                seen.push_back(request);
                hold = request.source.uri == held;
            }
            while (hold && !release) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            std::lock_guard lock(mutex);
            const auto it = answers.find(request.source.uri);
            // An address without an answer fails like a broken encrypted file, so a test gets a
            // failed load by simply adding no answer.
            if (it == answers.end()) co_return std::unexpected(kivo::Error("decryption failed: hash mismatch"));
            std::string bytes = it->second;
            co_return bytes;
        };
    }
    // Returns a copy, so the caller can inspect it without the lock while loaders go on recording.
    std::vector<MediaRequest> requests() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// Qt's message handler is a plain function pointer and cannot capture, so the collected texts have
// to be reachable globally.
std::vector<QString>& messages() {
    static std::vector<QString> all;
    return all;
}
std::mutex& messages_mutex() {
    static std::mutex m;
    return m;
}
// Qt calls the handler on whichever thread prints, hence the lock around the list.
void keep_message(QtMsgType, const QMessageLogContext&, const QString& text) {
    std::lock_guard lock(messages_mutex());
    messages().push_back(text);
}

// `text` holds `part` as it is or inside a run of URL-safe base64 (an address that merely encodes a
// reference leaks it all the same).
bool leaks(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) return true;
    // A slash or a colon ends a run, so a path segment is decoded from its own first character.
    // Runs under 8 characters are skipped; padding is not part of a run, and Qt decodes without
    // it.
    static const QRegularExpression run(QStringLiteral("[A-Za-z0-9_-]{8,}"));
    for (const auto& m : run.globalMatch(QString::fromStdString(text))) {
        const QByteArray decoded = QByteArray::fromBase64(m.captured().toLatin1(), QByteArray::Base64UrlEncoding);
        if (decoded.contains(QByteArray::fromStdString(part))) return true;
    }
    return false;
}

// The image is filled only when error is empty, so a null image beside an empty error means that
// no texture factory came back.
struct Finished {
    std::unique_ptr<QQuickImageResponse> response;
    QImage image;
    QString error;
};

class MediaImages : public ::testing::Test {
protected:
    // Installing the cache makes it the current session, which media_image_url and the provider
    // both depend on.
    void SetUp() override {
        cache_ = std::make_shared<MediaCache>(server_.loader(), owner_.handle());
        MediaCache::install(cache_);
    }
    void TearDown() override {
        // Lets a held loader leave its polling loop; otherwise it would still be spinning when the
        // run time is torn down.
        server_.release = true;
        MediaCache::install(nullptr);
    }

    // Asks the provider as Qt's loader does and waits for the answer.
    Finished ask(const QString& id, QSize size) {
        Finished out;
        out.response.reset(provider_.requestImageResponse(id, size));
        // The direct connection runs the lambda on the thread that emits finished, which need not
        // be this one, so the flag is atomic.
        std::atomic<bool> done{false};
        QObject::connect(
            out.response.get(), &QQuickImageResponse::finished, out.response.get(), [&done] { done = true; },
            Qt::DirectConnection);
        EXPECT_TRUE(kivo::test::wait_until([&] { return done.load(); }));
        out.error = out.response->errorString();
        if (out.error.isEmpty()) {
            // The caller owns the factory that textureFactory returns, as it owns the response.
            std::unique_ptr<QQuickTextureFactory> factory(out.response->textureFactory());
            if (factory) out.image = factory->image();
        }
        return out;
    }

    // `body` inside an Item on a white 2x window, shown.
    bool show(const QByteArray& body) {
        if (!harness_.load_data("import QtQuick\nimport Kivo.Ui\nItem {\nwidth: 120; height: 120\n" + body + "\n}")) {
            ADD_FAILURE() << harness_.error().toStdString();
            return false;
        }
        // Fixes the colour behind the item, which the pixel checks compare against.
        harness_.window()->setColor(Qt::white);
        return harness_.show();
    }

    Server server_;  // outlives the run time: a held loader touches it until the workers stop
    kivo::RuntimeOwner owner_;
    std::shared_ptr<MediaCache> cache_;
    MediaImageProvider provider_;
    // Declared last and so destroyed first: the window and its pictures go before the provider,
    // the cache, the run time and the server.
    kivo::test::ViewHarness harness_{QSize(120, 120)};
};

}  // namespace

TEST_F(MediaImages, AddressesAreOpaqueStableAndGoneWithTheSession) {
    const MediaRef secret{std::nullopt,
                          {"mxc://s/secretfile", nlohmann::ordered_json{{"url", "mxc://s/secretfile"},
                                                                        {"key", {{"k", "KEYMATERIAL"}}},
                                                                        {"iv", "INITVECTOR"},
                                                                        {"hashes", {{"sha256", "FILEHASH"}}}}}};
    const QString url = media_image_url(secret, MediaImageBucket::Avatar);
    // Anchored at both ends, so only the bucket name and 22 characters fit, enough for 128 bits.
    // The reference's JSON in any encoding would be far longer.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^image://kivo-media/avatar/[A-Za-z0-9_-]{22}$")).match(url).hasMatch())
        << url.toStdString();
    EXPECT_EQ(media_image_url(secret, MediaImageBucket::Avatar), url);
    EXPECT_TRUE(media_image_url(secret, MediaImageBucket::Full).startsWith(QStringLiteral("image://kivo-media/full/")));
    EXPECT_TRUE(media_image_url({}, MediaImageBucket::Avatar).isEmpty());

    server_.answers["mxc://s/a"] = image_bytes(64, 64, Qt::magenta);
    const QString id = media_image_url(plain("mxc://s/a"), MediaImageBucket::Picture).mid(19);
    EXPECT_TRUE(ask(id, {}).error.isEmpty());
    // Another session: its table knows no token of the last one, and without a session nothing resolves.
    MediaCache::install(std::make_shared<MediaCache>(server_.loader(), owner_.handle()));
    // The new cache uses the same server, which still has this picture, so the error comes from
    // the unknown token and not from a missing file.
    EXPECT_FALSE(ask(id, {}).error.isEmpty());
    MediaCache::install(nullptr);
    EXPECT_FALSE(ask(id, {}).error.isEmpty());
    EXPECT_TRUE(media_image_url(plain("mxc://s/a"), MediaImageBucket::Picture).isEmpty());
}

TEST_F(MediaImages, ResponsesAnswerTheirRequestOrSayWhyNot) {
    server_.answers["mxc://s/wide"] = image_bytes(300, 200, Qt::magenta);
    const QString wide = media_image_url(plain("mxc://s/wide"), MediaImageBucket::Picture).mid(19);
    const QString wide_full = media_image_url(plain("mxc://s/wide"), MediaImageBucket::Full).mid(19);
    struct Case {
        QString id;
        QSize requested;
        QSize want;  // empty: an error
    };
    // wide.mid(8) cuts "picture/" off and keeps the token, which must work under avatar and fail
    // under the unknown name thumbnail. The size {84, 0} leaves the height open, and the 300 x 200
    // picture still comes back as an 84 x 84 square. A default QSize is invalid and stands for no
    // requested size.
    const Case cases[] = {
        {wide, {100, 100}, {100, 66}},     // from the 128 bucket's 128 x 85
        {wide, {}, {300, 200}},            // the bucket's own size (512) holds it whole
        {wide, {1000, 1000}, {300, 200}},  // never enlarged
        {wide_full, {}, {300, 200}},
        {QStringLiteral("avatar/") + wide.mid(8), {84, 0}, {84, 84}},
        {QStringLiteral("picture/AAAAAAAAAAAAAAAAAAAAAA"), {64, 64}, {}},  // not minted here
        {QStringLiteral("picture/../../etc/passwd"), {64, 64}, {}},
        {QStringLiteral("thumbnail/") + wide.mid(8), {64, 64}, {}},
        {QStringLiteral("picture"), {64, 64}, {}},
        {QString(), {64, 64}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.toStdString());
        const Finished got = ask(c.id, c.requested);
        // A default QSize counts as empty, which marks the rows that expect an error.
        if (c.want.isEmpty()) {
            EXPECT_FALSE(got.error.isEmpty());
            EXPECT_TRUE(got.image.isNull());
        } else {
            EXPECT_TRUE(got.error.isEmpty()) << got.error.toStdString();
            EXPECT_EQ(got.image.size(), c.want);
        }
    }
}

TEST_F(MediaImages, ACancelledResponseEndsAndStopsWaiting) {
    server_.answers["mxc://s/held"] = image_bytes(64, 64, Qt::magenta);
    server_.held = "mxc://s/held";
    const QString id = media_image_url(plain("mxc://s/held"), MediaImageBucket::Picture).mid(19);
    // Asked directly, since ask() would block until the response has finished and leave no moment
    // to cancel it.
    std::unique_ptr<QQuickImageResponse> response(provider_.requestImageResponse(id, {64, 64}));
    std::atomic<bool> done{false};
    QObject::connect(
        response.get(), &QQuickImageResponse::finished, response.get(), [&done] { done = true; }, Qt::DirectConnection);
    // Cancelling earlier could hit the response before it waits on the cache, and the drop from 1
    // to 0 below would prove nothing.
    ASSERT_TRUE(kivo::test::wait_until([&] { return cache_->waiting() == 1; }));
    response->cancel();
    // The server still holds the picture here, so finished can come only from the cancellation and
    // not from a completed load.
    ASSERT_TRUE(kivo::test::wait_until([&] { return done.load(); }));
    EXPECT_FALSE(response->errorString().isEmpty());
    EXPECT_EQ(cache_->waiting(), 0u);
}

TEST_F(MediaImages, AnAvatarOnA2xScreenAsksForThe2xBucketAndIsRound) {
    server_.answers["mxc://s/face"] = image_bytes(300, 300, Qt::magenta);
    const QString url = media_image_url(plain("mxc://s/face"), MediaImageBucket::Avatar);
    ASSERT_TRUE(show("Avatar { x: 10; y: 10; size: 42; name: \"Анна\"; identity: \"@anna:s\"; image: \"" +
                     url.toUtf8() + "\" }"));
    // The bucket and all pixel positions below are worked out for a ratio of 2, so stop here if
    // the screen has another.
    ASSERT_DOUBLE_EQ(harness_.window()->effectiveDevicePixelRatio(), 2.0);
    ASSERT_TRUE(harness_.wait_images());

    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0].thumbnail.has_value());
    EXPECT_EQ(seen[0].thumbnail->width, 128u);  // 42 x 2 = 84 device pixels: the 128 bucket, not 64

    // On screen the corners show what is behind the frame, the middle shows the picture.
    QImage shot;
    // Repeats the grab until the picture is painted, since a loaded image need not be in the first
    // frame. The avatar's middle is (10 + 21) x 2 = 62 device pixels.
    ASSERT_TRUE(kivo::test::wait_until([&] {
        shot = harness_.window()->grabWindow();
        return !shot.isNull() && shot.pixelColor(62, 62) == QColor(Qt::magenta);
    }));
    EXPECT_EQ(shot.size(), QSize(240, 240));
    // The frame starts at 10 x 2 = 20 and ends at 20 + 84 - 1 = 103. The point (23, 23) lies three
    // pixels further in on the diagonal, so a corner radius of only 8 device pixels would paint it
    // and fail.
    for (const QPoint p : {QPoint(20, 20), QPoint(103, 20), QPoint(20, 103), QPoint(103, 103), QPoint(23, 23)}) {
        EXPECT_EQ(shot.pixelColor(p), QColor(Qt::white)) << p.x() << "," << p.y();
    }
}

TEST_F(MediaImages, AvatarPicturesAreRoundedToTheirFrame) {
    server_.answers["mxc://s/wide"] = image_bytes(300, 200, Qt::magenta);
    const QString id = media_image_url(plain("mxc://s/wide"), MediaImageBucket::Avatar).mid(19);
    struct Case {
        const char* query;
        bool corner_clear;
    };
    // Only an explicit 0 keeps square corners; a missing, too large or unreadable value must still
    // round them. Even a full circle of radius 42 covers (42, 1), so the check of the edge's
    // middle holds however large the accepted corner is.
    for (const Case c : {Case{"", true}, Case{"?corner=0.3095", true}, Case{"?corner=0", false},
                         Case{"?corner=9", true}, Case{"?corner=x", true}}) {
        SCOPED_TRACE(c.query);
        const Finished got = ask(id + QLatin1String(c.query), {84, 84});
        // Stops before the pixel reads, which go up to index 83 and need the full square.
        ASSERT_EQ(got.image.size(), QSize(84, 84));
        // A fixed format with plain alpha makes the readings independent of the format the
        // provider delivers.
        const QImage image = got.image.convertToFormat(QImage::Format_ARGB32);
        for (const QPoint p : {QPoint(0, 0), QPoint(83, 0), QPoint(0, 83), QPoint(83, 83)}) {
            EXPECT_EQ(image.pixelColor(p).alpha(), c.corner_clear ? 0 : 255) << p.x() << "," << p.y();
        }
        EXPECT_EQ(image.pixelColor(42, 42), QColor(Qt::magenta));
        EXPECT_EQ(image.pixelColor(42, 1).alpha(), 255);  // the edge's middle is the picture
    }
}

TEST_F(MediaImages, AFailedEncryptedPictureLeavesNothingOfItsFileInAnyMessage) {
    // The server has no answer for this address, so the load fails. Each secret field holds a
    // distinct word that can be searched for in the output.
    const MediaRef secret{std::nullopt,
                          {"mxc://s/secretfile", nlohmann::ordered_json{{"url", "mxc://s/secretfile"},
                                                                        {"key", {{"kty", "oct"}, {"k", "KEYMATERIAL"}}},
                                                                        {"iv", "INITVECTOR"},
                                                                        {"hashes", {{"sha256", "FILEHASH"}}},
                                                                        {"v", "v2"}}}};
    std::ostringstream logged;
    auto logger = kivo::log::get("kivo::media");
    // The logger is shared by the whole process, so its level is kept for restoring and the added
    // sink must come off again.
    const auto level = logger->level();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
    logger->sinks().push_back(sink);
    // At trace level even the most detailed log lines reach the sink and are searched.
    logger->set_level(spdlog::level::trace);
    {
        std::lock_guard lock(messages_mutex());
        messages().clear();
    }
    const auto previous = qInstallMessageHandler(keep_message);

    const QString url = media_image_url(secret, MediaImageBucket::Picture);
    const bool shown = show("Image { objectName: \"picture\"; width: 40; height: 40; sourceSize.width: 40; source: \"" +
                            url.toUtf8() + "\" }");
    // Without a shown window there is no item to find, so the lookup runs only after show()
    // succeeded.
    const bool failed = shown && kivo::test::wait_until([&] {
                            return harness_.find(QStringLiteral("picture"))->property("status").toInt() ==
                                   3;  // Image.Error
                        });
    // Delivers events still queued while the handler and the sink are in place, so late messages
    // are caught too.
    QCoreApplication::processEvents();

    // All three are put back before the first ASSERT, which returns from the test at once.
    // Otherwise the logger would keep a sink writing to a destroyed stream, and later tests would
    // run with this handler.
    qInstallMessageHandler(previous);
    logger->sinks().pop_back();
    logger->set_level(level);
    ASSERT_TRUE(failed);
    // The check itself finds a reference that an address carries encoded.
    ASSERT_TRUE(leaks("image://x/64/" + QByteArray::fromStdString(secret.source.encrypted_file->dump())
                                            .toBase64(QByteArray::Base64UrlEncoding)
                                            .toStdString(),
                      "KEYMATERIAL"));
    std::vector<std::string> texts{url.toStdString(), logged.str()};
    {
        std::lock_guard lock(messages_mutex());
        for (const auto& m : messages()) texts.push_back(m.toStdString());
        EXPECT_FALSE(messages().empty());  // Qt did say the picture failed
    }
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        // "secretfile" is part of the address itself, so even the plain address may not appear,
        // either as it is or encoded.
        for (const char* part : {"KEYMATERIAL", "INITVECTOR", "FILEHASH", "secretfile"}) {
            EXPECT_FALSE(leaks(text, part)) << part;
        }
    }
}
