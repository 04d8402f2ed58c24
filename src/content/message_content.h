#pragma once
// The kind-specific part of a message record: a rendered body, media with its size and name, a
// location, a poll, or a marker for a redacted, undecryptable or unsupported event.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/rendered_body.h"
#include "content/shared_string.h"
#include "matrix/client/timeline_item.h"

namespace kivo::content {

// The event's reference to stored media as the library has it: an "mxc://" string or an encrypted-file
// object; null when the event carries none.
using MediaSource = nlohmann::ordered_json;

using SharedBody = std::shared_ptr<const RenderedBody>;

struct MediaContent {
    std::optional<MediaSource> thumbnail;
    MediaSource source;
    std::optional<MediaSource> video;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    SharedString name;
    std::optional<SharedString> caption;
    std::optional<std::string> mimetype;  // as the sender declared it
    bool is_sticker = false;
    friend bool operator==(const MediaContent&, const MediaContent&) = default;
};

struct FileContent {
    std::optional<SharedString> caption;
    SharedString name;
    std::optional<std::uint64_t> size;
    MediaSource source;
    friend bool operator==(const FileContent&, const FileContent&) = default;
};

struct AudioContent {
    std::optional<SharedString> caption;
    SharedString name;
    std::optional<std::string> mimetype;
    MediaSource source;
    std::optional<std::uint64_t> duration_ms;
    friend bool operator==(const AudioContent&, const AudioContent&) = default;
};

struct PollAnswer {
    std::string id;
    std::string text;
    friend bool operator==(const PollAnswer&, const PollAnswer&) = default;
};

struct PollContent {
    std::string question;
    std::vector<PollAnswer> answers;
    std::map<std::string, std::vector<std::string>> votes;  // answer id -> user ids
    std::uint64_t max_selections = 1;
    bool disclosed = false;
    bool ended = false;
    friend bool operator==(const PollContent&, const PollContent&) = default;
};

struct MessageContent {
    struct Text {
        SharedBody body;
    };
    struct Emote {
        SharedBody body;
    };
    struct Notice {
        SharedBody body;
    };
    struct Image {
        MediaContent media;
    };
    struct Video {
        MediaContent media;
    };
    struct File {
        FileContent file;
    };
    struct Audio {
        AudioContent audio;
    };
    struct Location {
        SharedString text;
    };
    struct Poll {
        PollContent poll;
    };
    struct Redacted {};
    struct Undecryptable {};
    struct Unsupported {
        SharedString text;
    };
    std::variant<Text, Emote, Notice, Image, Video, File, Audio, Location, Poll, Redacted, Undecryptable, Unsupported>
        kind;
};

struct FormattedBody {
    std::string format;
    std::string body;
};

// The HTML form is used only for the "org.matrix.custom.html" format; otherwise the plain body.
SharedBody render_formatted_body(std::string_view own_user_id, std::string_view plain_body,
                                 const std::optional<FormattedBody>& formatted);

// `content` is a message-like content (a MsgLike or a live location); any other gives Unsupported.
MessageContent build_message_content(const mx::TimelineItemContent& content, std::string_view own_user_id);

// The text as written: the raw body of a text, emote or notice message, the caption of a media message.
std::optional<std::string> message_plain_text(const mx::TimelineItemContent& content);

// A media dimension: present only for a whole number from 1 to 2^32 - 1.
std::optional<std::uint32_t> media_dimension(const nlohmann::ordered_json& info, std::string_view key);

}  // namespace kivo::content
