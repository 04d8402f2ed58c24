// Which people the invite list shows for a query, and what a send leaves behind.
#include <gtest/gtest.h>

#include "ui/dialogs/invite/invite_view.h"

using kivo::backend::InviteFailure;
using kivo::ui::invite::Contact;
using kivo::ui::invite::result_rows;
using kivo::ui::invite::send_outcome;

namespace {

Contact person(std::string id, std::string name) { return Contact{std::move(id), std::move(name), std::nullopt, 3}; }

// Flattens each row to "id [mark] *", so a single vector comparison checks order, mark and chosen
// state together. A chosen row without a mark reads "@boris:x.org *".
std::vector<std::string> listed(const std::vector<kivo::ui::people::PersonRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.person.user_id + (r.mark.empty() ? "" : " [" + r.mark + "]") + (r.chosen ? " *" : ""));
    return out;
}

}  // namespace

TEST(InviteRules, RowsForAQuery) {
    // Anna appears twice under one id and the own id is among the contacts. For the empty query,
    // four contacts therefore shrink to two rows: anna once, then the member.
    const std::vector<Contact> contacts = {person("@anna:x.org", "Анна"), person("@me:x.org", "Я"),
                                           person("@member:x.org", "Участник"), person("@anna:x.org", "Анна 2")};
    const std::vector<Contact> results = {person("@boris:x.org", "Борис"), person("@anna:x.org", "Анна (каталог)"),
                                          person("@me:x.org", "Я")};
    // "@typed-member:x.org" is in neither contacts nor results, so a row for it can come only from
    // the typed text.
    const std::set<std::string> members = {"@member:x.org", "@typed-member:x.org"};
    // Boris is chosen but known only from the directory results. His starred row is therefore
    // absent for the empty query and present for the others.
    const std::vector<Contact> invitees = {person("@boris:x.org", "Борис")};
    struct Case {
        const char* query;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        // Empty: contacts only, no own id, each person once, members last.
        {"", {"@anna:x.org", "@member:x.org [уже в комнате]"}},
        // A query adds the directory results; a contact wins over the same person there.
        {"анн", {"@anna:x.org", "@boris:x.org *"}},
        {"@zoe:y.org", {"@zoe:y.org [по Matrix ID]", "@boris:x.org *", "@anna:x.org"}},
        {"@anna:x.org", {"@anna:x.org", "@boris:x.org *"}},
        {"@me:x.org", {"@boris:x.org *", "@anna:x.org"}},
        {"@typed-member:x.org", {"@boris:x.org *", "@anna:x.org", "@typed-member:x.org [уже в комнате]"}},
        {"@zoe:localhost", {"@boris:x.org *", "@anna:x.org"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listed(result_rows(c.query, contacts, results, members, invitees, "@me:x.org")), c.rows) << c.query;

    // With no contacts, results or own id, the single row is built from the typed text alone, and
    // its name is the part between "@" and ":".
    const auto typed = result_rows("@zoe:y.org", {}, {}, {}, {}, "");
    // An assertion rather than an expectation, because the lines below index the first row.
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].person.name, "zoe");
    EXPECT_FALSE(typed[0].is_member);
}

TEST(InviteRules, SendOutcomes) {
    const std::vector<Contact> chosen = {person("@a:x.org", "A"), person("@b:x.org", "B"), person("@c:x.org", "C")};
    struct Case {
        const char* what;
        std::vector<InviteFailure> failures;
        std::vector<std::string> kept;
        std::string error;
    };
    // The sent count is chosen minus failed: 3 - 1 = 2 in the second case. When nobody was
    // invited, the "Отправлено" part is left out instead of showing 0.
    const std::vector<Case> cases = {
        {"all invited", {}, {}, ""},
        {"one failed",
         {{"@b:x.org", "нет прав"}},
         {"@b:x.org"},
         "Отправлено: 2. Не удалось пригласить — @b:x.org: нет прав"},
        {"all failed",
         {{"@a:x.org", "e1"}, {"@b:x.org", "e2"}, {"@c:x.org", "e3"}},
         {"@a:x.org", "@b:x.org", "@c:x.org"},
         "Не удалось пригласить — @a:x.org: e1; @b:x.org: e2; @c:x.org: e3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = send_outcome(chosen, c.failures);
        std::vector<std::string> kept;
        // Ids are compared in order, so the people kept must stay in the order they were chosen.
        for (const auto& p : outcome.invitees) kept.push_back(p.user_id);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(outcome.error, c.error);
    }
}
