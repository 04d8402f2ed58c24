// The dialogs' rules without a server: the invitation texts, the role badge, the decryption note,
// the poll's answer rows under the model tester, what the poll composer allows and sends, and
// the readers as the event modal lists them.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ui/dialogs/eventdetails/event_modal.h"
#include "ui/dialogs/invitation/invite_screen.h"
#include "ui/dialogs/poll/poll_composer.h"
#include "ui/dialogs/poll/poll_options.h"
#include "ui/dialogs/profile/profile_card.h"

using namespace kivo::ui::dialogs;
using kivo::backend::PollKind;
using kivo::backend::RoomMemberEntry;
using kivo::content::RoomEntry;

namespace {

// Builds an invitation with a fixed id and name. An absent topic or partner leaves the entry's own
// default in place, whereas an empty topic is assigned explicitly, which lets a case tell the two
// calls apart.
RoomEntry room(bool direct, std::uint64_t members = 0, std::optional<std::string> topic = std::nullopt,
               bool encrypted = false, std::optional<std::string> partner = std::nullopt) {
    RoomEntry r;
    r.room_id = "!r:localhost";
    r.name = "Сад";
    r.is_direct = direct;
    r.member_count = members;
    if (topic) r.topic = *topic;
    if (partner) r.dm_user_id = *partner;
    r.is_encrypted = encrypted;
    r.is_invite = true;
    return r;
}

const RoomMemberEntry kBob{"@bob:localhost", "Боб", std::nullopt, 3};

// Compares all five parts of the result separately, so a failure names the part that differs. The
// header and ignore link depend on the inviter, while the body depends on the topic in a group
// room and on the other person's id in a direct chat.
TEST(InviteTexts, ChosenFromTheRoomAndTheInviter) {
    constexpr auto kWants = " хочет начать с вами переписку. Сообщения увидите после принятия.";
    constexpr auto kFallback = "Сообщения появятся после того, как вы примете приглашение.";
    struct Case {
        const char* what;
        RoomEntry room;
        std::optional<RoomMemberEntry> inviter;
        InviteTexts expected;
    };
    // The characters U+2068 and U+2069 isolate the direction of a display name, so a right-to-left
    // name cannot reorder the words around it. The member chip follows Russian plural rules: 21
    // takes the singular form and 3 the "few" form. Direct chats show the person's id in place of
    // the member count, even when the room has two members.
    const std::vector<Case> cases = {
        {"a room, the inviter named with the id beside the name",
         room(false, 21, "Про розы", true),
         kBob,
         {"\u2068Боб\u2069 (@bob:localhost) приглашает вас в комнату",
          "Сад",
          "Про розы",
          {"21 участник", "Зашифровано"},
          "Отклонить и игнорировать \u2068Боб\u2069"}},
        {"an inviter without a display name is not named twice",
         room(false, 3),
         RoomMemberEntry{"@bob:localhost", "@bob:localhost", std::nullopt, 3},
         {"\u2068@bob:localhost\u2069 приглашает вас в комнату",
          "Сад",
          kFallback,
          {"3 участника", "Без шифрования"},
          "Отклонить и игнорировать \u2068@bob:localhost\u2069"}},
        {"inviter not known: generic header, no link, no member chip at 0, empty topic falls back",
         room(false, 0, ""),
         std::nullopt,
         {"Участник приглашает вас в комнату", "Сад", kFallback, {"Без шифрования"}, std::nullopt}},
        {"a direct chat names the inviter's id",
         room(true, 2, std::nullopt, true, "@carol:localhost"),
         kBob,
         {"Приглашение в личный чат",
          "Сад",
          std::string("@bob:localhost") + kWants,
          {"@bob:localhost", "Зашифровано"},
          "Отклонить и игнорировать \u2068Боб\u2069"}},
        {"a direct chat without the inviter falls back to the partner",
         room(true, 2, std::nullopt, false, "@carol:localhost"),
         std::nullopt,
         {"Приглашение в личный чат",
          "Сад",
          std::string("@carol:localhost") + kWants,
          {"@carol:localhost", "Без шифрования"},
          std::nullopt}},
        {"a direct chat with nobody known: an empty id and only the encryption chip",
         room(true),
         std::nullopt,
         {"Приглашение в личный чат", "Сад", kWants, {"Без шифрования"}, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = invite_texts(c.room, c.inviter);
        EXPECT_EQ(got.header, c.expected.header);
        EXPECT_EQ(got.title, c.expected.title);
        EXPECT_EQ(got.body, c.expected.body);
        EXPECT_EQ(got.chips, c.expected.chips);
        EXPECT_EQ(got.ignore_link, c.expected.ignore_link);
    }
}

// A badge needs three things together: room data, a listed member and a room that is not direct.
// Rank 1 gives "Админ" in a group room, yet the same rank gives nothing once the member is
// unlisted or the chat is direct.
TEST(RoleBadge, OnlyForListedMembersOfAGroupRoom) {
    struct Case {
        std::optional<ProfileRoom> room;
        std::optional<std::string> badge;
    };
    // Defaults describe a listed member of a group room, so a case spells out just what departs
    // from that.
    const auto in = [](std::uint8_t rank, bool listed = true, bool direct = false) {
        return ProfileRoom{nullptr, listed, rank, direct, false};
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {in(0), "Создатель"},
        {in(1), "Админ"},
        {in(2), "Модератор"},
        {in(3), std::nullopt},
        {in(1, false), std::nullopt},
        {in(1, true, true), std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The cases have no names, so the index identifies the failing one.
        SCOPED_TRACE(i);
        EXPECT_EQ(role_badge({"@u:localhost", "U", std::nullopt, cases[i].room}), cases[i].badge);
    }
}

// The note is checked twice, from the free function and through the modal built from the same
// source, so the two cannot drift apart. An event that was not decrypted gets an empty note even
// when an algorithm is given, and an empty algorithm drops the separator as well.
TEST(DecryptionNote, NamesTheAlgorithmTheEventCameIn) {
    struct Case {
        bool decrypted;
        const char* algorithm;
        const char* note;
    };
    const std::vector<Case> cases = {
        {true, "m.megolm.v1.aes-sha2", "Расшифровано · m.megolm.v1.aes-sha2"},
        {true, "m.olm.v1.curve25519-aes-sha2", "Расшифровано · m.olm.v1.curve25519-aes-sha2"},
        {true, "", "Расшифровано"},
        {false, "m.megolm.v1.aes-sha2", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        kivo::ui::room::EventSourceDetails source{"$e", "{}", c.decrypted, c.algorithm};
        EXPECT_EQ(decryption_note(source), c.note);
        EventModal modal{kivo::ui::room::EventDetails(source)};
        EXPECT_EQ(modal.decryption_note_text().toStdString(), c.note);
    }
}

// ---------------------------------------------------------------- poll rows

std::vector<int> ids_of(const PollOptions& model) {
    std::vector<int> out;
    for (int i = 0; i < model.rowCount(); ++i) out.push_back(model.index(i).data(PollOptions::IdRole).toInt());
    return out;
}

std::vector<QString> placeholders_of(const PollOptions& model) {
    std::vector<QString> out;
    for (int i = 0; i < model.rowCount(); ++i)
        out.push_back(model.index(i).data(PollOptions::PlaceholderRole).toString());
    return out;
}

TEST(PollOptions, IdsAreNeverReusedAndPlaceholdersKeepTheirNumber) {
    PollOptions model;
    // The tester listens to the model's signals and checks them against its contents. In Fatal
    // mode an inconsistency ends the process instead of merely failing this test.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.add();
    model.add();
    model.add();
    EXPECT_TRUE(model.remove(1));
    model.add();
    // Ids 1, 2 and 3 were handed out and 1 was removed, so the next id is 4. Its placeholder
    // number comes from the row count at the time of adding, two rows plus one, which is why
    // "Вариант 3" appears twice: existing rows are not renumbered.
    EXPECT_EQ(ids_of(model), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(placeholders_of(model), (std::vector<QString>{"Вариант 2", "Вариант 3", "Вариант 3"}));
    // Removing stops at two rows, adding at twenty; an unknown id changes nothing.
    EXPECT_FALSE(model.remove(99));
    EXPECT_TRUE(model.remove(3));
    // Rows 2 and 4 are left at this point. Id 2 exists, so the refusal comes from the minimum and
    // not from an unknown id.
    EXPECT_FALSE(model.remove(2));
    EXPECT_EQ(model.count(), 2);
    while (model.count() < kMaxPollOptions) ASSERT_NE(model.add(), 0u);
    // Zero reports that no row was added; real ids start at 1, so the two cannot be confused.
    EXPECT_EQ(model.add(), 0u);
    EXPECT_EQ(model.count(), kMaxPollOptions);
}

// Applies the same edits to the model and to a plain vector of ids and compares them after each
// step. The vector is never given an id of its own making: it stores what add() returned, so the
// test does not depend on how ids are numbered.
TEST(PollOptions, RandomEditsMatchAPlainList) {
    PollOptions model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    std::vector<int> expected;
    // The seed is fixed and the generator's sequence is defined by the standard, so a failing step
    // number can be reproduced.
    std::mt19937 random(36);
    for (int step = 0; step < 400; ++step) {
        const int pick = static_cast<int>(random() % 3);
        if (pick == 0) {
            const auto id = model.add();
            if (expected.size() < static_cast<std::size_t>(kMaxPollOptions)) expected.push_back(static_cast<int>(id));
            else EXPECT_EQ(id, 0u);
        } else if (pick == 1 && !expected.empty()) {
            const int id = expected[random() % expected.size()];
            const bool removed = model.remove(static_cast<std::uint32_t>(id));
            // expected still has its size from before the removal here, so the removal must
            // succeed exactly when there were more rows than the minimum.
            EXPECT_EQ(removed, expected.size() > static_cast<std::size_t>(kMinPollOptions));
            if (removed) std::erase(expected, id);
        } else if (!expected.empty()) {
            const int id = expected[random() % expected.size()];
            // Lengths reach 399, beyond the 340 characters a poll may be created with. Editing
            // text must leave the ids and their order alone.
            model.set_text(static_cast<std::uint32_t>(id), QString(static_cast<int>(random() % 400), QChar('x')));
        }
        // Stops at the first difference, since later steps would pick ids from a list that no
        // longer matches.
        ASSERT_EQ(ids_of(model), expected) << "step " << step;
    }
}

TEST(PollComposerRules, WhatMayBeCreatedAndWhatIsSent) {
    const QString q340 = QString(340, QChar(u'я'));
    struct Case {
        const char* what;
        QString question;
        std::vector<QString> rows;
        bool can_create;
    };
    // The limit counts characters before trimming: a space plus 340 letters is 341 and is refused,
    // although the trimmed text would fit. An emoji takes two UTF-16 units in a QString, so 339
    // letters and one emoji have size 341 but count as 340. Blank rows do not count towards the
    // two answers needed, while a single row that is too long blocks the poll whatever the others
    // hold.
    const std::vector<Case> cases = {
        {"two answers", "Куда?", {"Лес", "Море"}, true},
        {"340 Cyrillic characters are 680 bytes and still allowed", q340, {"а", "б"}, true},
        {"341 characters are too many", q340 + "я", {"а", "б"}, false},
        {"spaces around count towards the limit", " " + q340, {"а", "б"}, false},
        {"a question of spaces only", " \u00a0\u2003", {"а", "б"}, false},
        {"only one filled row", "Куда?", {"Лес", "  "}, false},
        {"an over-long row blocks even with two filled", "Куда?", {"Лес", "Море", QString(341, QChar('x'))}, false},
        {"340 in a row is fine", "Куда?", {"Лес", QString(340, QChar('x'))}, true},
        {"an emoji is one character", "Куда?", {"Лес", QString(340 - 1, QChar('x')) + "👍"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PollComposer composer({}, nullptr);
        composer.set_question(c.question);
        while (composer.options()->count() < static_cast<int>(c.rows.size())) composer.add_option(false);
        // Options are addressed by id, not by index. In a new composer the ids run from 1 in row
        // order, hence the plus one.
        for (std::size_t i = 0; i < c.rows.size(); ++i) composer.set_option_text(static_cast<int>(i) + 1, c.rows[i]);
        EXPECT_EQ(composer.can_create(), c.can_create);
    }

    // Trimmed texts, empty rows left out, max selections by the switch, the kind by the other.
    PollComposer composer({}, nullptr);
    composer.set_question("  Куда едем? ");
    composer.add_option(false);
    composer.set_option_text(1, " A ");
    // Row 2 stays empty on purpose: the draft must close the gap and list "A" and "B" next to each
    // other.
    composer.set_option_text(3, "B");
    EXPECT_EQ(composer.draft(), (PollDraft{"Куда едем?", {"A", "B"}, 1, PollKind::Disclosed}));
    composer.toggle_multiple();
    composer.toggle_hide_results();
    // With multiple choice on, the maximum is 2 because two answers are filled, although three
    // rows exist.
    EXPECT_EQ(composer.draft(), (PollDraft{"Куда едем?", {"A", "B"}, 2, PollKind::Undisclosed}));
}

// Follows the focus requests that Enter produces: from the question to row 1, from a row to the
// next, and from a filled last row to a newly added one.
TEST(PollComposerRules, EnterMovesOnOrAddsARow) {
    PollComposer composer({}, nullptr);
    QSignalSpy focus(&composer, &PollComposer::focusOption);
    // Returns the newest requested id and removes that one signal, or gives -1 if there was none.
    // A surplus signal would stay in the spy and spoil a later check for -1.
    const auto last_focus = [&] { return focus.isEmpty() ? -1 : focus.takeLast().at(0).toInt(); };
    composer.on_question_enter();
    EXPECT_EQ(last_focus(), 1);
    composer.on_option_enter(1);
    EXPECT_EQ(last_focus(), 2);
    composer.on_option_enter(2);  // the empty last row: nothing
    EXPECT_EQ(last_focus(), -1);
    composer.set_option_text(2, "B");
    composer.on_option_enter(2);
    // Row 2 was last but is now filled, so Enter adds a row with id 3 and asks for focus there.
    EXPECT_EQ(last_focus(), 3);
    EXPECT_EQ(composer.options()->count(), 3);
    composer.on_option_enter(77);
    EXPECT_EQ(last_focus(), -1);
    // At twenty rows a filled last row adds nothing.
    while (composer.options()->count() < kMaxPollOptions) composer.add_option(false);
    // Drops whatever filling the list has emitted, so the -1 below speaks for the last Enter
    // alone.
    focus.clear();
    composer.set_option_text(20, "z");
    composer.on_option_enter(20);
    EXPECT_EQ(composer.options()->count(), kMaxPollOptions);
    EXPECT_EQ(last_focus(), -1);
}

// ---------------------------------------------------------------- event modal

TEST(EventModalContent, ReadersAndSourceAsGiven) {
    using kivo::ui::room::ReaderRow;
    // A named zone is passed in so the expected time does not depend on the settings of the
    // machine.
    const auto zone = kivo::labels::named_zone("Europe/Moscow");
    ASSERT_TRUE(zone);
    const std::int64_t now = 1'700'000'000'000;  // 14 Nov 2023, 01:13 in Moscow
    // The first row was read 60'000 ms before now, which turns 1:13 into "1:12". The second has no
    // timestamp, and its time must come out as an empty string, not as a date from the epoch.
    std::vector<ReaderRow> rows = {{static_cast<std::uint64_t>(now - 60'000), "@bob:localhost", "Боб", "mxc://x/y"},
                                   {std::nullopt, "@carol:localhost", "@carol:localhost", std::nullopt}};
    EventModal readers(kivo::ui::room::EventDetails(rows), {now, zone.get()});
    // The mode follows from what the details hold: a list of rows selects Readers, and a source
    // selects Source further down.
    EXPECT_EQ(readers.mode(), EventModal::Mode::Readers);
    ASSERT_EQ(readers.readers().size(), 2);
    const auto first = readers.readers()[0].toMap();
    EXPECT_EQ(first["name"].toString(), "Боб");
    EXPECT_EQ(first["time"].toString(), "сегодня в 1:12");
    EXPECT_EQ(readers.readers()[1].toMap()["time"].toString(), "");
    QSignalSpy profile(&readers, &EventModal::showProfile);
    readers.open_reader(1);
    readers.open_reader(2);  // no such row
    readers.open_reader(-1);
    // Valid indices are 0 and 1, so 2 and -1 must be ignored and leave a single signal. Its absent
    // avatar arrives as an empty string.
    ASSERT_EQ(profile.size(), 1);
    EXPECT_EQ(profile[0], (QVariantList{"@carol:localhost", "@carol:localhost", ""}));

    EventModal source(
        kivo::ui::room::EventDetails(kivo::ui::room::EventSourceDetails{"$e", "{\n  \"a\": 1\n}", false, ""}));
    EXPECT_EQ(source.mode(), EventModal::Mode::Source);
    EXPECT_FALSE(source.copied());
    source.copy_source();
    EXPECT_TRUE(source.copied());
    // The clipboard receives the JSON as given, line breaks and indentation included.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "{\n  \"a\": 1\n}");
}

}  // namespace
