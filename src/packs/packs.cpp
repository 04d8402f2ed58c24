/*
 * Reads sticker packs from room events, either as a finished list for display or as a form that
 * can be edited and written back. The display path drops images that are not usable stickers. The
 * editing path moves the known members out of the JSON and keeps the remainder as extras, and
 * writing lays the known members over those extras, so fields the editor does not understand
 * survive a round trip. The rest checks packs before saving and derives unique keys and
 * shortcodes.
 */
#include "packs/packs.h"

#include <algorithm>

#include "core/unicode.h"
#include "core/utf8.h"

namespace kivo::packs {
namespace {

// Moves a member out of the object, so what remains afterwards is the part to be kept as extras.
std::optional<Json> take(Json& object, const std::string& key) { return unicode::take_member(object, key); }

// Returns a shared null for a missing member or a value that is not an object, so lookups can be
// nested without checks between them. Otherwise the reference points into `v` and lives no longer
// than it.
const Json& member(const Json& v, const char* key) {
    static const Json null;
    if (!v.is_object()) return null;
    auto it = v.find(key);
    return it == v.end() ? null : *it;
}

// Unknown names are ignored. An empty result means that nothing usable was stated, and the callers
// then apply their default.
std::vector<std::string> usage_filter(const Json& usage) {
    std::vector<std::string> out;
    if (!usage.is_array()) return out;
    for (const auto& u : usage) {
        if (u.is_string() && (u == "sticker" || u == "emoticon")) out.push_back(u.get<std::string>());
    }
    return out;
}

// Accepts non-negative integers in either of the library's integer forms. A value such as -1 or
// 640.0 gives nothing.
std::optional<std::uint64_t> read_count(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// Searches from the start again after each replacement, so longer runs shrink fully: "a---b"
// becomes "a--b", then "a-b". `once` must be shorter than `twice` and must not contain it, or the
// loop would not end.
std::string replace_all_doubles(std::string s, const std::string& twice, const std::string& once) {
    for (auto at = s.find(twice); at != std::string::npos; at = s.find(twice)) s.replace(at, twice.size(), once);
    return s;
}

std::string trim_char(const std::string& s, char c) {
    const auto b = s.find_first_not_of(c);
    // A string made up of `c` alone, or an empty one, has no first position to cut from.
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(c) - b + 1);
}

}  // namespace

// An image's own usage replaces the pack's instead of adding to it. In a pack for both uses, an
// image marked "emoticon" is therefore no sticker and gives nothing, while one with no recognised
// usage follows the pack.
std::optional<Sticker> parse_sticker(const std::vector<std::string>& pack_usage, std::string_view shortcode,
                                     const Json& image) {
    if (!image.is_object()) return std::nullopt;
    const Json& url = member(image, "url");
    if (!url.is_string() || !url.get_ref<const std::string&>().starts_with("mxc://")) return std::nullopt;
    auto usage = usage_filter(member(image, "usage"));
    if (usage.empty()) usage = pack_usage;
    if (std::find(usage.begin(), usage.end(), "sticker") == usage.end()) return std::nullopt;
    Sticker s;
    s.shortcode = std::string(shortcode);
    const Json& body = member(image, "body");
    s.body = body.is_string() ? body.get<std::string>() : std::string(shortcode);
    s.url = url.get<std::string>();
    const Json& info = member(image, "info");
    // The fields of `info` are read independently, so a bad width does not cost the height or the
    // size.
    s.info.w = read_count(member(info, "w"));
    s.info.h = read_count(member(info, "h"));
    s.info.size = read_count(member(info, "size"));
    if (const Json& mime = member(info, "mimetype"); mime.is_string()) s.info.mimetype = mime.get<std::string>();
    return s;
}

// A pack that states no usage serves for both. One that ends up without a sticker gives nothing,
// so callers need not handle empty packs.
std::optional<StickerPack> parse_sticker_pack(std::string_view id, std::string_view default_name, const Json& content) {
    const Json& pack = member(content, "pack");
    auto usage = usage_filter(member(pack, "usage"));
    if (usage.empty()) usage = {"emoticon", "sticker"};
    const Json& images = member(content, "images");
    if (!images.is_object()) return std::nullopt;
    // Pointers avoid copying the image objects for the sort; they stay valid because `content` is
    // not modified here.
    std::vector<std::pair<std::string, const Json*>> entries;
    for (auto it = images.begin(); it != images.end(); ++it) entries.emplace_back(it.key(), &it.value());
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    StickerPack out;
    for (const auto& [code, image] : entries) {
        if (auto s = parse_sticker(usage, code, *image)) out.stickers.push_back(std::move(*s));
    }
    if (out.stickers.empty()) return std::nullopt;
    out.id = std::string(id);
    const Json& name = member(pack, "display_name");
    out.name = name.is_string() ? name.get<std::string>() : std::string(default_name);
    return out;
}

// The id joins room and state key, so several packs in one room stay apart: "!room" and "cats"
// give "!room|cats". The name comes from the pack itself, then the room, then the key, and last
// the built-in word.
std::optional<std::pair<std::string, StickerPack>> room_sticker_pack_from_event(
    std::string_view room_id, const std::optional<std::string>& room_name, const Json& event) {
    const Json& state_key = member(event, "state_key");
    if (!state_key.is_string()) return std::nullopt;
    const std::string key = state_key.get<std::string>();
    const std::string default_name = room_name ? *room_name : (key.empty() ? std::string("Стикеры") : key);
    auto pack = parse_sticker_pack(std::string(room_id) + "|" + key, default_name, member(event, "content"));
    if (!pack) return std::nullopt;
    return std::make_pair(key, std::move(*pack));
}

// Empty content gives no pack. Unlike the display path, a pack without images is still returned,
// so that images can be added to it.
std::optional<EditablePack> editable_pack_from_event(const Json& event) {
    const Json& state_key = member(event, "state_key");
    const Json& content = member(event, "content");
    if (!state_key.is_string() || !content.is_object() || content.empty()) return std::nullopt;
    std::string key = state_key.get<std::string>();
    const std::string default_name = key.empty() ? std::string("Стикеры") : key;
    return read_editable_pack(std::move(key), content, default_name);
}

// Works on its own copy of the content and takes it apart. Parts that are missing or not objects
// are replaced by empty objects, so a damaged pack still opens for editing.
EditablePack read_editable_pack(std::string key, Json content, std::string_view default_name) {
    EditablePack p;
    p.key = std::move(key);
    if (!content.is_object()) content = Json::object();
    Json pack = take(content, "pack").value_or(Json::object());
    if (!pack.is_object()) pack = Json::object();
    Json images = take(content, "images").value_or(Json::object());
    if (!images.is_object()) images = Json::object();

    auto name = take(pack, "display_name");
    p.display_name = name && name->is_string() ? name->get<std::string>() : std::string(default_name);
    if (auto avatar = take(pack, "avatar_url"); avatar && avatar->is_string())
        p.avatar_url = avatar->get<std::string>();
    if (auto usage = take(pack, "usage"); usage && usage->is_array()) {
        for (const auto& u : *usage) {
            if (u == "sticker") p.usage.insert(PackUsage::Sticker);
            if (u == "emoticon") p.usage.insert(PackUsage::Emoticon);
        }
    }

    // Holds the lower-case form beside the original so that it is computed once per image, not in
    // each comparison.
    struct Entry {
        std::string folded;
        std::string shortcode;
        Json image;
    };
    std::vector<Entry> entries;
    for (auto it = images.begin(); it != images.end(); ++it) {
        entries.push_back({unicode::to_lower(it.key()), it.key(), std::move(it.value())});
    }
    // Shortcodes that differ in case alone, such as "Cat" and "cat", compare equal here, and the
    // stable sort keeps them in the order they were listed.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.folded < b.folded; });
    for (auto& e : entries) {
        if (auto image = read_editable_image(e.shortcode, std::move(e.image))) p.images.push_back(std::move(*image));
    }
    // The extras are stored last, after the known members have been taken out; stored earlier,
    // they would still contain those members.
    p.pack_extra = std::move(pack);
    p.content_extra = std::move(content);
    return p;
}

// Looser than parse_sticker: a string url of any scheme is accepted and usage is not tested, so
// images that the display path hides remain editable. An image without a string url gives nothing.
std::optional<EditableImage> read_editable_image(std::string_view shortcode, Json image) {
    if (!image.is_object()) return std::nullopt;
    auto url = take(image, "url");
    if (!url || !url->is_string()) return std::nullopt;
    EditableImage out;
    out.url = url->get<std::string>();
    if (auto body = take(image, "body"); body && body->is_string()) out.body = body->get<std::string>();
    if (auto info = take(image, "info"); info && info->is_object()) out.info = std::move(*info);
    // The image's own "usage" stays in `extra`: the editor does not manage it, and dropping it would
    // turn emoticon-only images of a sticker pack into stickers.
    out.extra = std::move(image);
    out.shortcode = std::string(shortcode);
    // The id is built from the shortcode as it was read, for example "img:cat"; write_pack_content
    // does not store it.
    out.id = "img:" + out.shortcode;
    return out;
}

// The extras keep their defaults, as there is nothing to preserve yet; write_pack_content uses an
// empty object for any that is not one.
EditablePack new_editable_pack(std::string key, std::string name) {
    EditablePack p;
    p.key = std::move(key);
    p.display_name = std::move(name);
    return p;
}

// Starts from the extras and sets the known members over them, so an edited value wins over a
// leftover of the same name. Blank names and bodies are left out instead of being written as empty
// strings.
Json write_pack_content(const EditablePack& p) {
    Json pack = p.pack_extra.is_object() ? p.pack_extra : Json::object();
    if (auto name = unicode::trim_white_space(p.display_name); !name.empty()) pack["display_name"] = name;
    if (p.avatar_url) pack["avatar_url"] = *p.avatar_url;
    // Usage is written when exactly one is chosen. Both and none are left out alike, because
    // parse_sticker_pack reads a missing usage as both.
    if (p.usage.size() == 1) {
        pack["usage"] = Json::array({*p.usage.begin() == PackUsage::Sticker ? "sticker" : "emoticon"});
    }
    Json images = Json::object();
    for (const auto& image : p.images) {
        Json o = image.extra.is_object() ? image.extra : Json::object();
        o["url"] = image.url;
        // Without a body, parse_sticker shows the shortcode in its place.
        if (auto body = unicode::trim_white_space(image.body); !body.empty()) o["body"] = body;
        if (image.info.is_object() && !image.info.empty()) o["info"] = image.info;
        // Images are keyed by shortcode, so a repeated one would overwrite the image before it;
        // validate_pack refuses such packs.
        images[image.shortcode] = std::move(o);
    }
    Json content = p.content_extra.is_object() ? p.content_extra : Json::object();
    content["pack"] = std::move(pack);
    content["images"] = std::move(images);
    return content;
}

// The text is decoded first, so letters outside ASCII are judged whole and not byte by byte.
// "cat_1" passes, while "a b" and an empty string do not.
bool is_valid_shortcode(std::string_view shortcode) {
    if (shortcode.empty()) return false;
    for (char32_t c : utf8::decode(shortcode)) {
        if (c != U'-' && c != U'_' && !unicode::is_letter_or_digit(c)) return false;
    }
    return true;
}

// Returns the first problem found as a message for the user, or nothing when the pack can be
// saved.
std::optional<std::string> validate_pack(const EditablePack& pack) {
    if (unicode::trim_white_space(pack.display_name).empty()) return "У пака должно быть название.";
    std::set<std::string> seen;
    for (const auto& image : pack.images) {
        // Tested before the character check, which also refuses an empty shortcode but would name
        // it as «» in its message.
        if (image.shortcode.empty()) return "У каждой картинки должен быть шорткод.";
        if (!is_valid_shortcode(image.shortcode)) {
            return "Шорткод «" + image.shortcode + "» может содержать только буквы, цифры, «-» и «_».";
        }
        // Repeats are compared exactly, so "Cat" and "cat" may stand in one pack.
        if (!seen.insert(image.shortcode).second) return "Шорткод «" + image.shortcode + "» повторяется.";
    }
    return std::nullopt;
}

// Returns the key itself when it is free, else the first free number from 2 up: with "cat" and
// "cat-2" taken, the result is "cat-3". `taken` is not changed, so a caller making several keys
// must add each result itself.
std::string make_unique_key(std::string_view key, const std::set<std::string>& taken) {
    std::string k(key);
    if (!taken.contains(k)) return k;
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = k + "-" + std::to_string(n);
        if (!taken.contains(candidate)) return candidate;
    }
}

