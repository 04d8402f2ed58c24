/*
 * Checks how sticker packs are read for the picker, how packs are edited and saved, and how keys
 * are made from names. The picker parsers keep only usable stickers and return nothing when none
 * is left. The editable parser also keeps images the picker would drop, along with fields it does
 * not know, so that write_pack_content can put them back. Written packs are compared as dumped
 * text, which fixes the order of keys as well as the values.
 */
#include "packs/packs.h"

#include <gtest/gtest.h>

using namespace kivo::packs;

namespace {

// Keeps the pack's order, so comparing the result also checks the sorting.
std::vector<std::string> shortcodes(const StickerPack& p) {
    std::vector<std::string> out;
    for (const auto& s : p.stickers) out.push_back(s.shortcode);
    return out;
}

std::vector<std::string> shortcodes(const EditablePack& p) {
    std::vector<std::string> out;
    for (const auto& i : p.images) out.push_back(i.shortcode);
    return out;
}

Json event(const char* state_key, const char* content) {
    return Json{{"type", "im.ponies.room_emotes"}, {"state_key", state_key}, {"content", Json::parse(content)}};
}

}  // namespace

TEST(PickerPacks, WhichImagesAreStickers) {
    struct Case {
        const char* content;
        std::optional<std::vector<std::string>> stickers;
    };
    // An image's own usage wins over the pack's: in the second case a inherits "emoticon" and
    // drops out, while b stays. Unknown usage words such as "stickers" or "bogus" count as no
    // usage given, which allows stickers. Addresses that are not mxc are dropped. Shortcodes come
    // out sorted, with A ahead of a, whatever the input order.
    const std::vector<Case> cases = {
        {R"({"images":{"a":{"url":"mxc://s/a","usage":["emoticon"]}}})", std::nullopt},
        {R"({"pack":{"usage":["emoticon"]},"images":{"a":{"url":"mxc://s/a"},"b":{"url":"mxc://s/b","usage":["sticker"]}}})",
         std::vector<std::string>{"b"}},
        {R"({"pack":{"usage":["stickers"]},"images":{"a":{"url":"mxc://s/a"}}})", std::vector<std::string>{"a"}},
        {R"({"images":{"a":{"url":"https://x/a"},"b":{"url":"mxc://s/b","usage":["bogus"]}}})",
         std::vector<std::string>{"b"}},
        {R"({"images":{"b":{"url":"mxc://1"},"a":{"url":"mxc://2"},"A":{"url":"mxc://3"}}})",
         std::vector<std::string>{"A", "a", "b"}},
        {R"({"images":[]})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"images":{"a":"mxc://s/a"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto pack = parse_sticker_pack("user", "Личные стикеры", Json::parse(c.content));
        ASSERT_EQ(pack.has_value(), c.stickers.has_value()) << c.content;
        if (pack) {
            EXPECT_EQ(shortcodes(*pack), *c.stickers) << c.content;
        }
    }
}

TEST(PickerPacks, StickerFields) {
    // Each bad info field is dropped alone: a width written as a fraction, a negative height and a
    // size given as text. The sticker and its mimetype survive, and the missing body is replaced
    // by the shortcode.
    auto s = parse_sticker(
        {"sticker"}, "cat",
        Json::parse(R"({"url":"mxc://s/c","info":{"w":512.0,"h":-1,"size":"10","mimetype":"image/png"}})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->body, "cat");
    EXPECT_EQ(s->info, (StickerInfo{std::nullopt, std::nullopt, std::nullopt, "image/png"}));
    // The size is the largest unsigned 64-bit number. Passing it through a double or a signed type
    // would change it.
    auto full = parse_sticker(
        {"sticker"}, "cat",
        Json::parse(R"({"url":"mxc://s/c","body":"Кот","info":{"w":256,"h":128,"size":18446744073709551615}})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->body, "Кот");
    EXPECT_EQ(full->info, (StickerInfo{256, 128, 18446744073709551615ull, std::nullopt}));
}

TEST(PickerPacks, RoomPackNames) {
    struct Case {
        const char* state_key;
        const char* content;
        std::optional<std::string> room_name;
        std::string name;
    };
    const char* unnamed = R"({"images":{"a":{"url":"mxc://s/a"}}})";
    // With an empty state key the room's name is used, or "Стикеры" if there is none. A state key
    // that is not empty can serve as the name itself. A display_name that is present wins even
    // when it is empty, as the last row shows.
    const std::vector<Case> cases = {
        {"", unnamed, std::nullopt, "Стикеры"},
        {"", unnamed, "Кухня", "Кухня"},
        {"cats", unnamed, std::nullopt, "cats"},
        {"cats", R"({"pack":{"display_name":""},"images":{"a":{"url":"mxc://s/a"}}})", "Кухня", ""},
    };
    for (const auto& c : cases) {
        auto r = room_sticker_pack_from_event("!room:s", c.room_name, event(c.state_key, c.content));
        ASSERT_TRUE(r) << c.state_key;
        EXPECT_EQ(r->first, c.state_key);
        // The bar is there even for an empty state key, giving "!room:s|".
        EXPECT_EQ(r->second.id, std::string("!room:s|") + c.state_key);
        EXPECT_EQ(r->second.name, c.name);
    }
    // A state key that is not text is refused, although the content alone would make a valid pack.
    EXPECT_FALSE(
        room_sticker_pack_from_event("!r", std::nullopt, Json{{"state_key", 5}, {"content", Json::parse(unnamed)}}));
    EXPECT_FALSE(room_sticker_pack_from_event("!r", std::nullopt, event("gone", "{}")));
}

TEST(EditablePacks, RoundTripKeepsWhatItDoesNotManage) {
    // The missing display name is taken from the state key and then written out. Allowing both
    // usages is the same as no limit, so the pack's usage is left out. The unknown "note" and "v"
    // are kept, and managed keys follow them.
    auto pack = editable_pack_from_event(event(
        "main",
        R"({"images":{"x":{"url":"mxc://s/1","usage":["sticker"],"note":1}},"pack":{"usage":["sticker","emoticon"]},"v":2})"));
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->display_name, "main");
    EXPECT_EQ(
        write_pack_content(*pack).dump(),
        R"({"v":2,"pack":{"display_name":"main"},"images":{"x":{"note":1,"usage":["sticker"],"url":"mxc://s/1"}}})");

    // Names and bodies come back trimmed, and a blank body or an empty info is not written. The
    // image without a url is lost, but the one whose url is not mxc is kept for the editor. Here a
    // sorts ahead of A.
    auto rich = editable_pack_from_event(
        event("",
              R"({"pack":{"display_name":" Коты ","avatar_url":"mxc://s/av","usage":["emoticon"],"attribution":"me"},
            "images":{"b":{"url":"mxc://s/b","body":"  ","info":{}},"a":{"url":"not-mxc","body":" A ","info":{"w":1,"x":2}},
                      "bad":{"body":"no url"},"A":{"url":"mxc://s/A","usage":["emoticon"]}}})"));
    ASSERT_TRUE(rich);
    EXPECT_EQ(shortcodes(*rich), (std::vector<std::string>{"a", "A", "b"}));
    EXPECT_EQ(rich->images[0].id, "img:a");
    EXPECT_EQ(rich->usage, (std::set<PackUsage>{PackUsage::Emoticon}));
    EXPECT_EQ(
        write_pack_content(*rich).dump(),
        R"({"pack":{"attribution":"me","display_name":"Коты","avatar_url":"mxc://s/av","usage":["emoticon"]},)"
        R"("images":{"a":{"url":"not-mxc","body":"A","info":{"w":1,"x":2}},"A":{"usage":["emoticon"],"url":"mxc://s/A"},)"
        R"("b":{"url":"mxc://s/b"}}})");

    // Empty images still make a pack that can be edited. Content that is wholly empty marks a
    // deleted one, as checked below.
    auto unnamed = editable_pack_from_event(event("", R"({"images":{}})"));
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->display_name, "Стикеры");
    EXPECT_FALSE(editable_pack_from_event(event("k", "{}"))) << "a deleted pack";
    EXPECT_FALSE(editable_pack_from_event(Json{{"state_key", "k"}, {"content", "x"}}));

    auto fresh = new_editable_pack("cats", "Коты");
    EXPECT_EQ(write_pack_content(fresh).dump(), R"({"pack":{"display_name":"Коты"},"images":{}})");
    // A blank name is left out of the content instead of being saved as spaces.
    fresh.display_name = "   ";
    EXPECT_EQ(write_pack_content(fresh).dump(), R"({"pack":{},"images":{}})");
}

TEST(EditablePacks, Validation) {
    auto pack = new_editable_pack("k", "Коты");
    auto image = [](std::string code) {
        EditableImage i;
        // Has to come before the next line, which moves the text out of code.
        i.id = "img:" + code;
        i.shortcode = std::move(code);
        i.url = "mxc://s/x";
        return i;
    };
    struct Case {
        std::string name;
        std::vector<std::string> codes;
        std::optional<std::string> problem;
    };
    // No value means the pack is valid. Letters and digits of other scripts are allowed, such as
    // the Arabic digit in the first row. A name of only white space counts as missing. Duplicates
    // are compared with case, so "Cat" is fine beside "cat" and only the third code clashes.
    const std::vector<Case> cases = {
        {"Коты", {"кот", "cat_1", "a-b", "٣"}, std::nullopt},
        {" \t", {"кот"}, "У пака должно быть название."},
        {"Коты", {"ok", ""}, "У каждой картинки должен быть шорткод."},
        {"Коты", {"cat 1"}, "Шорткод «cat 1» может содержать только буквы, цифры, «-» и «_»."},
        {"Коты", {"cat.1"}, "Шорткод «cat.1» может содержать только буквы, цифры, «-» и «_»."},
        {"Коты", {"a:b"}, "Шорткод «a:b» может содержать только буквы, цифры, «-» и «_»."},
        {"Коты", {"cat", "Cat", "cat"}, "Шорткод «cat» повторяется."},
    };
    for (const auto& c : cases) {
        pack.display_name = c.name;
        pack.images.clear();
        for (const auto& code : c.codes) pack.images.push_back(image(code));
        EXPECT_EQ(validate_pack(pack), c.problem) << c.name;
    }
}

TEST(PackKeys, SlugsShortcodesAndUniqueness) {
    struct Case {
        std::string input;
        std::set<std::string> taken;
        std::string expected;
    };
    // Russian letters are transliterated and lower-cased, and each run of other signs becomes one
    // dash, with none at the ends. Hard and soft signs vanish without a dash, so "ЪЬ" leaves
    // nothing and falls back to "pack". Ukrainian letters outside the Russian alphabet are
    // dropped. Numbering of taken keys starts at 2, so with kotiki and kotiki-2 taken the result
    // is kotiki-3.
    const std::vector<Case> slugs = {
        {"Мои Стикеры!", {}, "moi-stikery"},
        {"Щенки & Ёжики", {}, "shchenki-ezhiki"},
        {"Объявления", {}, "obyavleniya"},
        {"Котики 2024", {}, "kotiki-2024"},
        {"ЪЬ", {}, "pack"},
        {"Котики", {"kotiki", "kotiki-2"}, "kotiki-3"},
        {"Їжак і є", {}, "zhak"},
        {"--Hello__World--", {}, "hello-world"},
    };
    for (const auto& c : slugs) EXPECT_EQ(slug_from_name(c.input, c.taken), c.expected) << c.input;

    // Unlike slugs, shortcodes keep their script and case and join words with an underscore. Only
    // the last extension is cut, so "archive.tar.gz" becomes "archive.tar" and then "archive_tar".
    // A name with nothing before the dot becomes "sticker".
    const std::vector<Case> files = {
        {"Cat Smile.png", {}, "Cat_Smile"},    {"Котик (1).webp", {}, "Котик_1"},
        {"archive.tar.gz", {}, "archive_tar"}, {".png", {}, "sticker"},
        {"cat.png", {"cat"}, "cat-2"},         {"no-dot", {}, "no-dot"},
    };
    for (const auto& c : files) EXPECT_EQ(shortcode_from_file_name(c.input, c.taken), c.expected) << c.input;

    // Case counts here as it does in pack validation, so "A" does not block "a".
    EXPECT_EQ(make_unique_key("a", {"A"}), "a");
}
