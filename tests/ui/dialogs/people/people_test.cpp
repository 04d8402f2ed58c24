// The recent contacts taken from the room list, the typed Matrix ID rule and the person list model
// driven by random row sets under the model tester.
#include "ui/dialogs/people/people.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <random>

#include "ui/dialogs/people/person_list_model.h"

using kivo::ui::people::Contact;
using kivo::ui::people::PersonListModel;
using kivo::ui::people::PersonRow;

namespace {

// Checks the people helpers without a server or a dialog: how rooms become contacts, when typed
// text counts as a full Matrix ID, and how the list model turns one row set into the next. The
// room builder fills in just the fields that the selection and the later checks read, with a name
// made from the room ID so that a contact can be traced to its room. The model tests call
// set_rows() again and again on one model and compare its roles and change signals with the rows
// given.
kivo::content::RoomEntry room(std::string id, std::optional<std::uint64_t> at, std::optional<std::string> partner,
                              bool direct = true, bool invite = false) {
    kivo::content::RoomEntry e;
    e.room_id = std::move(id);
    e.name = kivo::content::SharedString("name of " + e.room_id);
    e.last_activity = at;
    if (partner) e.dm_user_id = kivo::content::SharedString(*partner);
    // One room alone has a picture, so the test can tell a picture carried over from one that was
    // never set.
    if (e.room_id == "!b") e.avatar_url = kivo::content::SharedString("mxc://localhost/b");
    e.is_direct = direct;
    e.is_invite = invite;
    return e;
}

// Keeps order and repeats, so a single comparison checks both which contacts were picked and how
// they were sorted.
std::vector<std::string> ids_of(const std::vector<Contact>& contacts) {
    std::vector<std::string> out;
    for (const auto& c : contacts) out.push_back(c.user_id);
    return out;
}

}  // namespace

// The group (900), the invite (800) and the chat without a partner (500) are newer than all the
// rest, so if one of them slipped through it would come first in the list.
TEST(Contacts, DirectChatsNewestFirstWithoutInvitesOrGroups) {
    const std::vector<kivo::content::RoomEntry> rooms = {
        room("!a", 100, "@a:x.org"),
        room("!group", 900, std::nullopt, false),
        room("!b", 300, "@b:x.org"),
        room("!invited", 800, "@i:x.org", true, true),
        room("!untimed", std::nullopt, "@u:x.org"),
        room("!nopartner", 500, std::nullopt),
        room("!a2", 100, "@a:x.org"),  // same time as !a: keeps its place after it
        room("!zero", 0, "@z:x.org"),
    };
    const auto contacts = kivo::ui::people::collect_contacts(rooms);
    // The times left are 300, 100, 100, none and 0. A missing time sorts like 0, so "@u" and "@z"
    // tie and keep their input order. The two chats with "@a" are not merged into one.
    EXPECT_EQ(ids_of(contacts), (std::vector<std::string>{"@b:x.org", "@a:x.org", "@a:x.org", "@u:x.org", "@z:x.org"}));
    EXPECT_EQ(contacts[0].name, "name of !b");
    EXPECT_EQ(contacts[0].avatar_url, "mxc://localhost/b");
    EXPECT_FALSE(contacts[1].avatar_url);
    for (const auto& c : contacts) EXPECT_EQ(c.rank, 3);
    EXPECT_TRUE(kivo::ui::people::collect_contacts({}).empty());
}

TEST(Contacts, FullMatrixIdRule) {
    struct Case {
        const char* text;
        bool full;
    };
    const Case cases[] = {
        {"@anna:matrix.org", true},
        {"@anna:localhost", false},         // no dot in the server part
        {"@:matrix.org", false},            // empty local part
        {"anna:matrix.org", false},         // no sigil
        {"@anna", false},                   // no server
        {"@an na:matrix.org", false},       // white space
        {"@anna:matrix.org\u3000", false},  // ideographic space
        {"@anna:mat\u00a0rix.org", false},  // no-break space
        {"@анна:пример.рф", true},
        {"", false},
    };
    // The text is streamed because all the cases share this line, and a failure would not show
    // which one it was.
    for (const auto& c : cases) EXPECT_EQ(kivo::ui::people::is_full_matrix_id(c.text), c.full) << c.text;
}

