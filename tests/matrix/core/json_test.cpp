#include <gtest/gtest.h>

#include "matrix/core/json.h"

namespace mx {
namespace {

TEST(ParseJson, KeepsMemberOrder) {
    auto j = parse_json(R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->dump(), R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
}

TEST(ParseJson, EnforcesLimits) {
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

TEST(ParseJson, RejectsMalformedInput) {
    for (std::string_view bad : {"", "{", "{\"a\":}", "[1,]", "\"\xff\"", "{\"a\":1} x", "nul"}) {
        SCOPED_TRACE(bad);
        auto r = parse_json(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(kind_of(r.error()), ErrorKind::Json);
    }
}

TEST(ParseJson, ErrorTextDoesNotQuoteTheInput) {
    auto r = parse_json(R"({"access_token":"syt_secret" oops})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().find("syt_secret"), std::string::npos) << r.error().display();
}

TEST(DottedPath, SplitsWithEscapes) {
    struct Case {
        std::string path;
        std::vector<std::string> parts;
    };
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
    auto j = *parse_json(R"({"content":{"m.relates_to":{"rel_type":"m.replace"},"m":{"relates_to":1}}})");
    EXPECT_EQ(as_string(find_path(j, R"(content.m\.relates_to.rel_type)")), "m.replace");
    EXPECT_EQ(as_int(find_path(j, "content.m.relates_to")), 1);
    EXPECT_EQ(find_path(j, "content.missing"), nullptr);
    EXPECT_EQ(find_path(j, "content.m.relates_to.deeper"), nullptr);
}

TEST(Getters, NeverThrowOnWrongTypes) {
    auto j = *parse_json(R"({"s":"x","i":-5,"u":18446744073709551615,"f":1.5,"b":true,"o":{},"a":[],"n":null})");
    EXPECT_EQ(get_string(j, "s"), "x");
    EXPECT_EQ(get_string(j, "i"), std::nullopt);
    EXPECT_EQ(get_int(j, "i"), -5);
    EXPECT_EQ(get_int(j, "u"), std::nullopt);  // above INT64_MAX
    EXPECT_EQ(get_int(j, "f"), std::nullopt);
    EXPECT_EQ(get_int(j, "s"), std::nullopt);
    EXPECT_EQ(get_bool(j, "b"), true);
    EXPECT_EQ(get_bool(j, "n"), std::nullopt);
    EXPECT_NE(get_object(j, "o"), nullptr);
    EXPECT_EQ(get_object(j, "a"), nullptr);
    EXPECT_NE(get_array(j, "a"), nullptr);
    EXPECT_EQ(get_string(json::array(), "s"), std::nullopt);
    EXPECT_EQ(get_string(json(), "s"), std::nullopt);
}

}  // namespace
}  // namespace mx
