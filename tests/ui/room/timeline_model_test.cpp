#include "ui/room/timeline_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <random>

#include "core/runtime.h"
#include "media/audio_playback.h"
#include "status_clip_player.h"
#include "timeline_fixtures.h"
#include "ui/room/timeline_rules.h"

using kivo::content::MessageEntry;
using namespace timeline_fixtures;

namespace {

using Batch = std::vector<ListSplice<TimelineEntry>>;
using Splice = ListSplice<TimelineEntry>::Splice;
using Reset = ListSplice<TimelineEntry>::Reset;

// Replaces the half-open range from start to end with the entries. Equal bounds make it a pure
// insertion, and no entries make it a removal. The indexes refer to the list as the batch's
// earlier edits left it, not as it was before the batch.
ListSplice<TimelineEntry> splice(std::size_t start, std::size_t end, std::vector<TimelineEntry> entries = {}) {
    return {Splice{std::move(entries), start, end}};
}

// Carries a complete list in place of a range, so it fits whatever the current length is.
ListSplice<TimelineEntry> whole(std::vector<TimelineEntry> entries) { return {Reset{std::move(entries)}}; }

// Copies the message record before changing it, so the row passed in keeps its old state and can
// be compared against or reused. The id stays the same, which is what lets the model see a new
// version of one row. A row that is no message makes std::get throw.
TimelineEntry with_state(const TimelineEntry& e, kivo::content::SendState::Kind kind) {
    MessageEntry m = *std::get<TimelineEntry::Message>(e.kind).entry;
    m.send_state.kind = kind;
    return TimelineEntry{e.id, TimelineEntry::Message(std::move(m))};
}

// The list as the view sees it, newest first.
std::vector<std::string> shown_ids(const TimelineModel& model) {
    std::vector<std::string> out;
    for (int i = 0; i < model.rowCount(); ++i) {
        out.push_back(model.data(model.index(i), TimelineModel::ItemIdRole).toString().toStdString());
    }
    return out;
}

// Turns the plain list, kept oldest first, into the order that shown_ids reads from the model, so
// the two can be compared directly.
std::vector<std::string> newest_first(const std::vector<TimelineEntry>& rows) {
    std::vector<std::string> out;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) out.push_back(it->id.str());
    return out;
}

// The flags come in row order, newest first, so expected values in the tests read from the bottom
// of the timeline upwards.
std::vector<bool> shown_groups(const TimelineModel& model) {
    std::vector<bool> out;
    for (int i = 0; i < model.rowCount(); ++i) {
        out.push_back(model.data(model.index(i), TimelineModel::StartsGroupRole).toBool());
    }
    return out;
}

// The model plus its tester (fatal, created before any rows) and the signals it sent.
struct Watched {
    // The model must stay the first member: the tester and the spies take its address when they
    // are built, and are destroyed before it.
    TimelineModel model;
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};
    QSignalSpy inserted{&model, &QAbstractItemModel::rowsInserted};
    QSignalSpy removed{&model, &QAbstractItemModel::rowsRemoved};
    QSignalSpy moved{&model, &QAbstractItemModel::rowsMoved};
    QSignalSpy changed{&model, &QAbstractItemModel::dataChanged};
    QSignalSpy resets{&model, &QAbstractItemModel::modelReset};
    // Forgets the signals of the set-up, so that later counts belong to the next batch alone.
    void clear() {
        inserted.clear();
        removed.clear();
        moved.clear();
        changed.clear();
        resets.clear();
    }
};

