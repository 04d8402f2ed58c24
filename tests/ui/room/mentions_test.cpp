#include "ui/room/mentions.h"

#include <gtest/gtest.h>

#include "backend/send.h"

using namespace kivo::ui::room;
using Member = kivo::backend::RoomMemberEntry;

namespace {

Member member(const char* id, const char* name) { return {id, name, std::nullopt, 3}; }

std::vector<std::string> ids(const std::vector<Member>& members) {
    std::vector<std::string> out;
    for (const auto& m : members) out.push_back(m.user_id);
    return out;
}

}  // namespace

TEST(MentionQuery, TheAtWordBeforeTheCursor) {
    struct Case {
        std::string text;
        std::size_t cursor;
        std::optional<MentionQuery> want;
    };
    const std::string thirty_two(32, 'a');
    const std::vector<Case> cases = {
        {"@", 1, MentionQuery{"", 0, 1}},
        {"привет @бо", 18, MentionQuery{"бо", 13, 18}},
        {"(@bob", 5, MentionQuery{"bob", 1, 5}},
        {"строка\n@a", 15, MentionQuery{"a", 13, 15}},
        {"@bob, ты", 5, MentionQuery{"bob,", 0, 5}},  // punctuation belongs to the word
        {"a\t@x", 4, std::nullopt},                   // a tab before the "@" is no word start
        {"mail@bob", 8, std::nullopt},
        {"@@bob", 5, std::nullopt},
        {"7@bob", 5, std::nullopt},
        {"@bob stone", 10, std::nullopt},
        {"@bob", 9, std::nullopt},  // beyond the text
        {"@бо", 2, std::nullopt},   // inside a character
        {"без собаки", 10, std::nullopt},
        {"@" + thirty_two, 33, MentionQuery{thirty_two, 0, 33}},
        {"@" + thirty_two + "a", 34, std::nullopt},
        {"@👍👍", 9, MentionQuery{"👍👍", 0, 9}},
    };
    for (const auto& c : cases) EXPECT_EQ(find_mention_query(c.text, c.cursor), c.want) << c.text << " @" << c.cursor;
}

TEST(MentionCandidates, RankedByHowTheNameFitsThenByName) {
    const std::vector<Member> members = {
        member("@me:x", "Анна Я"),           member("@zed:x", "Zed Annaberg"), member("@lee:x", "Lee Anna"),
        member("@anya:x", "Анна"),           member("@ann:x", "Anna"),         member("@x:annaserver", "Somebody"),
        member("@maria:x", "Мария Иванова"), member("@a:x", "ANNABEL"),
    };
    struct Case {
        std::string query;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        // starts: 0; a later word: 1; anywhere, the server part included: 2
        {"ann", {"@ann:x", "@a:x", "@lee:x", "@zed:x", "@x:annaserver"}},
        {"АННА", {"@anya:x"}},    // Cyrillic without case
        {"иван", {"@maria:x"}},   // a later word
        {"maria", {"@maria:x"}},  // the user id after its "@"
        {"nobody", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids(mention_candidates(MentionQuery{c.query, 0, 0}, members, "@me:x")), c.want) << c.query;
    }
    // An empty query lists everyone but the own user by name, at most eight.
    std::vector<Member> many;
    for (int i = 9; i >= 0; --i) {
        const std::string id = "@u" + std::to_string(i) + ":x";
        many.push_back(member(id.c_str(), ("Участник " + std::to_string(i)).c_str()));
    }
    many.push_back(member("@me:x", "А я первый"));
    const auto eight = ids(mention_candidates(MentionQuery{"", 0, 0}, many, "@me:x"));
    EXPECT_EQ(eight,
              (std::vector<std::string>{"@u0:x", "@u1:x", "@u2:x", "@u3:x", "@u4:x", "@u5:x", "@u6:x", "@u7:x"}));
}

