/*
 * Checks JSON parsing, lookup and writing from both sides, using fixed tables and seeded random
 * input. On the way in, text goes through parse_json, which has to respect its depth, byte and
 * parsed-size limits and otherwise agree with the JSON library on values and error positions. The
 * parsed trees are then read through dotted paths and typed getters that answer with an empty
 * result on a mismatch. On the way out, dump_compact has to produce exactly the library's text,
 * including for strings that are not valid UTF-8. The library is the reference in both directions,
 * so few expected outputs are written by hand.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <random>

#include "matrix/core/json.h"

namespace mx {
namespace {

// Neither level is in alphabetical order, so an object type that sorted its keys would print a, m,
// z outside and b, y inside and fail here.
TEST(ParseJson, KeepsMemberOrder) {
    auto j = parse_json(R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->dump(), R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
}

TEST(ParseJson, EnforcesLimits) {
    // Both limits are inclusive. With default limits 64 nested arrays pass and 65 do not, and the
    // seven bytes of {"a":1} pass with max_bytes at 7 but not at 6. In the string case an escaped
    // quote follows the brackets, so a scan that took it for the end of the string would lose its
    // place.
    const std::string depth64 = std::string(64, '[') + std::string(64, ']');
    const std::string depth65 = std::string(65, '[') + std::string(65, ']');
    EXPECT_TRUE(parse_json(depth64));
    EXPECT_FALSE(parse_json(depth65));
    // Brackets inside strings do not count.
    EXPECT_TRUE(parse_json("{\"a\":\"" + std::string(100, '[') + "\\\"\"}"));
    EXPECT_FALSE(parse_json(R"({"a":1})", JsonLimits{.max_depth = 64, .max_bytes = 6}));
    EXPECT_TRUE(parse_json(R"({"a":1})", JsonLimits{.max_depth = 64, .max_bytes = 7}));
    // A million nested arrays must fail fast rather than exhaust the stack.
    EXPECT_FALSE(parse_json(std::string(1'000'000, '[')));
}

// Text that parses into many times its size is refused by what the tree would cost, before it is
// all built; text shaped like real answers of the same size passes.
TEST(ParseJson, BoundsWhatTheParsedTreeCosts) {
    constexpr std::size_t kSize = 4 << 20;  // above the floor, so the multiple of the text applies
    // Adds items until the text reaches kSize, then swaps the last comma for the closing text. The
    // opening text is far shorter than kSize, so at least one item is added and the popped
    // character is a comma.
    auto repeat = [](std::string_view open, std::string_view item, std::string_view close) {
        std::string out(open);
        while (out.size() < kSize) out.append(item).append(",");
        out.pop_back();
        return out.append(close);
    };
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // Opens five objects and one array, which the closing text after the loop must match: one
    // bracket, then five braces. The counter in each event_id keeps the events distinct.
    std::string events = R"({"next_batch":"s1","rooms":{"join":{"!room:example.org":{"timeline":{"events":[)";
    for (int i = 0; events.size() < kSize; ++i)
        events +=
            R"({"type":"m.room.message","sender":"@alice:example.org","event_id":"$)" + std::to_string(i) +
            R"(abcdefghijklmnopqrstuvwxyz","origin_server_ts":1700000000000,"content":{"msgtype":"m.text","body":"привет"},"unsigned":{"age":12}},)";
    events.pop_back();
    events += "]}}}}}";
    // The refused shapes spend two to six bytes of text on a whole value, while a long string
    // spends 203 on one. The one-letter members all share a key, so the library would keep a
    // single member. The text must still be refused, which means members are charged as they are
    // read, not as they remain.
    const Case cases[] = {
        {"small numbers", repeat(R"({"flows":[)", "1", "]}"), false},
        {"empty arrays", repeat("[", "[]", "]"), false},
        {"empty objects", repeat("[", "{}", "]"), false},
        {"one-letter members", repeat("{", R"("a":0)", "}"), false},
        {"timeline events", events, true},
        {"long strings", repeat("[", "\"" + std::string(200, 'x') + "\"", "]"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_json(c.text);
        // Has to be an ASSERT: the branches below dereference r or read its error, depending on
        // the outcome checked here.
        ASSERT_EQ(static_cast<bool>(r), c.accepted) << (r ? "" : r.error().display());
        if (r) {
            // At this size the budget is the text length times kParsedBytesPerTextByte, so an
            // accepted tree may not measure more than that.
            EXPECT_LE(parsed_cost_of(*r), c.text.size() * kParsedBytesPerTextByte);
        } else {
            EXPECT_EQ(kind_of(r.error()), ErrorKind::Json);
            EXPECT_TRUE(r.error().display().find("too large once parsed") != std::string::npos) << r.error().display();
        }
    }
    // Small answers always have the floor; an explicit budget is taken as it is.
    std::string few_arrays = "[[]";
    // Gives 3001 empty arrays in about 9 KB of text. It is the same shape that is refused at 4 MB
    // above, so only the floor lets it through.
    for (int i = 0; i < 3000; ++i) few_arrays += ",[]";
    EXPECT_TRUE(parse_json(few_arrays + "]"));
    const std::string small = R"({"a":[1,2,3],"b":"text"})";
    auto parsed = parse_json(small);
    ASSERT_TRUE(parsed);
    // The measured cost serves as the exact budget: it passes, and one byte less fails. This ties
    // the parser's running total to parsed_cost_of, so a change to how one of them counts needs
    // the same change in the other.
    const std::size_t cost = parsed_cost_of(*parsed);
    EXPECT_TRUE(parse_json(small, JsonLimits{.max_parsed_bytes = cost}));
    EXPECT_FALSE(parse_json(small, JsonLimits{.max_parsed_bytes = cost - 1}));
    // Stored text is our own and has no budget.
    EXPECT_TRUE(parse_stored_json(repeat("[", "[]", "]")));
}

TEST(ParseJson, RejectsMalformedInput) {
    // In order: no input, an unclosed object, a missing value, a trailing comma, a byte that is
    // not UTF-8, text after a complete value, and a keyword cut short.
    for (std::string_view bad : {"", "{", "{\"a\":}", "[1,]", "\"\xff\"", "{\"a\":1} x", "nul"}) {
        SCOPED_TRACE(bad);
        auto r = parse_json(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(kind_of(r.error()), ErrorKind::Json);
    }
}

// Types as well as text: an unsigned and a signed 5 print alike.
void type_tags(const json& j, std::string& out) {
    out += std::to_string(static_cast<int>(j.type()));
    if (j.is_structured())
        for (const auto& child : j) type_tags(child, out);
}

// Our parser against the library's: same value (types, member order, last of repeated keys) or
// the same error byte.
void expect_parsed_as_the_library_does(const std::string& text) {
    SCOPED_TRACE(text.substr(0, 200));
    // Limits are raised well beyond the inputs used here, so that a refusal comes from the syntax
    // or a number's range and not from a depth or size rule the library does not have.
    auto ours = parse_json(text, JsonLimits{.max_depth = 1000, .max_bytes = 1 << 30});
    try {
        // The library reports failure by throwing, so this line picks the outcome: a value to
        // compare, a number out of range, or a syntax error with a byte position.
        const json theirs = json::parse(text);
        ASSERT_TRUE(ours) << ours.error().display();
        EXPECT_EQ(ours->dump(), theirs.dump());
        std::string a, b;
        type_tags(*ours, a);
        type_tags(theirs, b);
        EXPECT_EQ(a, b);
    } catch (const json::out_of_range&) {  // a number too large for a double
        // Only the refusal is compared here, not a position. The text 1e400 takes this path.
        EXPECT_FALSE(ours);
    } catch (const json::parse_error& e) {
        ASSERT_FALSE(ours);
        const std::string shown = ours.error().display(), at = "malformed JSON at byte " + std::to_string(e.byte);
        const auto pos = shown.find(at);
        // The character after the number must not be a digit, or an expected byte 1 would also be
        // found inside "byte 12". The cast is needed because isdigit is undefined for negative
        // char values.
        EXPECT_TRUE(pos != std::string::npos && (pos + at.size() == shown.size() ||
                                                 !std::isdigit(static_cast<unsigned char>(shown[pos + at.size()]))))
            << ours.error().display() << " vs " << e.byte;
    }
}

TEST(ParseJson, BuildsWhatTheLibraryBuilds) {
    std::string many_repeats = "{";
    // Writes k0 to k24, then k0 to k14 again, and the next line adds k3 a third time. Of 41
    // members 25 keys remain, and k3 goes from 3 to 28 to the nested object, so replacing a scalar
    // with a container is covered too.
    for (int i = 0; i < 40; ++i) many_repeats += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
    many_repeats += "\"k3\":{\"x\":[1,{\"y\":null}]}}";
    const std::vector<std::string> cases = {
        "0", "-0", "-0.0", "18446744073709551615", "-9223372036854775808", "1e5", "1.5E-3", "true", "null",
        "\"\\u00e9\\ud83d\\ude00\"", " [ ] ", "{}", R"({"a":1,"b":2,"a":{"c":3}})", R"({"":1,"":[2]})",
        R"([[[],{}],[{"a":[{"b":{}}]}]])", many_repeats, R"({"big":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]})",
        // Errors, each at its own byte.
        "", "[1,]", "{\"a\" 1}", "[1 2]", "1e400", "\"\\ud800\"", "{\"a\":1}}", "[\"\xff\"]", "tru"};
    for (const auto& text : cases) expect_parsed_as_the_library_does(text);

    // A fixed seed makes each run draw the same numbers, so a failure can be repeated.
    std::mt19937 rng(1812);
    // A std::function because the lambda calls itself by name. Beyond depth 4 only the five scalar
    // cases can be drawn, so at most five containers nest and the recursion ends.
    std::function<std::string(int)> text = [&](int depth) -> std::string {
        switch (depth > 4 ? rng() % 5 : rng() % 7) {
            case 0: return "\"" + std::string(1, static_cast<char>('a' + rng() % 3)) + "\"";
            // Shifts a 32-bit draw to the range -2147483648 to 2147483647, so both signed and
            // unsigned number types come up for type_tags to tell apart.
            case 1: return std::to_string(static_cast<std::int64_t>(rng()) - (1LL << 31));
            case 2: return std::to_string(static_cast<double>(rng()) / 7.0);
            case 3: return rng() % 2 ? "true" : "false";
            case 4: return "null";
            case 5: {
                std::string a = "[";
                for (int i = static_cast<int>(rng() % 5); i > 0; --i) a += text(depth + 1) + (i > 1 ? "," : "");
                return a + "]";
            }
            default: {
                // Few distinct keys, so repeats are common; sometimes more members than the scan limit.
                std::string o = "{";
                // A quarter of the objects get 30 members from 20 possible keys, which guarantees
                // repeats. The rest get none to four.
                const int n = rng() % 4 == 0 ? 30 : static_cast<int>(rng() % 5);
                for (int i = n; i > 0; --i)
                    o += "\"" + std::to_string(rng() % 20) + "\":" + text(depth + 1) + (i > 1 ? "," : "");
                return o + "}";
            }
        }
    };
    for (int i = 0; i < 2000; ++i) {
        std::string t = text(0);
        // Every fourth text is damaged: cut short or with one byte replaced.
        if (i % 4 == 3 && !t.empty()) {
            // The new length is below the old one, so at least one byte goes and the text may end
            // up empty.
            if (rng() % 2) t.resize(rng() % t.size());
            else t[rng() % t.size()] = "{}[],:\"x1 "[rng() % 11];
        }
        expect_parsed_as_the_library_does(t);
        // An ASSERT inside the helper returns only from the helper. Without this check the loop
        // would go on through the remaining texts after a fatal failure.
        if (HasFatalFailure()) return;
    }
}

TEST(ParseJson, ErrorTextDoesNotQuoteTheInput) {
    // The syntax breaks right after the token value, where the library's own message would show
    // the text it last read. Passing that message on unchanged would put the token into the error.
    auto r = parse_json(R"({"access_token":"syt_secret" oops})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().find("syt_secret"), std::string::npos) << r.error().display();
}

TEST(DottedPath, SplitsWithEscapes) {
    struct Case {
        std::string path;
        std::vector<std::string> parts;
    };
    // A backslash escapes a dot or another backslash and is kept as it is before any other
    // character. In the fourth path the pair of backslashes is read first as one literal
    // backslash, so the dot after it still splits.
    const std::vector<Case> cases = {
        {"content.body", {"content", "body"}},
        {R"(content.m\.relates_to.rel_type)", {"content", "m.relates_to", "rel_type"}},
        {R"(content.m\.mentions.user_ids)", {"content", "m.mentions", "user_ids"}},
        {R"(a\\.b)", {R"(a\)", "b"}},
        {R"(a\b)", {R"(a\b)"}},
        {"type", {"type"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_dotted_path(c.path), c.parts) << c.path;
}

TEST(DottedPath, FindsNestedValues) {
    // Holds both a key with a dot in it and a nested object that spells the same path, so the two
    // lookups below reach different values only if the escape is honoured.
    auto j = *parse_json(R"({"content":{"m.relates_to":{"rel_type":"m.replace"},"m":{"relates_to":1}}})");
    EXPECT_EQ(as_string(find_path(j, R"(content.m\.relates_to.rel_type)")), "m.replace");
    EXPECT_EQ(as_int(find_path(j, "content.m.relates_to")), 1);
    EXPECT_EQ(find_path(j, "content.missing"), nullptr);
    // The path goes on past the number 1, which has no members. The answer is null, as for a
    // missing key.
    EXPECT_EQ(find_path(j, "content.m.relates_to.deeper"), nullptr);
}

TEST(Getters, NeverThrowOnWrongTypes) {
    auto j = *parse_json(R"({"s":"x","i":-5,"u":18446744073709551615,"f":1.5,"b":true,"o":{},"a":[],"n":null})");
    EXPECT_EQ(get_string(j, "s"), "x");
    EXPECT_EQ(get_string(j, "i"), std::nullopt);
    EXPECT_EQ(get_int(j, "i"), -5);
    EXPECT_EQ(get_int(j, "u"), std::nullopt);  // above INT64_MAX
    // A fraction is not rounded to an integer, just as the value above is not wrapped to a
    // negative one.
    EXPECT_EQ(get_int(j, "f"), std::nullopt);
    EXPECT_EQ(get_int(j, "s"), std::nullopt);
    EXPECT_EQ(get_bool(j, "b"), true);
    EXPECT_EQ(get_bool(j, "n"), std::nullopt);
    EXPECT_NE(get_object(j, "o"), nullptr);
    EXPECT_EQ(get_object(j, "a"), nullptr);
    EXPECT_NE(get_array(j, "a"), nullptr);
    // Asking an array or a null for a member gives an empty result, though neither has members at
    // all.
    EXPECT_EQ(get_string(json::array(), "s"), std::nullopt);
    EXPECT_EQ(get_string(json(), "s"), std::nullopt);
    // The in-place form reads the member itself, and nothing of another type.
    ASSERT_NE(find_string(j, "s"), nullptr);
    // Compares addresses, not text: the result has to point at the string stored in j, so a copy
    // would fail.
    EXPECT_EQ(find_string(j, "s"), &j["s"].get_ref<const std::string&>());
    for (const char* key : {"i", "o", "a", "n", "missing"}) EXPECT_EQ(find_string(j, key), nullptr) << key;
    EXPECT_EQ(find_string(json::array(), "s"), nullptr);
}

}  // namespace
}  // namespace mx

namespace {
// Sets the reference format: no indentation, non-ASCII text left as it is, and invalid UTF-8
// replaced with U+FFFD where the default handler would throw.
std::string library_dump(const mx::json& j) { return j.dump(-1, ' ', false, mx::json::error_handler_t::replace); }
}  // namespace

TEST(DumpCompact, MatchesTheLibraryText) {
    using mx::json;
    // Has a NUL in the middle, so the table builds the string from the array size less the
    // terminator. Built from the pointer alone, it would stop at the NUL and the rest would go
    // untested.
    static constexpr char kControls[] = "controls \b\f\n\r\t \x01\x1f and a nul \0 inside";
    // Some cases have text that is easy to get wrong: the library writes NaN as null and binary
    // data as an object. The broken strings each fail UTF-8 in their own way, for example an
    // overlong slash, half a surrogate pair, and F4 90 80 80, which would be U+110000, one past
    // the last code point.
    const std::vector<json> cases = {
        json::object(),
        json::array(),
        nullptr,
        true,
        false,
        0,
        -9223372036854775807LL - 1,
        18446744073709551615ULL,
        1.5,
        -0.0,
        1e300,
        std::numeric_limits<double>::quiet_NaN(),
        "",
        "plain ascii",
        "quote \" backslash \\ slash / del \x7f",
        std::string(kControls, sizeof kControls - 1),
        "Привет, 世界 😀 \u00a0\u2028",
        "bad lead \xff byte",
        "truncated \xe2\x82",
        "truncated at end \xf0\x9f\x98",
        "overlong \xc0\xaf slash",
        "surrogate \xed\xa0\x80 half",
        "past max \xf4\x90\x80\x80",
        "stray continuation \x80\x80 ok",
        json{{"b", 1}, {"a", json::array({1, "x", nullptr, json::object()})}, {"k\"ey\n", "v"}},
        json{{"bad key \xfe", {{"nested", {{"deeper", "\xc3"}}}}}},
        json::binary({1, 2, 3}),
    };
    for (const auto& j : cases) EXPECT_EQ(mx::dump_compact(j), library_dump(j)) << library_dump(j);
}

// Strings are scanned eight bytes at a time: every ASCII byte at every place in a word (and
// either side of one), followed by the bytes next to those that need care, and multi-byte text
// cut off or broken at each place, must give the library's text.
TEST(DumpCompact, MatchesTheLibraryForEveryByteAtEveryPlace) {
    for (int c = 0; c < 0x80; ++c) {
        // '!' and '#' sit on either side of the quote in ASCII, '[' and ']' on either side of the
        // backslash, and the space is the first character above the controls. A word test that is
        // off by one would escape one of these or miss its neighbour.
        for (char next : {' ', '!', '#', '[', ']', 'b'}) {
            // Places 0 to 7 fall in the first word, 8 to 15 in the second and 16 in the third. The
            // one or nine bytes that follow vary whether the tested byte lies in a full word or in
            // the remainder.
            for (std::size_t at = 0; at < 17; ++at) {
                for (std::size_t after : {1, 9}) {
                    const mx::json j = std::string(at, 'a') + static_cast<char>(c) + std::string(after, next);
                    ASSERT_EQ(mx::dump_compact(j), library_dump(j)) << "byte " << c << " at " << at;
                }
            }
        }
    }
    const std::vector<std::string> tails = {"\xd0",  "\xd0\x20", "\xe2\x80", "\xe2\x80\xa8", "\xf0\x9f\x98\x80",
                                            "\xc3(", "\x80",     "\xff",     "\"",           "\x1f"};
    for (const auto& tail : tails) {
        for (std::size_t at = 0; at < 17; ++at) {
            // The second prefix ends in 12 bytes of Cyrillic, so the tail is also reached straight
            // after multi-byte text.
            for (const std::string& before : {std::string(at, 'x'), std::string(at / 2, 'x') + "привет"}) {
                const mx::json j = before + tail + "ok";
                ASSERT_EQ(mx::dump_compact(j), library_dump(j)) << library_dump(j);
            }
        }
    }
}

// Values as stored rows hold them: key order kept, empty containers nested, numbers of each kind.
TEST(DumpCompact, MatchesTheLibraryForStoredShapes) {
    using mx::json;
    json ordered = json::object();
    ordered["z"] = 1;
    ordered["a"] = 2;
    ordered["m"] = json::object();
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so writing integers by way of a
    // double would print a different last digit. -2.5e-310 is below the normal range of a double.
    const std::vector<json> cases = {
        ordered,
        json{{"a", json::object()}, {"b", json::array()}, {"c", json::array({json::object(), json::array()})}},
        json::array({json::array({json::array()})}),
        json{{"n", -1}, {"big", 9007199254740993LL}, {"u", 18446744073709551615ULL}, {"zero", 0U}},
        json::array({0.1, 1e-7, 123456789.125, -2.5e-310, 1e21, 3.0}),
        json{{"content", {{"body", std::string(300, 'x') + "\u2028\u2029 \xe2\x80\xa8"}, {"msgtype", "m.text"}}},
             {"origin_server_ts", 1700000012345LL}},
        json(std::string(70000, 'q')),  // past what a thread keeps between calls
    };
    for (const auto& j : cases) EXPECT_EQ(mx::dump_compact(j), library_dump(j)) << library_dump(j);
    // dump_compact_to has to add to the string it is given, so the text already there must
    // survive.
    std::string appended = "prefix:";
    mx::dump_compact_to(cases[0], appended);
    EXPECT_EQ(appended, "prefix:" + library_dump(cases[0]));
}

TEST(DumpCompact, MatchesTheLibraryOnRandomValues) {
    std::mt19937 rng(20261218);
    auto byte = [&] { return static_cast<char>(rng() % 256); };
    // Strings lean on the characters that need care: escapes, multi-byte sequences and bad bytes.
    auto text = [&] {
        static const std::vector<std::string> pieces = {"a", "\"", "\\",       "\n",   "\x01", "\x7f",        "é",
                                                        "€", "😀",  "\xe2\x82", "\xf0", "\xbf", "\xed\xb0\x80"};
        std::string s;
        const int n = static_cast<int>(rng() % 12);
        // Up to eleven pieces, three in four from the list and the rest a random byte, so that
        // sequences are often cut off by whatever comes next.
        for (int i = 0; i < n; ++i) s += rng() % 4 ? pieces[rng() % pieces.size()] : std::string(1, byte());
        return s;
    };
    std::function<mx::json(int)> value = [&](int depth) -> mx::json {
        switch (depth > 3 ? rng() % 5 : rng() % 7) {
            case 0: return text();
            case 1: return static_cast<std::int64_t>(rng()) - (1LL << 31);
            case 2: return static_cast<double>(rng()) / 7.0;
            case 3: return rng() % 2 == 0;
            case 4: return nullptr;
            case 5: {
                mx::json a = mx::json::array();
                for (int i = static_cast<int>(rng() % 4); i > 0; --i) a.push_back(value(depth + 1));
                return a;
            }
            default: {
                mx::json o = mx::json::object();
                // Keys come from the same generator as values, so they too can be empty, need
                // escapes or hold bad bytes. A repeated key overwrites the earlier value.
                for (int i = static_cast<int>(rng() % 4); i > 0; --i) o[text()] = value(depth + 1);
                return o;
            }
        }
    };
    for (int i = 0; i < 3000; ++i) {
        const mx::json j = value(0);
        ASSERT_EQ(mx::dump_compact(j), library_dump(j));
    }
}
