#pragma once
// What a view names when it wants a picture: a file and, where the event has one, its thumbnail.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kivo::media {

// A content URI, or the description of an encrypted file (the event's "file" object with its "url").
struct MediaSource {
    std::string uri;
    std::optional<nlohmann::ordered_json> encrypted_file;
    bool operator==(const MediaSource&) const = default;
};

struct MediaRef {
    std::optional<MediaSource> thumbnail;
    MediaSource source;
    bool operator==(const MediaRef&) const = default;
};

}  // namespace kivo::media