// Makes an ASCII key from a pack name. "Мой пак!" first becomes "moj-pak-" and, once trimmed,
// "moj-pak". The name is lower-cased beforehand because the table and the range tests cover small
// letters alone.
std::string slug_from_name(std::string_view name, const std::set<std::string>& taken) {
    static const std::pair<char32_t, const char*> kLatin[] = {
        {U'а', "a"},  {U'б', "b"}, {U'в', "v"}, {U'г', "g"},  {U'д', "d"},  {U'е', "e"},    {U'ё', "e"},
        {U'ж', "zh"}, {U'з', "z"}, {U'и', "i"}, {U'й', "j"},  {U'к', "k"},  {U'л', "l"},    {U'м', "m"},
        {U'н', "n"},  {U'о', "o"}, {U'п', "p"}, {U'р', "r"},  {U'с', "s"},  {U'т', "t"},    {U'у', "u"},
        {U'ф', "f"},  {U'х', "h"}, {U'ц', "c"}, {U'ч', "ch"}, {U'ш', "sh"}, {U'щ', "shch"}, {U'ъ', ""},
        {U'ы', "y"},  {U'ь', ""},  {U'э', "e"}, {U'ю', "yu"}, {U'я', "ya"},
    };
    std::string out;
    for (char32_t c : utf8::decode(unicode::to_lower(name))) {
        if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // The hard and soft signs map to an empty string and vanish, whereas a character missing
        // from the table becomes a dash: "Соль" gives "sol".
        auto it = std::find_if(std::begin(kLatin), std::end(kLatin), [&](const auto& p) { return p.first == c; });
        out += it != std::end(kLatin) ? it->second : "-";
    }
    out = trim_char(replace_all_doubles(std::move(out), "--", "-"), '-');
    if (out.empty()) out = "pack";
    return make_unique_key(out, taken);
}

// Unlike slug_from_name, this keeps case and non-Latin letters, since shortcodes may contain them.
// Only the last extension is removed: "cat.v2.png" has the stem "cat.v2" and gives "cat_v2". The
// result uses no characters that is_valid_shortcode would refuse.
std::string shortcode_from_file_name(std::string_view file_name, const std::set<std::string>& taken) {
    const auto dot = file_name.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
    std::string out;
    for (char32_t c : utf8::decode(stem)) {
        if (c == U'-' || unicode::is_letter_or_digit(c)) {
            utf8::append(out, c);
        } else {
            out.push_back('_');
        }
    }
    out = trim_char(replace_all_doubles(std::move(out), "__", "_"), '_');
    // Reached for a name such as ".png", whose stem is empty, or one made of punctuation.
    if (out.empty()) out = "sticker";
    return make_unique_key(out, taken);
}

}  // namespace kivo::packs
