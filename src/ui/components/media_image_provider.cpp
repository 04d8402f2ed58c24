#include "ui/components/media_image_provider.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

namespace kivo::ui {
namespace {

using kivo::ui::media::MediaCache;
using kivo::ui::media::MediaRef;
using kivo::ui::media::MediaSource;
using Json = nlohmann::ordered_json;

Json source_json(const MediaSource& s) {
    Json j{{"uri", s.uri}};
    if (s.encrypted_file) j["file"] = *s.encrypted_file;
    return j;
}

std::optional<MediaSource> source_from(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto uri = j.find("uri");
    if (uri == j.end() || !uri->is_string()) return std::nullopt;
    MediaSource s{uri->get<std::string>(), std::nullopt};
    if (const auto file = j.find("file"); file != j.end() && file->is_object()) s.encrypted_file = *file;
    return s;
}

// Waits on the UI thread for the cache to hold the picture (or give up on it), then finishes.
class Response : public QQuickImageResponse {
public:
    explicit Response(std::optional<std::pair<MediaRef, double>> request) {
        // The cache lives on the UI thread; the provider is asked on a loader thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self = QPointer<Response>(this), request] {
                if (!self) return;
                if (request) self->ask(request->first, request->second);
                else self->finish();  // a malformed id: no picture
            },
            Qt::QueuedConnection);
    }
    QQuickTextureFactory* textureFactory() const override {
        return QQuickTextureFactory::textureFactoryForImage(image_);
    }

private:
    void ask(const MediaRef& media, double size) {
        const auto cache = MediaCache::current();
        if (!cache) return finish();
        if (auto image = cache->lookup(media, size, 1.0)) {
            image_ = **image;
            return finish();
        }
        const auto bucket = kivo::ui::media::size_bucket(size, 1.0);
        const std::string key = kivo::ui::media::media_cache_key(kivo::ui::media::choose_media_request(media, bucket),
                                                                 bucket);
        watch_ = QObject::connect(cache.get(), &MediaCache::changed, cache.get(),
                                  [this, media, size, key, weak = std::weak_ptr(cache)] {
                                      const auto c = weak.lock();
                                      if (!c || c->loading(key)) return;
                                      if (c->contains(key)) {
                                          if (auto image = c->lookup(media, size, 1.0)) image_ = **image;
                                      }
                                      QObject::disconnect(watch_);
                                      finish();
                                  });
    }
    void finish() { emit finished(); }

    QImage image_;
    QMetaObject::Connection watch_;
};

}  // namespace

QString media_image_id(const MediaRef& media, double size) {
    Json j{{"source", source_json(media.source)}};
    if (media.thumbnail) j["thumbnail"] = source_json(*media.thumbnail);
    const QByteArray ref = QByteArray::fromStdString(j.dump()).toBase64(QByteArray::Base64UrlEncoding |
                                                                        QByteArray::OmitTrailingEquals);
    return QString::number(static_cast<int>(size)) + QLatin1Char('/') + QString::fromLatin1(ref);
}

std::optional<std::pair<MediaRef, double>> parse_media_image_id(const QString& id) {
    const auto slash = id.indexOf(QLatin1Char('/'));
    if (slash <= 0) return std::nullopt;
    bool ok = false;
    const int size = id.left(slash).toInt(&ok);
    if (!ok || size <= 0) return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(
        id.mid(slash + 1).toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    const Json j = Json::parse(decoded.decoded.toStdString(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto source = j.find("source");
    if (source == j.end()) return std::nullopt;
    auto s = source_from(*source);
    if (!s) return std::nullopt;
    MediaRef media{std::nullopt, *s};
    if (const auto thumb = j.find("thumbnail"); thumb != j.end()) media.thumbnail = source_from(*thumb);
    return std::make_pair(media, static_cast<double>(size));
}

QQuickImageResponse* MediaImageProvider::requestImageResponse(const QString& id, const QSize&) {
    return new Response(parse_media_image_id(id));
}

}  // namespace kivo::ui
