#pragma once
// The one place the timeline turns an event's media reference into an image URL for QML, so the URL
// scheme can change in one function.
#include <optional>

#include <QString>

#include "content/message_content.h"
#include "ui/components/media_image_provider.h"

namespace kivo::ui::room {

// None when the event names no media.
std::optional<media::MediaRef> media_ref_of(const content::MediaSource& source,
                                            const std::optional<content::MediaSource>& thumbnail);
// Empty when the event names no media. The size comes from the image's `sourceSize` in QML.
QString media_image_url(const content::MediaSource& source, const std::optional<content::MediaSource>& thumbnail,
                        MediaImageBucket bucket);

}  // namespace kivo::ui::room
