/*
 * Makes image addresses from media references and answers Qt's requests for them. A request is
 * parsed and becomes a Response, which shares a Ticket with the work done for it. start() runs on
 * the application's thread, resolves the token and asks the cache; the picture then goes to a pool
 * thread for shaping, and Ticket::finish() hands it over. Cancelling is queued to the same thread
 * as start(), so it runs after it. The Ticket is held by shared pointers and can outlive its
 * Response, and its mutex decides which ending counts.
 */
#include "ui/components/media_image_provider.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QQuickTextureFactory>
#include <QUrlQuery>

#include "media/media_cache.h"

namespace kivo::ui {
namespace {

using kivo::media::MediaCache;
using kivo::media::SharedImage;

// What Qt prints for a failed picture ("QML Image: ...") is the response's error string alone.
const char* const kCancelled = "загрузка картинки отменена";
const char* const kUnreadable = "адрес картинки не разобран";
const char* const kNoSession = "нет сеанса";
const char* const kUnknown = "картинка больше не известна";
const char* const kFailed = "картинка не загрузилась";

// Checked on the UTF-16 text before it is converted. An accepted token is ASCII, so the limit is
// the same in bytes.
constexpr std::size_t kMaxTokenLength = 64;

// media_image_url() writes these names and bucket_named() matches against them, so the two
// directions cannot drift apart. The return after the switch covers a value outside the enum.
const char* bucket_name(MediaImageBucket bucket) {
    switch (bucket) {
        case MediaImageBucket::Avatar: return "avatar";
        case MediaImageBucket::Picture: return "picture";
        case MediaImageBucket::Full: return "full";
    }
    return "picture";
}

std::optional<MediaImageBucket> bucket_named(QStringView name) {
    for (auto b : {MediaImageBucket::Avatar, MediaImageBucket::Picture, MediaImageBucket::Full}) {
        if (name == QLatin1String(bucket_name(b))) return b;
    }
    return std::nullopt;
}

// Plain ASCII ranges, since QChar's own letter test would let in other alphabets. A slash does not
// pass, so an address with a further path part is refused.
bool token_char(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_';
}

class Response;

// Shared by a response and the work done for it on other threads. Whoever ends first hands the
// result over, exactly once; after `finished` the response belongs to Qt, which deletes it.
struct Ticket {
    std::mutex mutex;
    // Not owning. The destructor of Response sets it to null under the mutex, so work that ends
    // later finds nobody to answer.
    Response* response = nullptr;
    bool done = false;
    // Atomic because the loader thread sets it while the UI thread and the pool read it without
    // taking the mutex.
    std::atomic<bool> cancelled{false};
    // UI thread only.
    std::weak_ptr<MediaCache> cache;
    // The cache's number for the pending request, 0 when there is nothing to withdraw.
    std::uint64_t wait = 0;

