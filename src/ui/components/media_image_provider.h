#pragma once
// Serves media images to QML from the session's media cache:
// "image://kivo-media/{size}/{reference}" where the reference is media_image_id() of a MediaRef.
// QML never fetches a URL itself; a picture that is not cached yet arrives when the cache has it.
#include <QQuickAsyncImageProvider>
#include <QString>

#include "media/media_cache.h"

namespace kivo::ui {

QString media_image_id(const kivo::ui::media::MediaRef& media, double size);
std::optional<std::pair<kivo::ui::media::MediaRef, double>> parse_media_image_id(const QString& id);

class MediaImageProvider : public QQuickAsyncImageProvider {
public:
    QQuickImageResponse* requestImageResponse(const QString& id, const QSize& requested_size) override;
};

}  // namespace kivo::ui
