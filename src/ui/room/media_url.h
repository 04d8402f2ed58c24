#pragma once
// The one place the timeline turns an event's media reference into an image URL for QML, so the URL
// scheme can change in one function.
#include <optional>

#include <QString>

#include "content/message_content.h"

namespace kivo::ui::room {

// Empty when the event names no media. `size` is the larger display side in logical pixels.
QString media_image_url(const content::MediaSource& source, const std::optional<content::MediaSource>& thumbnail,
                        double size);

}  // namespace kivo::ui::room