    void finish(QImage image, QString error);
};

class Response : public QQuickImageResponse {
public:
    Response(std::optional<MediaImageId> id, QSize requested);
    // Taking the mutex waits for a finish() that is running on another thread. Once the pointer is
    // null, a late result is dropped instead of being written into a deleted object.
    ~Response() override {
        std::lock_guard lock(ticket_->mutex);
        ticket_->response = nullptr;
    }
    QQuickTextureFactory* textureFactory() const override {
        return QQuickTextureFactory::textureFactoryForImage(image_);
    }
    QString errorString() const override { return error_; }
    // Called on Qt's loader thread when nobody needs the picture any more; `finished` still follows.
    void cancel() override;

private:
    friend struct Ticket;
    std::shared_ptr<Ticket> ticket_;
    QImage image_;
    QString error_;
};

// May be called from the UI thread or the pool, and more than once: the first call wins and the
// others return without effect. Picture and error are stored before the signal, since Qt reads
// them after it.
void Ticket::finish(QImage image, QString error) {
    std::lock_guard lock(mutex);
    if (done || !response) return;
    done = true;
    // An empty error string means success to Qt, so a null picture without a reason is given the
    // general failure text.
    if (image.isNull() && error.isEmpty()) error = QString::fromUtf8(kFailed);
    response->image_ = std::move(image);
    response->error_ = std::move(error);
    // The mutex is still held here, so a destructor on another thread waits until the signal has
    // returned. A directly connected slot must not delete the response, as the destructor would
    // wait for this same mutex.
    emit response->finished();
}

QString text(const char* s) { return QString::fromUtf8(s); }

// On the UI thread, where the cache and the token table live.
void start(const std::shared_ptr<Ticket>& ticket, const std::optional<MediaImageId>& id, QSize requested) {
    // Catches a cancel that arrived while this call was still queued, before the cache is asked.
    // Each early return goes through finish(), because Qt waits for the signal after a failure
    // too.
    if (ticket->cancelled) return ticket->finish({}, text(kCancelled));
    if (!id) return ticket->finish({}, text(kUnreadable));
    const auto cache = MediaCache::current();
    if (!cache) return ticket->finish({}, text(kNoSession));
    const auto media = cache->tokens().resolve(id->token);
    if (!media) return ticket->finish({}, text(kUnknown));
    ticket->cache = cache;
    auto got = [ticket, shape = *id, requested, runtime = cache->runtime()](std::optional<SharedImage> image) {
        // The request has been answered, so a cancel() that comes later must not withdraw it.
        ticket->wait = 0;
        if (!image || !*image) return ticket->finish({}, text(kFailed));
        // Scaling and rounding are pixel work: the pool does them, not the UI thread.
        runtime.spawn_blocking_detached([ticket, picture = *image, shape, requested] {
            // Checked again on the pool thread, so that a picture cancelled while waiting there is
            // not scaled for nothing.
            if (ticket->cancelled) return ticket->finish({}, text(kCancelled));
            ticket->finish(shape_media_image(*picture, shape, requested), {});
        });
    };
    ticket->wait = cache->request(*media, media_image_size_bucket(id->bucket, requested), std::move(got));
}

// The back pointer is set before the work is queued. The queued call runs on the application's
// thread and captures the ticket, not `this`, so the response may be gone by the time it runs.
Response::Response(std::optional<MediaImageId> id, QSize requested) : ticket_(std::make_shared<Ticket>()) {
    ticket_->response = this;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [ticket = ticket_, id = std::move(id), requested] { start(ticket, id, requested); }, Qt::QueuedConnection);
}

// The flag is set at once so that later steps can stop early. The rest is queued because `wait`
// and `cache` belong to the UI thread. If the picture was delivered first, the closing finish()
// does nothing.
void Response::cancel() {
    ticket_->cancelled = true;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [ticket = ticket_] {
            if (ticket->wait != 0) {
                // The weak pointer does not keep the cache of an ended session alive; when that
                // cache is gone there is no wait left to cancel.
                if (const auto cache = ticket->cache.lock()) cache->cancel_wait(ticket->wait);
                ticket->wait = 0;
            }
            ticket->finish({}, text(kCancelled));
        },
        Qt::QueuedConnection);
}

// Never larger than the picture: an enlarged copy has no more detail, only more bytes.
QSize fit_within(QSize size, QSize box) {
    // A side of 0 or less sets no limit. A 1000x500 picture in a 400x0 box is bounded by the width
    // alone and becomes 400x200.
    const int w = box.width() > 0 ? box.width() : std::numeric_limits<int>::max();
    const int h = box.height() > 0 ? box.height() : std::numeric_limits<int>::max();
    if (size.width() <= w && size.height() <= h) return size;
    // Rounding can take a thin picture down to nothing: 4000x1 in a 100x100 box would be 100x0, an
    // empty image, so each side is kept at 1 or more.
    return size.scaled(std::min(w, size.width()), std::min(h, size.height()), Qt::KeepAspectRatio).expandedTo({1, 1});
}

