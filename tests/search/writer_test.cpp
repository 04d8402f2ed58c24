/*
 * Exercises the write path of the index: entries become a batch of documents, the batch is written
 * in one transaction, and full-text segments are merged when there are too many. Most tests go
 * through index_batch; some call build_index_batch or write_batch directly to stop before the
 * merge. The index keeps terms, senders and a message total in memory beside the tables, so tests
 * read both sides under with_state and expect them to agree. Failures are provoked with SQL
 * triggers, after which the same batch must go through once the trigger is gone.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "fixture.h"
#include "search/search.h"
#include "search/writer.h"

namespace kivo::search {
namespace {

using testing::memory_index;

// The event id is the identity of a message: reusing one means an edit or a repeat, while the
// defaults keep time, sender and name equal between the two.
IndexEntry message(std::string event, std::string body, std::int64_t ts = 1000, std::string sender = "@ann:x",
                   std::string name = "Анна") {
    return testing::text_entry(std::move(event), std::move(body), ts, std::move(sender), std::move(name));
}

// The body stays empty, so the text of a document built from this can come only from the caption
// and the file name.
IndexEntry media(EntryContent content, std::optional<std::string> caption, std::string file) {
    IndexEntry e = message("$m", "");
    e.content = content;
    e.caption = std::move(caption);
    e.file_name = std::move(file);
    return e;
}

// Holds what a rewrite of a message could alter, so comparing two snapshots tells whether a batch
// touched the rows.
struct Row {
    std::int64_t ts;
    std::int64_t kinds;
    std::string tokens;
    std::vector<std::uint8_t> digest;
    bool operator==(const Row&) const = default;
};

// Ordering by id makes snapshots comparable position by position. Text and digest are copied out
// because SQLite keeps a column's memory only until the next step.
std::vector<Row> rows(SearchIndex& index) {
    return index.with_state([](IndexState& s) {
        std::vector<Row> out;
        auto stmt = s.conn->prepare("SELECT ts, kinds, tokens, digest FROM message ORDER BY id");
        while (*stmt->step()) {
            auto d = stmt->column_blob(3);
            out.push_back(
                {stmt->column_int(0), stmt->column_int(1), std::string(stmt->column_text(2)), {d.begin(), d.end()}});
        }
        return out;
    });
}

// Reads the first column of the first row, so the query has to return one; an aggregate such as
// count(*) does even on an empty table.
std::int64_t scalar(SearchIndex& index, const std::string& query) {
    return index.with_state([&](IndexState& s) {
        auto stmt = s.conn->prepare(query);
        (void)*stmt->step();
        return stmt->column_int(0);
    });
}

// Looks at the count in memory, which can be ahead of the term table. The word must be given in
// folded form, "пес" and not "пёс", and an unknown word throws.
std::int64_t frequency(SearchIndex& index, const std::string& word) {
    return index.with_state([&](IndexState& s) { return s.terms[s.term_by_word.at(word)].frequency; });
}

TEST(SearchWriter, BuildBatchByContent) {
    struct Case {
        std::string name;
        IndexEntry entry;
        // The kinds value is a bit mask: text 1, image 2, video 4, file 8, audio 16, link 32. A
        // text with a link gives 1 + 32 = 33, while a link in an image caption adds nothing and
        // leaves 2. An empty value means that the entry must produce no document.
        std::optional<std::pair<std::string, std::uint32_t>> document;  // text, kinds
    };
    IndexEntry echo = message("$x", "unsent");
    // An entry without an event id cannot be found again for an edit or redaction, so it is not
    // indexed.
    echo.event_id.reset();
    IndexEntry live = message("$l", "ignored");
    // The entry's own body must not reach the index; a fixed label takes its place.
    live.content = EntryContent::live_location;
    IndexEntry poll = message("$p", "Куда идём?");
    poll.content = EntryContent::poll;
    const std::vector<Case> cases = {
        {"text", message("$t", "просто текст"), std::pair{"просто текст", 1u}},
        {"link in capitals", message("$t", "см. HTTPS://EXAMPLE.ORG"), std::pair{"см. HTTPS://EXAMPLE.ORG", 33u}},
        {"www link", message("$t", "www.kivo.chat"), std::pair{"www.kivo.chat", 33u}},
        {"image with link caption", media(EntryContent::image, "http://x.org", "a.png"),
         std::pair{"http://x.org · a.png", 2u}},
        {"caption equals file", media(EntryContent::video, "a.mp4", "a.mp4"), std::pair{"a.mp4", 4u}},
        {"empty caption", media(EntryContent::file, "", "doc.pdf"), std::pair{"doc.pdf", 8u}},
        {"no caption", media(EntryContent::audio, std::nullopt, "voice.ogg"), std::pair{"voice.ogg", 16u}},
        {"live location", live, std::pair{"Геопозиция в реальном времени", 1u}},
        {"poll", poll, std::pair{"Куда идём?", 1u}},
        {"sticker", media(EntryContent::sticker, std::nullopt, "s.png"), std::nullopt},
        {"unsent echo", echo, std::nullopt},
    };
    for (const auto& c : cases) {
        auto batch = build_index_batch({c.entry}, "!r:x");
        if (!c.document) {
            EXPECT_TRUE(batch.documents.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(batch.documents.size(), 1u) << c.name;
        EXPECT_EQ(batch.documents[0].text, c.document->first) << c.name;
        EXPECT_EQ(batch.documents[0].kinds, c.document->second) << c.name;
        EXPECT_EQ(batch.documents[0].room_id, "!r:x");
    }
    IndexEntry redacted = message("$gone", "");
    redacted.content = EntryContent::redacted;
    IndexEntry utd = message("$utd", "");
    utd.content = EntryContent::undecryptable;
    // Redactions are collected by event id for later removal, while undecryptable entries are only
    // counted. The count is per entry, so the same event given twice makes 2.
    auto batch = build_index_batch({redacted, utd, utd}, "!r:x");
    EXPECT_EQ(batch.redacted, std::vector<std::string>{"$gone"});
    EXPECT_EQ(batch.undecrypted, 2u);
}

TEST(SearchWriter, SummarySpan) {
    auto index = memory_index();
    IndexEntry sticker = media(EntryContent::sticker, std::nullopt, "s.png");
    sticker.event_id = "$sticker";
    sticker.ts = 5;
    // Four entries give three documents, because the sticker is not indexed. It still counts for
    // the time span: at 5 it ties with "$b" and wins by coming first.
    auto summary = index_batch(*index, {message("$a", "x", 7), sticker, message("$b", "y", 5), message("$c", "z", 9)},
                               "!r");
    EXPECT_EQ(summary.oldest_ts, 5);
    EXPECT_EQ(summary.oldest_event_id, "$sticker");  // first of the equal oldest, stickers included
    EXPECT_EQ(summary.newest_ts, 9);
    EXPECT_EQ(summary.documents, 3u);
    EXPECT_FALSE(summary.failure);

    // With no entries there is no span, so the fields stay unset rather than zero.
    auto empty = index_batch(*index, {}, "!r");
    EXPECT_FALSE(empty.oldest_ts || empty.newest_ts || empty.oldest_event_id);
}

TEST(SearchWriter, RewritingUnchangedBatchChangesNothing) {
    auto index = memory_index();
    const std::vector<IndexEntry> batch = {message("$1", "кот кот кот"),
                                           message("$2", "пёс и кот", 2000, "@bob:x", "Боб")};
    index_batch(*index, batch, "!r");
    const auto before_rows = rows(*index);
    const auto before_terms = index->with_state([](IndexState& s) { return s.terms; });
    // The second write meets equal digests and must skip both messages. Counting them again would
    // raise "кот" from 3 + 1 = 4 to 8. The summary still reports 2 documents, as it counts what
    // was built and not what was changed.
    auto summary = index_batch(*index, batch, "!r");
    EXPECT_EQ(summary.documents, 2u);
    EXPECT_EQ(rows(*index), before_rows);
    EXPECT_EQ(index->with_state([](IndexState& s) { return s.terms; }), before_terms);
    EXPECT_EQ(frequency(*index, "кот"), 4);
    EXPECT_EQ(scalar(*index, "SELECT count(*) FROM term"), 3);  // кот, пес (ё folded), и
    // The token column keeps repeats, one token for each occurrence in the text, so three equal
    // words give three equal tokens.
    const std::string tokens = before_rows[0].tokens;
    const std::string t = index->word_token("кот");
    EXPECT_EQ(tokens, t + " " + t + " " + t);
}

TEST(SearchWriter, ChangesAndRedactions) {
    auto index = memory_index();
    index_batch(*index, {message("$1", "старый текст", 1000)}, "!r");
    const auto original = rows(*index);

    // Origin time alone is not part of the digest: the row stays.
    index_batch(*index, {message("$1", "старый текст", 5000)}, "!r");
    // The snapshot includes the time, so the row still holds 1000 and not the 5000 of the second
    // write.
    EXPECT_EQ(rows(*index), original);

    // An edit rewrites tokens and digest; old frequencies stay.
    index_batch(*index, {message("$1", "новый текст", 6000)}, "!r");
    auto edited = rows(*index);
    ASSERT_EQ(edited.size(), 1u);
    EXPECT_NE(edited[0].digest, original[0].digest);
    EXPECT_EQ(edited[0].ts, 6000);
    // "старый" keeps its 1 although no message holds it any more, and "текст" goes to 2 because
    // the edit counts its words anew. Frequencies therefore only grow here and are not exact
    // counts of the current text.
    EXPECT_EQ(frequency(*index, "старый"), 1);
    EXPECT_EQ(frequency(*index, "текст"), 2);
    EXPECT_EQ(index->with_state([](IndexState& s) { return s.message_total; }), 1u);

    // A new display name rewrites the row and the sender.
    index_batch(*index, {message("$1", "новый текст", 6000, "@ann:x", "Аня")}, "!r");
    // Text and time are the same as before, so the changed digest comes from the name alone.
    EXPECT_NE(rows(*index)[0].digest, edited[0].digest);
    EXPECT_EQ(index->with_state([&](IndexState& s) { return s.senders.at(index->index_id("@ann:x")).name; }), "Аня");

    // Text that moves from the message into the name is an edit too.
    index_batch(*index, {message("$1", "новый текс", 6000, "@ann:x", "тАня")}, "!r");
    EXPECT_EQ(rows(*index)[0].tokens, index->word_token("новый") + " " + index->word_token("текс"));

    IndexEntry gone = message("$1", "");
    gone.content = EntryContent::redacted;
    IndexEntry never = message("$never", "");
    never.content = EntryContent::redacted;
    // A redaction for an event that was not stored must not lower the total; only the second one,
    // for "$1", takes it from 1 to 0.
    index_batch(*index, {never}, "!r");
    EXPECT_EQ(index->with_state([](IndexState& s) { return s.message_total; }), 1u);
    index_batch(*index, {gone}, "!r");
    EXPECT_EQ(index->with_state([](IndexState& s) { return s.message_total; }), 0u);
    EXPECT_EQ(scalar(*index, "SELECT count(*) FROM message"), 0);
    // The full-text row has to go together with the message row, or a search could match a message
    // that no longer exists.
    EXPECT_EQ(scalar(*index, "SELECT count(*) FROM message_fts"), 0);
}

// Term rows after each commit: a new word's row carries the occurrences of the batch that brought
// it; a known word's raise is written with a live batch, and after a crawled one waits in memory
// until the next live batch.
TEST(SearchWriter, TermRowsAfterEachCommit) {
    using Counts = std::map<std::string, std::int64_t>;
    auto index = memory_index();
    // The words are looked up through the terms in memory, since the query yields only tokens. The
    // lookup throws for a token that memory lacks, so it also checks that no term exists on disk
    // alone.
    auto on_disk = [&] {
        return index->with_state([](IndexState& s) {
            std::map<std::string, std::string> word_of;
            for (const auto& t : s.terms) word_of[t.token] = t.word;
            Counts out;
            auto stmt = s.conn->prepare("SELECT token, frequency FROM term");
            while (*stmt->step()) out[word_of.at(std::string(stmt->column_text(0)))] = stmt->column_int(1);
            return out;
        });
    };
    auto in_memory = [&] {
        return index->with_state([](IndexState& s) {
            Counts out;
            for (const auto& t : s.terms) out[t.word] = t.frequency;
            return out;
        });
    };
    struct Step {
        std::string name;
        WriteMode mode;
        std::vector<IndexEntry> entries;
        Counts disk;
        Counts memory;
    };
    // The steps run on one index and build on each other. After the crawled batch "кот" is 4 in
    // memory but still 3 on disk, while the new "дом" is written at once with its 2 + 1 = 3. "мир"
    // falls behind in the same way in the fourth step. The last batch holds only "лес", yet being
    // live it also brings "кот" to 4 and "мир" to 2 on disk.
    const Counts first = {{"кот", 3}, {"пес", 1}, {"мир", 1}};
    const Counts crawled = {{"кот", 4}, {"пес", 1}, {"мир", 1}, {"дом", 3}, {"сад", 1}};
    const Counts crawled_disk = {{"кот", 3}, {"пес", 1}, {"мир", 1}, {"дом", 3}, {"сад", 1}};
    const Counts second = {{"кот", 4}, {"пес", 1}, {"мир", 2}, {"дом", 3}, {"сад", 1}, {"лес", 1}};
    const Counts second_disk = {{"кот", 3}, {"пес", 1}, {"мир", 1}, {"дом", 3}, {"сад", 1}, {"лес", 1}};
    const Counts last = {{"кот", 4}, {"пес", 1}, {"мир", 2}, {"дом", 3}, {"сад", 1}, {"лес", 3}};
    const std::vector<Step> steps = {
        {"live, new words", WriteMode::live, {message("$1", "кот кот пёс"), message("$2", "кот мир")}, first, first},
        {"crawled, new and known",
         WriteMode::crawl,
         {message("$3", "кот дом дом"), message("$4", "дом сад")},
         crawled_disk,
         crawled},
        {"crawled, unchanged", WriteMode::crawl, {message("$3", "кот дом дом")}, crawled_disk, crawled},
        {"crawled, one known", WriteMode::crawl, {message("$5", "мир лес")}, second_disk, second},
        {"live writes what waited", WriteMode::live, {message("$6", "лес лес")}, last, last},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Stops at the first failed step, as later expectations depend on what the earlier ones
        // stored.
        ASSERT_FALSE(index_batch(*index, step.entries, "!r", step.mode).failure);
        EXPECT_EQ(on_disk(), step.disk);
        EXPECT_EQ(in_memory(), step.memory);
    }
}

// One batch can hold a message and its edit, or the same message twice.
TEST(SearchWriter, RepeatedEventWithinOneBatch) {
    auto index = memory_index();
    // The second copy equals the first and is skipped; the third is an edit. So "первый" counts
    // once and "вариант" twice, and the last text given is the one that stays.
    index_batch(*index,
                {message("$1", "первый вариант"), message("$1", "первый вариант"), message("$1", "второй вариант"),
                 message("$2", "другое")},
                "!r");
    const auto stored = rows(*index);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].tokens, index->word_token("второй") + " " + index->word_token("вариант"));
    EXPECT_EQ(index->with_state([](IndexState& s) { return s.message_total; }), 2u);
    EXPECT_EQ(frequency(*index, "первый"), 1);
    EXPECT_EQ(frequency(*index, "вариант"), 2);
    // Searching by the keyed token shows that the full-text index has dropped the first wording
    // too, not just the message table.
    EXPECT_EQ(scalar(*index,
                     "SELECT count(*) FROM message_fts WHERE message_fts MATCH '" + index->word_token("первый") + "'"),
              0);
}

// A batch that fails part-way is reported as failed and leaves memory equal to the disk, so
// later batches still write the term and sender rows it had to drop.
TEST(SearchWriter, FailedBatchIsReportedAndRolledBack) {
    struct Case {
        std::string name;
        std::string trigger;
    };
    // Each trigger stops a different write. Time 666 belongs to "$2" alone, the update hits the
    // known word "было", and the insert hits the first new word. They are temporary triggers, so
    // they act only on this connection.
    const std::vector<Case> cases = {
        {"message insert",
         "CREATE TEMP TRIGGER boom BEFORE INSERT ON message WHEN new.ts = 666 BEGIN SELECT RAISE(ABORT, 'boom'); END"},
        {"frequency update", "CREATE TEMP TRIGGER boom BEFORE UPDATE ON term BEGIN SELECT RAISE(ABORT, 'boom'); END"},
        {"new word", "CREATE TEMP TRIGGER boom BEFORE INSERT ON term BEGIN SELECT RAISE(ABORT, 'boom'); END"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = memory_index();
        index_batch(*index, {message("$0", "было", 1)}, "!r");
        const auto terms_before = index->with_state([](IndexState& s) { return s.terms; });
        index->with_state([&](IndexState& s) { ASSERT_TRUE(s.conn->exec(c.trigger)); });

        // The batch mixes a known word, new words and a new sender, so each kind of state in
        // memory has something to undo.
        auto summary = index_batch(
            *index, {message("$1", "было новое", 2, "@new:x", "Новый"), message("$2", "ещё слово", 666)}, "!r");
        ASSERT_TRUE(summary.failure.has_value());
        EXPECT_EQ(summary.documents, 2u);
        index->with_state([&](IndexState& s) {
            EXPECT_EQ(s.terms, terms_before);
            // The word map points into the terms, so an entry left behind after a rollback would
            // lead to a term that is gone or, later, to a different one.
            EXPECT_EQ(s.term_by_word.size(), terms_before.size());
            EXPECT_FALSE(s.senders.contains(index->index_id("@new:x")));
            EXPECT_EQ(s.message_total, 1u);
            ASSERT_TRUE(s.conn->exec("DROP TRIGGER boom"));
        });

        // The very same batch has to work now. Had memory kept the dropped terms or sender, the
        // writer would take them for known and not insert their rows.
        auto retry = index_batch(
            *index, {message("$1", "было новое", 2, "@new:x", "Новый"), message("$2", "ещё слово", 666)}, "!r");
        EXPECT_FALSE(retry.failure);
        EXPECT_EQ(scalar(*index, "SELECT count(*) FROM term"), 4);
        EXPECT_EQ(scalar(*index, "SELECT count(*) FROM sender"), 2);
        // "было" counts 2, one from the first message and one from the retry; "новое", "еще" and
        // "слово" count 1 each, which makes 5. Occurrences from the failed try would push the sum
        // higher.
        EXPECT_EQ(scalar(*index, "SELECT sum(frequency) FROM term"), 5);
        EXPECT_EQ(frequency(*index, "было"), 2);
    }
}

TEST(SearchWriter, NothingToWriteNeedsNoIndex) {
    // A batch without documents or redactions must succeed before the database is touched, with
    // its undecryptable entries still counted. The last check shows that one real message is
    // enough to make the closed index fail.
    auto closed = std::make_shared<SearchIndex>(std::nullopt, testing::test_key(1));  // never opened
    IndexEntry utd = message("$u", "");
    utd.content = EntryContent::undecryptable;
    auto summary = index_batch(*closed, {utd, media(EntryContent::sticker, std::nullopt, "s.png")}, "!r");
    EXPECT_FALSE(summary.failure);
    EXPECT_EQ(summary.undecrypted, 1u);
    EXPECT_TRUE(index_batch(*closed, {message("$1", "x")}, "!r").failure.has_value());
}

// Live batches of several rooms, crawler pages and searches share one index from many threads.
TEST(SearchWriter, ConcurrentWritersAndReaders) {
    auto index = memory_index();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int b = 0; b < 20; ++b) {
                std::vector<IndexEntry> batch;
                for (int i = 0; i < 10; ++i) {
                    // Thread t uses ids from t * 1000 to t * 1000 + 199, so no two threads write
                    // the same message and the final total is 4 * 20 * 10 = 800. The n % 7 suffix
                    // makes all writers share seven words and compete for the same terms.
                    const int n = (t * 1000) + b * 10 + i;
                    batch.push_back(message("$" + std::to_string(n), "общее слово" + std::to_string(n % 7), n,
                                            "@u" + std::to_string(t) + ":x", "U"));
                }
                EXPECT_FALSE(index_batch(*index, batch, "!room" + std::to_string(t)).failure);
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            SearchRequest r;
            r.query = parse_search_query("общее");
            // Results are ignored because the number of hits depends on how far the writers have
            // got; exact totals are checked only after all threads have joined.
            for (int i = 0; i < 50; ++i) (void)search(*index, r);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(index->with_state([](IndexState& s) { return s.message_total; }), 800u);
    EXPECT_EQ(scalar(*index, "SELECT count(*) FROM message"), 800);
    EXPECT_EQ(frequency(*index, "общее"), 800);
    SearchRequest r;
    r.query = parse_search_query("общее");
    EXPECT_EQ(search(*index, r).total, 800u);
}

// Reading the shape can fail or find nothing. Either is recorded as a test failure, and an empty
// shape is returned instead of dereferencing a missing value.
FtsShape shape(SearchIndex& index) {
    return index.with_state([](IndexState& s) {
        auto read = fts_shape(*s.conn);
        EXPECT_TRUE(read && *read);
        return read && *read ? **read : FtsShape{};
    });
}

// Each batch adds a full-text segment; the writer keeps their number and the number of levels
// bounded, and merging segments changes no hit, snippet, total or order.
TEST(SearchWriter, MergingSegmentsKeepsEveryHit) {
    auto index = memory_index();
    const std::vector<std::string> vocabulary = {"кот", "котик", "пёс", "мир", "труд", "sun", "sunny", "rain"};
    // A fixed seed with one generator shared by all batches: bodies vary from batch to batch, and
    // a run can be repeated.
    std::mt19937 rng(9);
    auto batch = [&](int b) {
        std::vector<IndexEntry> entries;
        for (int i = 0; i < 6; ++i) {
            std::string body;
            for (int w = 0; w < 4; ++w) body += vocabulary[rng() % vocabulary.size()] + " ";
            // Batch b owns ids b * 6 to b * 6 + 5, so no batch edits another's messages. Times
            // come from only 500 values, so many messages tie and their relative order is tested
            // too.
            entries.push_back(message("$" + std::to_string(b * 6 + i), body,
                                      1000 + static_cast<std::int64_t>(rng() % 500), rng() % 2 ? "@ann:x" : "@bob:x",
                                      rng() % 2 ? "Анна" : "Боб"));
        }
        return entries;
    };
    // Through the writer's entry point: merged as they come, and the levels stay few (each level
    // added for good would make the index unreadable after 2000).
    for (int b = 0; b < 300; ++b) {
        ASSERT_FALSE(index_batch(*index, batch(b), b % 2 ? "!a:x" : "!b:x").failure);
        ASSERT_LE(shape(*index).segments, kMostSegments) << "after batch " << b;
    }
    EXPECT_LE(shape(*index).levels, 12u);
    // The transaction alone does not merge.
    for (int b = 300; b < 1000 && shape(*index).segments <= kMostSegments; ++b) {
        const auto built = build_index_batch(batch(b), "!a:x");
        index->with_state([&](IndexState& s) { ASSERT_TRUE(write_batch(*index, s, built, WriteMode::crawl)); });
    }
    ASSERT_GT(shape(*index).segments, kMostSegments);

    // Covers the ways a query reads the full-text index: word, prefix, phrase, exclusion, sender
    // with prefix, date with word, and two words. Each runs in both sort orders.
    const std::vector<std::string> queries = {
        "кот", "ко*", "\"кот мир\"", "кот -пёс", "from:боб sun*", "after:1970-01-01 мир", "rain труд"};
    auto pages = [&] {
        std::vector<std::tuple<std::vector<std::string>, std::vector<std::vector<SnippetPart>>, std::uint64_t>> out;
        for (const auto& q : queries)
            for (bool by_relevance : {false, true}) {
                SearchRequest request;
                request.query = parse_search_query(q);
                request.limit = 3000;
                request.by_relevance = by_relevance;
                auto page = search(*index, request);
                std::vector<std::string> events;
                std::vector<std::vector<SnippetPart>> snippets;
                for (const auto& h : page.hits) {
                    events.push_back(h.stored_message.event_id);
                    snippets.push_back(h.snippet);
                }
                // Two empty results would compare equal whatever the merge did, so every query
                // must find something.
                EXPECT_FALSE(events.empty()) << q;
                out.emplace_back(std::move(events), std::move(snippets), page.total);
            }
        return out;
    };
    const auto unmerged = pages();
    // Small steps, while they still merge.
    for (int step = 0; step < 200 && shape(*index).segments > kMostSegments; ++step)
        index->with_state([](IndexState& s) { ASSERT_TRUE(merge_step(*s.conn, kMostSegments, 2)); });
    EXPECT_LE(shape(*index).segments, kMostSegments);
    EXPECT_EQ(pages(), unmerged);
    // And all of them in one.
    index->with_state([](IndexState& s) {
        // These are FTS5 commands written as inserts into the table's own name: "optimize" merges
        // everything into one segment, and "integrity-check" returns an error if the index is
        // inconsistent.
        EXPECT_TRUE(s.conn->exec("INSERT INTO message_fts(message_fts) VALUES ('optimize')"));
        EXPECT_TRUE(s.conn->exec("INSERT INTO message_fts(message_fts) VALUES ('integrity-check')"));
    });
    EXPECT_EQ(shape(*index).segments, 1u);
    EXPECT_EQ(pages(), unmerged);
}
// The merge runs inside the batch's transaction: a merge that fails is logged and undone alone,
// the batch is kept, and the next batch merges again.
TEST(SearchWriter, FailedMergeKeepsTheBatch) {
    auto index = memory_index();
    testing::LogCapture log;
    index->with_state([](IndexState& s) {
        // FTS5 keeps its segments in message_fts_data, and a merge deletes the ones it has
        // replaced. Blocking deletes there breaks the merge, while the inserts of a plain batch
        // still pass.
        ASSERT_TRUE(s.conn->exec(
            "CREATE TEMP TRIGGER boom BEFORE DELETE ON message_fts_data BEGIN SELECT RAISE(ABORT, 'boom'); END"));
    });
    int written = 0;
    // Every batch must report success although merging fails, so segments grow past the limit.
    // Each adds one message under a new id, which is why the row count below equals the number of
    // batches.
    for (; written < 200 && shape(*index).segments <= kMostSegments; ++written)
        ASSERT_FALSE(index_batch(*index, {message("$" + std::to_string(written), "слово номер")}, "!r").failure);
    ASSERT_GT(shape(*index).segments, kMostSegments);
    EXPECT_NE(log.all().find("слияние индекса не удалось"), std::string::npos);
    EXPECT_EQ(scalar(*index, "SELECT count(*) FROM message"), written);
    SearchRequest r;
    r.query = parse_search_query("слово");
    r.limit = 1000;
    EXPECT_EQ(search(*index, r).total, static_cast<std::uint64_t>(written));

    index->with_state([](IndexState& s) { ASSERT_TRUE(s.conn->exec("DROP TRIGGER boom")); });
    // No special recovery is needed: ordinary batches resume the merge, and 20 of them must be
    // enough to get back under the limit.
    for (int b = 0; b < 20 && shape(*index).segments > kMostSegments; ++b)
        ASSERT_FALSE(index_batch(*index, {message("$more" + std::to_string(b), "слово")}, "!r").failure);
    EXPECT_LE(shape(*index).segments, kMostSegments);
    EXPECT_EQ(search(*index, r).total, scalar(*index, "SELECT count(*) FROM message"));
    index->with_state([](IndexState& s) {
        EXPECT_TRUE(s.conn->exec("INSERT INTO message_fts(message_fts) VALUES ('integrity-check')"));
    });
}

// A batch whose commit fails after its merge took place leaves neither: the merged segments are
// rolled back with the rows, and memory stays equal to the disk.
TEST(SearchWriter, FailedCommitTakesTheMergeBack) {
    auto index = memory_index();
    // Going around index_batch leaves more segments than allowed, so the next batch through it is
    // sure to have a merge to do.
    for (int b = 0; shape(*index).segments <= kMostSegments; ++b) {
        ASSERT_LT(b, 200);
        const auto built = build_index_batch({message("$" + std::to_string(b), "слово номер")}, "!r");
        index->with_state([&](IndexState& s) { ASSERT_TRUE(write_batch(*index, s, built, WriteMode::crawl)); });
    }
    const auto segments = shape(*index).segments;
    const auto count = scalar(*index, "SELECT count(*) FROM message");
    const auto terms = index->with_state([](IndexState& s) { return s.terms; });
    // A deferred foreign key that no row satisfies fails the commit itself.
    index->with_state([](IndexState& s) {
        ASSERT_TRUE(s.conn->exec(
            "PRAGMA foreign_keys=ON;"
            "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
            "CREATE TABLE child(parent INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
            "CREATE TEMP TRIGGER orphan AFTER INSERT ON message BEGIN INSERT INTO child VALUES (1); END;"));
    });
    EXPECT_TRUE(index_batch(*index, {message("$new", "новое слово")}, "!r").failure.has_value());
    // An equal count means that both the merge and the segment added by the batch were undone.
    EXPECT_EQ(shape(*index).segments, segments);
    EXPECT_EQ(scalar(*index, "SELECT count(*) FROM message"), count);
    EXPECT_EQ(index->with_state([](IndexState& s) { return s.terms; }), terms);

    index->with_state([](IndexState& s) { ASSERT_TRUE(s.conn->exec("DROP TRIGGER orphan")); });
    // "$new" was not kept from the failed try, so this write adds exactly one row. The drop in
    // segments proves that a merge really was due, and so that the check after the failed commit
    // was not empty.
    EXPECT_FALSE(index_batch(*index, {message("$new", "новое слово")}, "!r").failure);
    EXPECT_LT(shape(*index).segments, segments);
    EXPECT_EQ(scalar(*index, "SELECT count(*) FROM message"), count + 1);
}
}  // namespace
}  // namespace kivo::search
