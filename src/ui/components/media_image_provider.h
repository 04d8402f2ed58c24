#pragma once
// Serves media pictures to QML from the session's media cache at
// "image://kivo-media/<bucket>/<token>", where the token is an opaque name from the session's
// token table (nothing of the file is in the address) and the bucket says what the picture is for:
//   avatar   cropped to a square and rounded to the frame's shape ("?corner=<radius / side>", a circle
//            without it), so a picture fits its rounded frame (QML's clip only cuts rectangles);
//   picture  fitted inside the requested size, aspect kept (timeline images, stickers);
//   full     the whole file, for the viewer.
// The cache's size bucket follows the requested size: QML sets `sourceSize` to the item's size and
// Qt multiplies it by the window's device pixel ratio, so a 2x screen asks for twice the pixels.
// Decoding, fetching and shaping run off the UI thread; a response waits for its own entry only.
#include <cstdint>
#include <optional>
#include <string>

#include <QImage>
#include <QQuickAsyncImageProvider>
#include <QSize>
#include <QString>

#include "media/media_ref.h"

namespace kivo::ui {

inline constexpr const char* kMediaImageProviderId = "kivo-media";

enum class MediaImageBucket { Avatar, Picture, Full };

// The address of a picture for QML; empty without a session (there is nothing it could show).
QString media_image_url(const kivo::media::MediaRef& media, MediaImageBucket bucket);

struct MediaImageId {
    MediaImageBucket bucket = MediaImageBucket::Picture;
    std::string token;
    double corner = 0.5;  // avatar: corner radius over the side
};
// The id Qt hands the provider (the address after "image://kivo-media/").
std::optional<MediaImageId> parse_media_image_id(const QString& id);

// The cache's size bucket for a request: from the larger requested side, else the bucket's default.
std::uint32_t media_image_size_bucket(MediaImageBucket bucket, QSize requested);
// The cached picture made into what the bucket shows at the requested size.
QImage shape_media_image(const QImage& image, const MediaImageId& id, QSize requested);

class MediaImageProvider : public QQuickAsyncImageProvider {
public:
    QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requested_size) override;
};

}  // namespace kivo::ui