// Takes the largest centred square, so 300x200 gives 200x200 starting at x = 50, and scales it to
// `side`. A corner of 0.5 makes the radius half the side, which is a circle; 0 leaves the corners
// square.
QImage rounded_square(const QImage& image, int side, double corner) {
    const int s = std::min(image.width(), image.height());
    QImage square = image.copy((image.width() - s) / 2, (image.height() - s) / 2, s, s);
    if (s != side) square = square.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage out(side, side, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The brush starts at the origin and repeats beyond its own size, so the square has to be
    // exactly `side` pixels wide by now to fill the shape once.
    painter.setBrush(QBrush(square));
    const double radius = std::clamp(corner, 0.0, 0.5) * side;
    painter.drawRoundedRect(QRectF(0, 0, side, side), radius, radius);
    // The painter must let go of the image before it is returned.
    painter.end();
    return out;
}

}  // namespace

QString media_image_url(const kivo::media::MediaRef& media, MediaImageBucket bucket) {
    const auto cache = MediaCache::current();
    // The token comes from the current session's table, and start() looks it up in the table of
    // the session current at that time, so an address should not be kept across sessions.
    if (!cache || media.source.uri.empty()) return {};
    return QStringLiteral("image://%1/%2/%3")
        .arg(QLatin1String(kMediaImageProviderId), QLatin1String(bucket_name(bucket)),
             QString::fromStdString(cache->tokens().token_for(media)));
}

// "avatar/Ab_1?corner=0.25" gives the avatar bucket, token "Ab_1" and corner 0.25. A fault in the
// path rejects the whole id, while a bad corner falls back to 0.5.
std::optional<MediaImageId> parse_media_image_id(const QString& id) {
    const auto question = id.indexOf(QLatin1Char('?'));
    const QStringView path = QStringView(id).left(question < 0 ? id.size() : question);
    const auto slash = path.indexOf(QLatin1Char('/'));
    // Covers both a missing slash (-1) and an empty bucket name (0).
    if (slash <= 0) return std::nullopt;
    const auto bucket = bucket_named(path.left(slash));
    const QStringView token = path.mid(slash + 1);
    if (!bucket || token.isEmpty() || static_cast<std::size_t>(token.size()) > kMaxTokenLength ||
        !std::all_of(token.begin(), token.end(), token_char))
        return std::nullopt;
    MediaImageId out{*bucket, token.toString().toStdString(), 0.5};
    if (question >= 0) {
        const QUrlQuery query(id.mid(question + 1));
        bool ok = false;
        const double corner = query.queryItemValue(QStringLiteral("corner")).toDouble(&ok);
        // "corner=0.7" is out of range and keeps 0.5. So does "nan", because comparisons with it
        // are false.
        if (ok && corner >= 0 && corner <= 0.5) out.corner = corner;
    }
    return out;
}

std::uint32_t media_image_size_bucket(MediaImageBucket bucket, QSize requested) {
    const int side = std::max(requested.width(), requested.height());
    // The scale is 1.0 because the requested size already includes the device pixel ratio; passing
    // the ratio again would count it twice.
    if (side > 0) return kivo::media::size_bucket(side, 1.0);
    switch (bucket) {
        case MediaImageBucket::Avatar: return 64;
        case MediaImageBucket::Picture: return 512;
        case MediaImageBucket::Full: return 4096;
    }
    return 512;
}

// Works on its arguments alone, as it runs on a pool thread. With no requested size, a 300x200
// avatar becomes 200x200. An avatar smaller than the request is enlarged to fill its frame, unlike
// the other buckets.
QImage shape_media_image(const QImage& image, const MediaImageId& id, QSize requested) {
    if (image.isNull()) return {};
    if (id.bucket == MediaImageBucket::Avatar) {
        const int side = std::max(requested.width(), requested.height());
        return rounded_square(image, side > 0 ? side : std::min(image.width(), image.height()), id.corner);
    }
    const QSize target = fit_within(image.size(), requested);
    if (target == image.size()) return image;
    return image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// An id that does not parse gets a Response too, and start() reports the error through it.
QQuickImageResponse* MediaImageProvider::requestImageResponse(const QString& id, const QSize& requested_size) {
    return new Response(parse_media_image_id(id), requested_size);
}

}  // namespace kivo::ui