TEST(TimelineModel, RandomBatchesMatchThePlainList) {
    Watched w;
    // A fixed seed gives the same build the same edits on each run, so the round number in a
    // failure message can be replayed.
    std::mt19937 rng(20261219);
    std::vector<TimelineEntry> expected;
    int next = 0;
    // The sender-run flags as a view would hold them, kept up to date by the model's signals only.
    std::vector<bool> mirror;
    // Called from inside the signal handlers, so it stores what the model answers at that moment.
    // If a neighbour changes the flag later, only another signal can correct the mirror.
    const auto read = [&](int row) {
        return w.model.data(w.model.index(row), TimelineModel::StartsGroupRole).toBool();
    };
    // Rows go in one by one in rising order, so each lands at its final place and the next index
    // is already right.
    QObject::connect(&w.model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
        for (int r = first; r <= last; ++r) mirror.insert(mirror.begin() + r, read(r));
    });
    // Qt's last row is inclusive while erase wants an exclusive end, hence the added one.
    QObject::connect(&w.model, &QAbstractItemModel::rowsRemoved, [&](const QModelIndex&, int first, int last) {
        mirror.erase(mirror.begin() + first, mirror.begin() + last + 1);
    });
    QObject::connect(&w.model, &QAbstractItemModel::rowsMoved,
                     [&](const QModelIndex&, int first, int last, const QModelIndex&, int to) {
                         std::vector<bool> block(mirror.begin() + first, mirror.begin() + last + 1);
                         mirror.erase(mirror.begin() + first, mirror.begin() + last + 1);
                         // Qt gives the destination as a row number from before the move. Moving
                         // rows 1 to 2 of a b c d e to row 5 leaves a d e after the erase, so the
                         // block goes in at 5 - 2 = 3, giving a d e b c. For a move towards row 0
                         // the number needs no correction.
                         const int at = to > last ? to - (last - first + 1) : to;
                         mirror.insert(mirror.begin() + at, block.begin(), block.end());
                     });
    QObject::connect(&w.model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
                         // An empty role list means in Qt that any role may have changed, so it
                         // must be read again as well.
                         if (!roles.isEmpty() && !roles.contains(TimelineModel::StartsGroupRole)) return;
                         for (int r = from.row(); r <= to.row(); ++r) mirror[static_cast<std::size_t>(r)] = read(r);
                     });
    QObject::connect(&w.model, &QAbstractItemModel::modelReset, [&] {
        mirror.clear();
        for (int r = 0; r < w.model.rowCount(); ++r) mirror.push_back(read(r));
    });
    // The counter is never reused, so a new row cannot collide with an id that was removed
    // earlier. Three draws in five give a message from one of two senders, which makes runs of one
    // sender, and breaks in them, frequent.
    const auto fresh = [&] {
        const int n = next++;
        const auto id = "i" + std::to_string(n);
        switch (rng() % 5) {
            case 0: return hidden(id);
            case 1: return day(id, 1'700'000'000'000 + n);
            default: return text(id, rng() % 2 == 0 ? anna : boris, 1'700'000'000'000 + 60'000ULL * n);
        }
    };
    for (int round = 0; round < 400; ++round) {
        Batch batch;
        // Follows the length the list will have after the edits drawn so far, because the next
        // edit's range has to fit that state. The expected list itself stays as it was before the
        // batch until the model has accepted it.
        std::size_t length = expected.size();
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const auto op = rng() % 10;
            // Only every fiftieth round (49, 99 and so on) can send a whole list; in the others a
            // draw of 0 falls through to a plain insertion below.
            if (op == 0 && round % 50 == 49) {
                // A whole list: partly known ids, shuffled a little, partly new.
                auto list = expected;
                // The list is built from the state before the batch, so it also undoes whatever
                // earlier edits of this batch inserted or removed.
                if (list.size() > 2) std::swap(list[0], list[list.size() / 2]);
                list.push_back(fresh());
                length = list.size();
                batch.push_back(whole(std::move(list)));
                continue;
            }
            if (op == 8 || op == 9) {
                // Indexes of the plain list before the batch: only as the batch's first edit.
                if (!batch.empty() || length < 2) continue;
                const std::size_t at = rng() % length;
                // The new version is a message whatever the row was, so a hidden row or a day can
                // change its kind under the same id.
                if (op == 9) {
                    // A new version of an item in place.
                    batch.push_back(
                        splice(at, at + 1,
                               {text(expected[at].id.str(), rng() % 2 == 0 ? anna : boris,
                                     1'700'000'000'000 + 60'000ULL * (rng() % 400), "v" + std::to_string(round))}));
                } else {
                    // An item leaving and coming back elsewhere (an echo moving to its server place).
                    batch.push_back(splice(at, at + 1));
                    // After the removal the list holds length - 1 rows, so a draw from 0 to length
                    // - 1 covers each insertion point, the end included. With five rows, four
                    // remain and 4 appends.
                    const std::size_t to = rng() % length;
                    batch.push_back(splice(to, to, {expected[at]}));
                }
                continue;
            }
            const std::size_t start = length == 0 ? 0 : rng() % (length + 1);
            // Draws 0 to 3 only insert, 4 to 6 replace up to two rows, and 7 only removes. The end
            // is cut to the length: with ten rows, start 9 and two rows to remove, 11 becomes 10
            // and one row goes.
            const std::size_t end = std::min(length, start + (op < 4 ? 0 : rng() % 3));
            std::vector<TimelineEntry> entries;
            const auto count = op < 7 ? 1 + rng() % 3 : 0;
            for (std::size_t k = 0; k < count; ++k) entries.push_back(fresh());
            length = length - (end - start) + entries.size();
            batch.push_back(splice(start, end, std::move(entries)));
        }
        // The content library's own splice function on a copy serves as the reference. The copy
        // replaces the expected list only once the model has taken the same batch.
        auto plain = expected;
        ASSERT_TRUE(kivo::content::apply_list_splices(batch, plain));
        ASSERT_TRUE(w.model.apply_batch(batch)) << "round " << round;
        expected = std::move(plain);
        ASSERT_EQ(shown_ids(w.model), newest_first(expected)) << "round " << round;
        // The rows hold the batch's records, not only their ids.
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Only messages have a value for the timestamp role. A day carries a time of its own,
            // yet the role must be invalid there, and -1 stands for that on both sides.
            const auto* m = std::get_if<TimelineEntry::Message>(&expected[i].kind);
            const auto shown = w.model.data(w.model.index(w.model.list_row(i)), TimelineModel::TimestampRole);
            ASSERT_EQ(shown.isValid() ? shown.toDouble() : -1.0,
                      m != nullptr ? static_cast<double>(m->entry->timestamp) : -1.0)
                << "round " << round << " row " << i;
        }
        // What a view kept from the signals alone is the rule over the plain list: every row whose
        // neighbour changed was told.
        ASSERT_EQ(mirror.size(), expected.size());
        // Compares the mirror and not the model's current answer, so a flag that the model
        // computes correctly but never announces fails here.
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(mirror[static_cast<std::size_t>(w.model.list_row(i))],
                      kivo::ui::room::starts_message_group(expected, i))
                << "round " << round << " row " << i;
        }
    }
    // Whole lists inside a batch have to arrive as row changes as well, since a reset would make a
    // view drop its delegates and scroll position.
    EXPECT_EQ(w.resets.count(), 0);
}

TEST(TimelineModel, RowZeroIsTheNewest) {
    Watched w;
    ASSERT_TRUE(w.model.apply_batch({splice(0, 0, {text("a", anna, 1000), text("b", anna, 2000)})}));
    EXPECT_EQ(shown_ids(w.model), (std::vector<std::string>{"b", "a"}));
    // find answers with the position in the list, oldest first, and row_of with the view's row: of
    // two entries, position 0 is row 1.
    EXPECT_EQ(w.model.find("a"), 0U);
    EXPECT_EQ(w.model.row_of("a"), 1);
    EXPECT_FALSE(w.model.find("zz"));
}

TEST(TimelineModel, OneHistoryPageIsOneInsertion) {
    Watched w;
    ASSERT_TRUE(w.model.apply_batch({splice(0, 0, {text("new", anna, 9'000'000)})}));
    w.clear();
    // The library hands older events one by one at the front.
    Batch page;
    // Each event goes in front of the one before, so old39 ends up first although its timestamp is
    // the latest of the page: the order comes from the edits, not from the times.
    for (int i = 0; i < 40; ++i) page.push_back(splice(0, 0, {text("old" + std::to_string(i), boris, 1000 + i)}));
    ASSERT_TRUE(w.model.apply_batch(page));
    ASSERT_EQ(w.inserted.count(), 1);
    // The signal's arguments are parent, first and last. The message already there keeps row 0, so
    // the forty older ones take rows 1 to 40.
    EXPECT_EQ(w.inserted[0][1].toInt(), 1);
    EXPECT_EQ(w.inserted[0][2].toInt(), 40);
    EXPECT_EQ(w.model.rows().front().id, "old39");
    EXPECT_EQ(w.removed.count(), 0);
}

TEST(TimelineModel, AnEchoBecomingSentIsNeverARemove) {
    Watched w;
    const auto echo = with_state(text("echo", kMe, 5000, "моё"), kivo::content::SendState::Kind::Sending);
    ASSERT_TRUE(w.model.apply_batch({whole({text("a", anna, 1000), text("b", boris, 2000), echo})}));
    // A persistent index follows its row through a move but turns invalid when the row is removed,
    // so it shows at the end whether the echo stayed the same row for a view.
    const QPersistentModelIndex echo_row = w.model.index(0);
    w.clear();

    // Sent in place: one change naming the send state.
    ASSERT_TRUE(w.model.apply_batch({splice(2, 3, {with_state(echo, kivo::content::SendState::Kind::Sent)})}));
    EXPECT_EQ(w.removed.count(), 0);
    EXPECT_EQ(w.inserted.count(), 0);
    ASSERT_EQ(w.changed.count(), 1);
    const auto roles = w.changed[0][2].value<QList<int>>();
    EXPECT_TRUE(roles.contains(TimelineModel::SendStateRole));
    EXPECT_FALSE(roles.contains(TimelineModel::BodyHtmlRole));
    w.clear();

    // The server places it before "b": removed and inserted by the library, one move here.
    ASSERT_TRUE(
        w.model.apply_batch({splice(2, 3), splice(1, 1, {with_state(echo, kivo::content::SendState::Kind::Sent)})}));
    EXPECT_EQ(w.removed.count(), 0);
    EXPECT_EQ(w.inserted.count(), 0);
    EXPECT_EQ(w.moved.count(), 1);
    // The list a, b, echo loses its last entry and gets it back at position 1, giving a, echo, b,
    // which reads b, echo, a by row.
    EXPECT_EQ(shown_ids(w.model), (std::vector<std::string>{"b", "echo", "a"}));
    ASSERT_TRUE(echo_row.isValid());
    EXPECT_EQ(echo_row.data(TimelineModel::ItemIdRole).toString(), "echo");
}

TEST(TimelineModel, AResetOfKnownIdsIsNoModelReset) {
    Watched w;
    ASSERT_TRUE(w.model.apply_batch({whole({text("a", anna, 1000), text("b", anna, 2000), text("c", boris, 3000)})}));
    w.clear();
    // Against a, b, c the new list z, a, c lacks b and adds z. The two known ids keep their order,
    // so one removal and one insertion suffice.
    ASSERT_TRUE(w.model.apply_batch({whole({text("z", boris, 500), text("a", anna, 1000), text("c", boris, 3000)})}));
    EXPECT_EQ(w.resets.count(), 0);
    EXPECT_EQ(w.removed.count(), 1);
    EXPECT_EQ(w.inserted.count(), 1);
    EXPECT_EQ(shown_ids(w.model), (std::vector<std::string>{"c", "a", "z"}));

    // A newly opened timeline is the one reset.
    w.clear();
    w.model.reset({text("q", anna, 1)});
    EXPECT_EQ(w.resets.count(), 1);
}

TEST(TimelineModel, AMisfitBatchChangesNothing) {
    Watched w;
    ASSERT_TRUE(w.model.apply_batch({whole({text("a", anna, 1000), text("b", anna, 2000)})}));
    w.clear();
    // A batch is taken whole or not at all. In the last case the complete list fits by itself but
    // leaves one row, so the range 0 to 2 fails; the model must find that out before it sends a
    // signal for the first edit.
    const Batch misfits[] = {
        {splice(0, 0, {text("c", anna, 3000)}), splice(2, 4)},  // fits only before the first edit
        {splice(3, 3, {text("c", anna, 3000)})},
        {splice(2, 1)},
        {whole({text("c", anna, 1)}), splice(0, 2)},
    };
    for (const auto& batch : misfits) EXPECT_FALSE(w.model.apply_batch(batch));
    EXPECT_EQ(shown_ids(w.model), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(w.inserted.count() + w.removed.count() + w.changed.count() + w.moved.count() + w.resets.count(), 0);
}

TEST(TimelineModel, SenderRunsAndTheirBorders) {
    Watched w;
    // Oldest first: a day, two of Anna's within five minutes, a hidden row, Anna again, Boris.
    ASSERT_TRUE(w.model.apply_batch({whole({day("d", 0), text("a1", anna, 1'000'000), text("a2", anna, 1'300'000),
                                            hidden("h"), text("a3", anna, 1'300'001), text("b1", boris, 1'400'000)})}));
    // By row this is b1, a3, h, a2, a1, d. a2 comes exactly 300,000 ms after a1 and still joins
    // the run. a3 is 300,001 ms after a1 but joins too, because the gap counts from the message
    // before it, a2, with the hidden row skipped.
    EXPECT_EQ(shown_groups(w.model), (std::vector<bool>{true, false, true, false, true, true}));
    w.clear();

    // A state line between a2 and a3 breaks the run: the row below it is told.
    ASSERT_TRUE(w.model.apply_batch({splice(3, 3, {state_line("s", "Анна", "сменила тему")})}));
    EXPECT_EQ(shown_groups(w.model), (std::vector<bool>{true, true, true, true, false, true, true}));
    // The hidden row also gets a new neighbour, but its flag stays true, so a3 alone is announced.
    ASSERT_EQ(w.changed.count(), 1);
    const auto a3 = w.model.index(w.model.list_row(*w.model.find("a3")));
    EXPECT_EQ(w.changed[0][0].toModelIndex(), a3);
    EXPECT_EQ(w.changed[0][2].value<QList<int>>(), QList<int>{TimelineModel::StartsGroupRole});
    w.clear();

    // Removing it joins the run again.
    ASSERT_TRUE(w.model.apply_batch({splice(3, 4)}));
    // The plain index still points at a3, since the state line was older and left from a higher
    // row; a3 is row 1 before and after.
    EXPECT_EQ(a3.data(TimelineModel::StartsGroupRole).toBool(), false);
    EXPECT_EQ(w.changed.count(), 1);
}

TEST(TimelineModel, ChangesNameOnlyTheRolesThatChanged) {
    Watched w;
    ASSERT_TRUE(w.model.apply_batch({whole({text("a", anna, 1000, "раз")})}));
    w.clear();
    ASSERT_TRUE(w.model.apply_batch({splice(0, 1, {text("a", anna, 1000, "два")})}));
    ASSERT_EQ(w.changed.count(), 1);
    // The third argument of dataChanged is the role list. Naming roles that did not change would
    // make a view evaluate their bindings for nothing.
    const auto roles = w.changed[0][2].value<QList<int>>();
    EXPECT_TRUE(roles.contains(TimelineModel::BodyHtmlRole));
    EXPECT_FALSE(roles.contains(TimelineModel::SenderNameRole));
    EXPECT_TRUE(w.model.data(w.model.index(0), TimelineModel::BodyHtmlRole).toString().contains("два"));
    w.clear();
    // The same version again is no change at all.
    ASSERT_TRUE(w.model.apply_batch({splice(0, 1, {text("a", anna, 1000, "два")})}));
    EXPECT_EQ(w.changed.count(), 0);
}

// Has no event_id, so from_event derives one from the row's id and several files can share a
// batch.
json file_event(const std::string& name) {
    return {{"type", "m.room.message"},
            {"sender", anna},
            {"origin_server_ts", 1000},
            {"content", {{"msgtype", "m.file"}, {"body", name}, {"url", "mxc://example.org/f"}}}};
}

// Without a duration the whole info object is left out, the MIME type too, as in an event that
// says nothing about its clip.
json audio_event(const std::string& uri, std::optional<std::uint64_t> duration_ms) {
    json content = {{"msgtype", "m.audio"}, {"body", "voice.ogg"}, {"url", uri}};
    if (duration_ms) content["info"] = {{"duration", *duration_ms}, {"mimetype", "audio/ogg"}};
    return {{"type", "m.room.message"}, {"sender", anna}, {"origin_server_ts", 1000}, {"content", content}};
}

TEST(TimelineModel, FileBadgeIsTheShortExtension) {
    // Only the part after the last dot counts, in upper case. Four characters are still shown
    // (JPEG), five give FILE, as does a name without a dot. A trailing dot gives an empty badge,
    // and upper-casing can lengthen the text, as ß becomes SS.
    const struct {
        const char* name;
        const char* badge;
    } cases[] = {
        {"report.pdf", "PDF"},  {"REPORT.PDF", "PDF"},  {"backup.tar.gz", "GZ"},
        {"README", "FILE"},     {"photo.jpeg", "JPEG"}, {"notes.abcde", "FILE"},
        {"ends-with-dot.", ""}, {"отчёт.док", "FILE"},  {"x.ß", "SS"},
    };
    Watched w;
    std::vector<TimelineEntry> rows;
    for (const auto& c : cases) rows.push_back(from_event("f" + std::to_string(rows.size()), file_event(c.name)));
    ASSERT_TRUE(w.model.apply_batch({whole(rows)}));
    int n = 0;
    for (const auto& c : cases) {
        // The ids f0, f1 and so on follow the order of the cases, while the rows run the other
        // way, so each case is looked up by id.
        const auto row = w.model.row_of(QString("f%1").arg(n++));
        ASSERT_GE(row, 0) << c.name;
        EXPECT_EQ(w.model.data(w.model.index(row), TimelineModel::FileRole).toMap()["badge"].toString(),
                  QString::fromUtf8(c.badge))
            << c.name;
    }
}

TEST(TimelineModel, AudioCardRules) {
    using kivo::ui::room::audio_card;
    using kivo::ui::room::AudioPlayerState;
    // The player's state counts only for the current clip. Its own length wins over the event's:
    // 65 s beats 4000 ms, and only a length of 0 falls back to the event. Progress is position
    // over length, 5.7 / 65, held at 1 past the end and 0 without a length. A failure replaces the
    // status text even while loading is still set.
    const struct {
        const char* what;
        bool current;
        bool failed;
        AudioPlayerState player;
        std::optional<std::uint64_t> duration_ms;
        const char* status;
        double progress;
        bool playing;
        bool loading;
    } cases[] = {
        {"idle, with a length", false, false, {}, 75000, "1:15", 0, false, false},
        {"idle, no length", false, false, {}, std::nullopt, "Аудио", 0, false, false},
        {"another clip plays", false, false, {true, false, 30, 60}, 4000, "0:04", 0, false, false},
        {"playing", true, false, {true, false, 5.7, 65}, 4000, "0:05 / 1:05", 5.7 / 65, true, false},
        {"player's length unknown", true, false, {true, false, 5.7, 0}, 65000, "0:05 / 1:05", 5.7 / 65, true, false},
        {"no length at all", true, false, {false, false, 5.7, 0}, std::nullopt, "0:05", 0, false, false},
        {"past the end", true, false, {true, false, 70, 65}, std::nullopt, "1:10 / 1:05", 1, true, false},
        {"loading", true, false, {false, true, 0, 4}, 4000, "Загрузка…", 0, false, true},
        {"failed while loading", true, true, {false, true, 0, 0}, 4000, "Формат не поддерживается", 0, false, true},
        {"failed, not current", false, true, {}, 4000, "Формат не поддерживается", 0, false, false},
    };
    for (const auto& c : cases) {
        const auto card = audio_card(c.current, c.failed, c.player, c.duration_ms);
        EXPECT_EQ(card.status, QString::fromUtf8(c.status)) << c.what;
        EXPECT_NEAR(card.progress, c.progress, 1e-9) << c.what;
        EXPECT_EQ(card.playing, c.playing) << c.what;
        EXPECT_EQ(card.loading, c.loading) << c.what;
        EXPECT_EQ(card.current, c.current) << c.what;
    }
    // Minutes are not carried into hours: 3725 s is 62 times 60 plus 5. Fractions are cut, not
    // rounded, and a negative time shows as zero.
    EXPECT_EQ(kivo::ui::room::clip_time(3725), "62:05");
    EXPECT_EQ(kivo::ui::room::clip_time(59.99), "0:59");
    EXPECT_EQ(kivo::ui::room::clip_time(-3), "0:00");
}

// The cards follow the one player: each change of it touches only the rows of the clips it was and
// is playing.
TEST(TimelineModel, AudioCardsFollowThePlayer) {
    using namespace kivo::media::audio;
    // Declared before the model, so it is destroyed after it and the player outlives the model
    // that listens to it.
    timeline_fixtures::StandInPlayback audio;
    AudioPlayback& playback = *audio.playback;
    PlayerStatus& status = audio.status;

    Watched w;
    ASSERT_TRUE(
        w.model.apply_batch({whole({from_event("a", audio_event("mxc://s/a", 65000)),
                                    from_event("b", audio_event("mxc://s/b", std::nullopt)), text("t", anna, 2000)})}));
    const auto card = [&](const char* id) {
        return w.model.data(w.model.index(w.model.row_of(id)), TimelineModel::AudioRole).toMap();
    };
    EXPECT_EQ(card("a")["status"].toString(), "1:05");
    w.model.set_audio_player(&playback);
    w.clear();
    // Takes the signals since the last call and clears them, so each check covers one step. It
    // notes the first row of each signal's range and requires the audio role to be the only one
    // named.
    const auto changed_rows = [&] {
        std::set<int> rows;
        for (const auto& args : w.changed) {
            EXPECT_EQ(args[2].value<QList<int>>(), QList<int>{TimelineModel::AudioRole});
            rows.insert(args[0].toModelIndex().row());
        }
        w.clear();
        return rows;
    };

    playback.on_audio_play_click(AudioClip{65.0, {std::nullopt, {"mxc://s/a", std::nullopt}}, "audio/ogg", "a.ogg"});
    EXPECT_EQ(card("a")["status"].toString(), "Загрузка…");
    EXPECT_EQ(changed_rows(), std::set<int>{w.model.row_of("a")});
    // The player is made only after the download has been answered, which needs the event loop;
    // until then the card shows that it is loading.
    ASSERT_TRUE(kivo::test::wait_until([&] { return playback.has_player(); }));
    status = {true, 65, 5.7, false, false, true};
    ASSERT_TRUE(kivo::test::wait_until([&] { return card("a")["status"].toString() == "0:05 / 1:05"; }));
    EXPECT_NEAR(card("a")["progress"].toDouble(), 5.7 / 65, 1e-9);
    EXPECT_TRUE(card("a")["playing"].toBool());
    EXPECT_EQ(card("b")["status"].toString(), "Аудио");
    EXPECT_EQ(changed_rows(), std::set<int>{w.model.row_of("a")});

    // Another clip: both cards change, the first back to its length.
    playback.on_audio_play_click(AudioClip{std::nullopt, {std::nullopt, {"mxc://s/b", std::nullopt}}, "", "b.ogg"});
    // The row that loses the player needs its own signal, or its card would keep the old position;
    // without the player it falls back to the event's 65000 ms, 1:05.
    EXPECT_EQ(changed_rows(), (std::set<int>{w.model.row_of("a"), w.model.row_of("b")}));
    EXPECT_EQ(card("a")["status"].toString(), "1:05");
    EXPECT_FALSE(card("a")["current"].toBool());
    EXPECT_TRUE(card("b")["loading"].toBool());
    w.model.set_audio_player(nullptr);
}

// A download that fails before the player's task first waits (an answer already in, or a
// stopped run time) still reaches the clip's card: the card was told the clip began first.
TEST(TimelineModel, AClipThatFailsAtOnceShowsItsFailure) {
    using namespace kivo::media::audio;
    timeline_fixtures::StandInPlayback audio(/*runtime_stopped=*/true);
    AudioPlayback& playback = *audio.playback;
    Watched w;
    ASSERT_TRUE(
        w.model.apply_batch({whole({from_event("a", audio_event("mxc://s/a", 65000)), text("t", anna, 2000)})}));
    w.model.set_audio_player(&playback);
    w.clear();

    playback.on_audio_play_click(AudioClip{65.0, {std::nullopt, {"mxc://s/a", std::nullopt}}, "audio/ogg", "a.ogg"});
    // There is no wait before this check: with the run time stopped, the failure has to be
    // recorded before the click call returns.
    ASSERT_TRUE(playback.is_unplayable("mxc://s/a"));
    const int row = w.model.row_of("a");
    EXPECT_EQ(w.model.data(w.model.index(row), TimelineModel::AudioRole).toMap()["status"].toString(),
              "Формат не поддерживается");
    ASSERT_FALSE(w.changed.empty());
    // The last signal is the one that matters. The start of the clip may have sent one earlier,
    // and a view that heard only that would go on showing the loading state.
    EXPECT_EQ(w.changed.back()[0].toModelIndex().row(), row);
    EXPECT_EQ(w.changed.back()[2].value<QList<int>>(), QList<int>{TimelineModel::AudioRole});
    w.model.set_audio_player(nullptr);
}

// Hidden entries still take up a row, so list positions and rows convert into each other by
// counting alone; it is left to the view to draw nothing for that kind.
TEST(TimelineModel, HiddenRowsKeepPositionsAndKinds) {
    Watched w;
    ASSERT_TRUE(w.model.apply_batch({whole({virtual_item("s", mx::VirtualItem::Kind::TimelineStart), hidden("h"),
                                            virtual_item("u", mx::VirtualItem::Kind::ReadMarker),
                                            state_line("st", "Анна", "вошла"), text("m", anna, 1)})}));
    std::vector<std::string> kinds;
    for (int i = 0; i < w.model.rowCount(); ++i) {
        kinds.push_back(w.model.data(w.model.index(i), TimelineModel::KindRole).toString().toStdString());
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"message", "state", "unread", "hidden", "start"}));
    EXPECT_EQ(w.model.data(w.model.index(1), TimelineModel::StateNameRole).toString(), "Анна");
}

}  // namespace