TEST(MentionLabel, NamesakesAreToldApartByTheirIds) {
    const std::vector<Member> members = {member("@bob:x", "Bob"), member("@bob:y", "Bob"), member("@al:x", "Al")};
    EXPECT_EQ(mention_label(members[0], members), "@Bob (@bob:x)");
    EXPECT_EQ(mention_label(members[1], members), "@Bob (@bob:y)");
    EXPECT_EQ(mention_label(members[2], members), "@Al");
}

TEST(UserPermalink, TheIdIsPercentEncoded) {
    EXPECT_EQ(user_permalink("@bob:example.org"), "https://matrix.to/#/%40bob%3Aexample.org");
    EXPECT_EQ(user_permalink("@a)b](c:x"), "https://matrix.to/#/%40a%29b%5D%28c%3Ax");
    EXPECT_EQ(user_permalink("@ю:x"), "https://matrix.to/#/%40%D1%8E%3Ax");
}

// The rewrite as the server gets it: through the same Markdown renderer the send uses.
TEST(RewriteMentions, LinksEachPickOnceAndKeepsNamesAsText) {
    struct Case {
        std::string text;
        std::vector<PickedMention> picked;
        std::string html;
        std::vector<std::string> mentioned;
    };
    const std::vector<Case> cases = {
        {"@Anna Lee и @Anna",
         {{"@Anna", "@anna:x"}, {"@Anna Lee", "@lee:x"}},
         "<a href=\"https://matrix.to/#/%40lee%3Ax\">Anna Lee</a> и <a href=\"https://matrix.to/#/%40anna%3Ax\">Anna</a>",
         {"@lee:x", "@anna:x"}},
        // Only the first occurrence links; a label that is gone mentions nobody.
        {"@Bob, @Bob",
         {{"@Bob", "@bob:x"}, {"@Gone", "@gone:x"}},
         "<a href=\"https://matrix.to/#/%40bob%3Ax\">Bob</a>, @Bob",
         {"@bob:x"}},
        // A name that tries to close the link and open another stays text.
        {"@x](https://evil.example) [y привет",
         {{"@x](https://evil.example) [y", "@eve:x"}},
         "<a href=\"https://matrix.to/#/%40eve%3Ax\">x](https://evil.example) [y</a> привет",
         {"@eve:x"}},
        // Markup and raw HTML in a name stay text.
        {"@<b>*Зло*</b> & `код`",
         {{"@<b>*Зло*</b> & `код`", "@evil:x"}},
         "<a href=\"https://matrix.to/#/%40evil%3Ax\">&lt;b&gt;*Зло*&lt;/b&gt; &amp; `код`</a>",
         {"@evil:x"}},
        // An id that would end the link is encoded.
        {"@Al", {{"@Al", "@a)l:x"}}, "<a href=\"https://matrix.to/#/%40a%29l%3Ax\">Al</a>", {"@a)l:x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto out = rewrite_mentions(c.text, c.picked);
        EXPECT_EQ(out.user_ids, c.mentioned);
        const auto md = kivo::backend::render_markdown(out.text);
        EXPECT_TRUE(md.has_markdown);
        EXPECT_EQ(md.html, c.html);
    }
    // A shorter label inside a link placed before it is not matched again.
    const auto nested = rewrite_mentions("@Anna Lee", {{"@Anna Lee", "@lee:x"}, {"@Anna", "@anna:x"}});
    EXPECT_EQ(nested.user_ids, (std::vector<std::string>{"@lee:x"}));
}

// What the user writes themselves keeps its Markdown, but raw HTML never reaches the formatted body.
TEST(RewriteMentions, RawHtmlStaysOffInTheRenderer) {
    const auto md = kivo::backend::render_markdown("<b onclick=x>жирно</b> **да** <script>alert(1)</script>");
    EXPECT_EQ(md.html.find("<b"), std::string::npos) << md.html;
    EXPECT_EQ(md.html.find("<script"), std::string::npos) << md.html;
    EXPECT_NE(md.html.find("<strong>да</strong>"), std::string::npos) << md.html;
}
