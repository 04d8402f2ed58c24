#pragma once
// The image-pack format of rooms and accounts ("im.ponies.room_emotes", "im.ponies.user_emotes"):
// a read-only picker form, an editable form that writes back every member it does not manage, the
// checks before saving and the functions that make pack keys and shortcodes.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::packs {

using Json = nlohmann::ordered_json;

struct StickerInfo {
    std::optional<std::uint64_t> w;
    std::optional<std::uint64_t> h;
    std::optional<std::uint64_t> size;
    std::optional<std::string> mimetype;
    bool operator==(const StickerInfo&) const = default;
};

struct Sticker {
    std::string shortcode;
    std::string body;  // other people's text: shown as plain text
    std::string url;   // "mxc://..."
    StickerInfo info;
    bool operator==(const Sticker&) const = default;
};

struct StickerPack {
    std::string id;                 // "user" or "<room id>|<state key>"
    std::string name;               // other people's text: shown as plain text
    std::vector<Sticker> stickers;  // never empty, sorted by shortcode bytes
};

enum class PackUsage : std::uint8_t { Sticker, Emoticon };

struct EditableImage {
    std::string id;  // "img:<shortcode as read>", or the uploader's own id
    std::string shortcode;
    std::string url;
    std::string body;  // other people's text: shown as plain text
    Json info = Json::object();
    Json extra = Json::object();  // members not managed here, including the image's own "usage"
    bool operator==(const EditableImage&) const = default;
};

struct EditablePack {
    std::string key;           // state key
    std::string display_name;  // other people's text: shown as plain text
    std::vector<EditableImage> images;
    Json pack_extra = Json::object();
    Json content_extra = Json::object();
    std::optional<std::string> avatar_url;
    std::set<PackUsage> usage;
    bool operator==(const EditablePack&) const = default;
};

// Picker form.
std::optional<StickerPack> parse_sticker_pack(std::string_view id, std::string_view default_name, const Json& content);
std::optional<Sticker> parse_sticker(const std::vector<std::string>& pack_usage, std::string_view shortcode,
                                     const Json& image);
std::optional<std::pair<std::string, StickerPack>> room_sticker_pack_from_event(
    std::string_view room_id, const std::optional<std::string>& room_name, const Json& event);

// Editable form.
std::optional<EditablePack> editable_pack_from_event(const Json& event);
EditablePack read_editable_pack(std::string key, Json content, std::string_view default_name);
std::optional<EditableImage> read_editable_image(std::string_view shortcode, Json image);
EditablePack new_editable_pack(std::string key, std::string name);
Json write_pack_content(const EditablePack& pack);

// Checks and keys.
std::optional<std::string> validate_pack(const EditablePack& pack);
bool is_valid_shortcode(std::string_view shortcode);
std::string slug_from_name(std::string_view name, const std::set<std::string>& taken);
std::string shortcode_from_file_name(std::string_view file_name, const std::set<std::string>& taken);
std::string make_unique_key(std::string_view key, const std::set<std::string>& taken);

}  // namespace kivo::packs
