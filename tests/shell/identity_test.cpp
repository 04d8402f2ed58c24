/*
 * Pins how names and identifiers become avatar initials, a hue and colours, and which texts parse
 * as a role colour. The hue 253 expected for @alice:example.org is reused as the OKLCH hue in the
 * colour test, so the two must change together.
 */
#include "shell/identity.h"

#include <gtest/gtest.h>

using namespace kivo::ui;

TEST(Identity, InitialsOfNamesAndIdentifiers) {
    struct Case {
        const char* name;
        const char* initials;
    };
    // The sigil and the server part do not count in @user:server, which gives U, while a:b c
    // splits only at the blank and gives AC. Invisible characters such as U+202E and U+200B are
    // skipped, and ? stands in when nothing usable is left.
    const Case cases[] = {
        {"Рабочий чат", "РЧ"},
        {"@user:server", "U"},
        {"@first-second:server", "FS"},
        {"#room_name:server", "RN"},
        {"Team: Alpha", "TA"},
        {"ömer", "Ö"},
        {"straße", "S"},
        {"ß", "SS"},
        {"@@@", "?"},
        {"", "?"},
        {"-x", "-"},
        {"  alice  bob ", "AB"},
        {"!room:kivo.test", "R"},
        {"+7 999", "79"},
        {"a:b c", "AC"},
        {"__ x", "_"},
        {"日本 語", "日語"},
        {"\u202Eevil", "E"},
        {"\u2068Лена\u2069 \u200BНовикова", "ЛН"},
        {"\u200D", "?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(avatar_initials(c.name), c.initials);
    }
}

TEST(Identity, HueIsFnv1aOfTheIdentifier) {
    struct Case {
        const char* id;
        unsigned hue;
    };
    // An empty identifier leaves the 32-bit FNV-1a start value, and 2166136261 mod 360 = 61.
    const Case cases[] = {{"", 61}, {"a", 340}, {"@alice:example.org", 253}, {"!room:kivo.test", 102}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(identity_hue(c.id), c.hue);
    }
}

TEST(Identity, ColoursKeepTheHueAcrossVariants) {
    const char* id = "@alice:example.org";
    EXPECT_EQ(avatar_color(id, true), theme::oklch_to_rgb(0.60f, 0.10f, 253));
    EXPECT_EQ(avatar_color(id, false), theme::oklch_to_rgb(0.64f, 0.11f, 253));
    EXPECT_EQ(name_color(id, true), theme::oklch_to_rgb(0.78f, 0.13f, 253));
    EXPECT_EQ(name_color(id, false), theme::oklch_to_rgb(0.50f, 0.14f, 253));
    EXPECT_EQ(avatar_color("", true), theme::oklch_to_rgb(0.60f, 0.10f, 61));
    // The stored hue is HSL, not OKLCH, so equal OKLCH hues only come out close.
    EXPECT_NEAR(avatar_color(id, true).h, avatar_color(id, false).h, 0.02f);
    EXPECT_NE(avatar_color(id, true).l, avatar_color(id, false).l);
}

TEST(Identity, RoleColourTexts) {
    struct Case {
        const char* text;
        bool reads;
    };
    // Repeated # signs and outer blanks are dropped, but exactly six hex digits must remain.
    const Case cases[] = {
        {"#e01b24", true}, {"e01b24", true},   {"##e01b24", true},   {"  #e01b24\t", true},
        {"#E01B24", true}, {"#e01b2", false},  {"#e01b24ff", false}, {"red", false},
        {"", false},       {"#e01g24", false}, {"# e01b24", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto rgb = parse_hex_color(c.text);
        ASSERT_EQ(rgb.has_value(), c.reads);
        if (rgb) {
            EXPECT_FLOAT_EQ(rgb->r, 0xe0 / 255.0f);
            EXPECT_FLOAT_EQ(rgb->g, 0x1b / 255.0f);
            EXPECT_FLOAT_EQ(rgb->b, 0x24 / 255.0f);
        }
    }
}
