// What the direct-chat tab lists for a query and which texts count as a room address.
#include <gtest/gtest.h>

#include "ui/dialogs/newchat/new_chat_view.h"

using kivo::ui::new_chat::Contact;
using kivo::ui::new_chat::looks_like_room_address;
using kivo::ui::new_chat::matching_contacts;

namespace {

Contact person(std::string id, std::string name) { return Contact{std::move(id), std::move(name), std::nullopt, 3}; }

std::vector<std::string> listed(const std::vector<kivo::ui::people::PersonRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.person.user_id + (r.mark.empty() ? "" : " [" + r.mark + "]"));
    return out;
}

}  // namespace

TEST(NewChatRules, RoomAddresses) {
    struct Case {
        const char* text;
        bool address;
    };
    const Case cases[] = {
        {"#lobby:localhost", true},
        {"!abc:localhost", true},
        {"!abcdef", true},  // a room version 12 id has no server part
        {"!", false},
        {"#lobby", false},
        {"# lobby:localhost", false},
        {"#lobby:local\u2028host", false},
        {"@anna:matrix.org", false},
        {"lobby:localhost", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_room_address(c.text), c.address) << c.text;
}

TEST(NewChatRules, RowsForAQuery) {
    const std::vector<Contact> contacts = {person("@anna:x.org", "Анна"), person("@boris:x.org", "Борис"),
                                           person("@anna:x.org", "Анна (работа)")};
    const std::vector<Contact> results = {person("@me:x.org", "Я"), person("@boris:x.org", "Борис"),
                                          person("@vera:y.org", "Вера")};
    struct Case {
        const char* query;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        // Empty: the contacts only, however many the directory gave before.
        {"", {"@anna:x.org", "@boris:x.org", "@anna:x.org"}},
        // Names match in any case; the directory results follow unfiltered, without the own id or
        // a person listed already.
        {"АНН", {"@anna:x.org", "@anna:x.org", "@boris:x.org", "@vera:y.org"}},
        {"bor", {"@boris:x.org", "@vera:y.org"}},
        // A typed id comes first, marked, unless someone listed has exactly that id.
        {"@dima:z.org", {"@dima:z.org [не в контактах]", "@boris:x.org", "@vera:y.org"}},
        {"@anna:x.org", {"@anna:x.org", "@anna:x.org", "@boris:x.org", "@vera:y.org"}},
        // The own id is never a directory result, but typed in full it gets its row.
        {"@me:x.org", {"@me:x.org [не в контактах]", "@boris:x.org", "@vera:y.org"}},
        {"@dima:localhost", {"@boris:x.org", "@vera:y.org"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listed(matching_contacts(c.query, contacts, results, "@me:x.org")), c.rows) << c.query;

    const auto typed = matching_contacts("@dima:z.org", {}, {}, "@me:x.org");
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].person.name, "dima");
    EXPECT_FALSE(typed[0].person.avatar_url);
}

TEST(NewChatRules, AtMostFiftyRecentContacts) {
    std::vector<Contact> many;
    for (int i = 0; i < 60; ++i) many.push_back(person("@u" + std::to_string(i) + ":x.org", "u"));
    EXPECT_EQ(matching_contacts("", many, {}, "").size(), 50u);
    EXPECT_EQ(matching_contacts("u", many, {}, "").size(), 60u) << "a query lists every match";
}

TEST(NewChatRules, ServerPartOfTheOwnId) {
    EXPECT_EQ(kivo::ui::new_chat::server_of("@me:matrix.org"), "matrix.org");
    EXPECT_EQ(kivo::ui::new_chat::server_of("@me:host:8448"), "host:8448");
    EXPECT_EQ(kivo::ui::new_chat::server_of(""), "");
    EXPECT_EQ(kivo::ui::new_chat::server_of("@me"), "");
}