TEST(Contacts, TextHelpersCountCharactersAndTrimUnicodeSpace) {
    // Two characters in four UTF-8 bytes, so counting bytes would give 4.
    EXPECT_EQ(kivo::ui::people::char_count("жж"), 2u);
    // One character beyond the basic plane: four UTF-8 bytes and two UTF-16 units, so neither of
    // those counts would give 1.
    EXPECT_EQ(kivo::ui::people::char_count("👍"), 1u);
    // An em space, a no-break space and a tab all go, though the first two are not ASCII white
    // space.
    EXPECT_EQ(kivo::ui::people::trimmed("\u2003 анна\u00a0\t"), "анна");
    EXPECT_EQ(kivo::ui::people::lower("АННА Straße"), "анна straße");
    EXPECT_EQ(kivo::ui::people::typed_id_name("@anna:matrix.org"), "anna");
}

TEST(PersonListModel, RandomRowSetsKeepTheModelConsistent) {
    PersonListModel model;
    // Watches the model's signals and checks them against its contents at every change. In fatal
    // mode a broken insert, move or removal ends the run at the step that caused it.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The fixed seed gives the same row sets on every run, so a failure can be repeated.
    std::mt19937 random(7);
    const std::vector<std::string> people = {"@a:x.org", "@b:x.org", "@c:x.org", "@d:x.org", "@e:x.org", "@f:x.org"};
    for (int round = 0; round < 200; ++round) {
        std::vector<PersonRow> rows;
        // Between 0 and 8 rows drawn from six people: empty sets occur, and seven or eight rows
        // are certain to hold a repeat.
        const int n = static_cast<int>(random() % 9);
        for (int i = 0; i < n; ++i) {
            PersonRow row;
            // Repeats on purpose: two direct chats with one partner are two rows.
            row.person.user_id = people[random() % people.size()];
            row.person.name = row.person.user_id.substr(1, 1);
            row.chosen = random() % 2 == 0;
            rows.push_back(row);
        }
        auto expected = rows;
        // Applied on top of the previous round's rows, not to an empty model, so each round tests
        // the step from one random set to another.
        model.set_rows(rows);
        ASSERT_EQ(model.rowCount(), n);
        for (int i = 0; i < n; ++i) {
            const auto index = model.index(i);
            ASSERT_EQ(index.data(PersonListModel::UserIdRole).toString().toStdString(), expected[i].person.user_id);
            ASSERT_EQ(index.data(PersonListModel::ChosenRole).toBool(), expected[i].chosen);
        }
    }
}

TEST(PersonListModel, ARowThatStaysIsChangedNotReplaced) {
    PersonListModel model;
    PersonRow anna{{"@anna:x.org", "Анна", std::nullopt, 3}};
    PersonRow boris{{"@boris:x.org", "Борис", "mxc://x.org/b", 3}};
    model.set_rows({anna, boris});
    // The spies come after the first set_rows(), so filling the model is not counted.
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    boris.chosen = true;
    model.set_rows({anna, boris});
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(reset.count(), 0);
    // One signal, for row 1 only: the unchanged row 0 is not announced, which spares views from
    // updating it.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 1);
    // The avatar is an opaque image address, never the MXC URL itself.
    const QString avatar = model.index(1).data(PersonListModel::AvatarRole).toString();
    EXPECT_FALSE(avatar.contains("mxc")) << avatar.toStdString();
    // A person without a picture gives an empty address, not an address that leads nowhere.
    EXPECT_TRUE(model.index(0).data(PersonListModel::AvatarRole).toString().isEmpty());
}
