#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <tuple>

#include "core/utf8.h"
#include "fixture.h"
#include "search/search.h"
#include "search/text.h"
#include "search/writer.h"

namespace kivo::search {
namespace {

using testing::memory_index;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kNow = 1'750'000'000'000;

IndexEntry msg(std::string event, std::string body, std::int64_t ts, std::string sender = "@ann:x",
               std::string name = "Анна") {
    return testing::text_entry(std::move(event), std::move(body), ts, std::move(sender), std::move(name));
}

IndexState state_with(std::vector<std::pair<std::string, std::int64_t>> words) {
    IndexState s;
    for (auto& [word, freq] : words) {
        s.term_by_word[word] = s.terms.size();
        s.terms.push_back({word, "t" + std::to_string(s.terms.size()), freq});
    }
    return s;
}

std::vector<std::string> words_of(const std::vector<TermEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.word);
    return out;
}

// What two plans must agree on: each hit's event, time and snippet, in order.
std::vector<std::tuple<std::string, std::int64_t, std::vector<SnippetPart>>> rows(const SearchPage& page) {
    std::vector<std::tuple<std::string, std::int64_t, std::vector<SnippetPart>>> out;
    for (const auto& h : page.hits) out.emplace_back(h.stored_message.event_id, h.ts, h.snippet);
    return out;
}

TEST(SearchCandidates, Expansion) {
    const IndexState s = state_with({{"работа", 5},
                                     {"работали", 9},
                                     {"работник", 50},
                                     {"а", 1},
                                     {"ab", 1},
                                     {"okay", 3},
                                     {"oktoberfest", 4},
                                     {"broken", 2},
                                     {"oks", 2}});
    struct Case {
        QueryWord word;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"работа", "работа", false}, {"работа", "работали"}},        // exact first, then same stem
        {{"а", "а", false}, {"а"}},                                   // one letter: exact only
        {{"раб", "раб*", true}, {"работник", "работали", "работа"}},  // prefix, most frequent first
        {{"работа", "работа*", true}, {"работали", "работа"}},        // "*" skips stem variants
        {{"ab", "ab", false}, {"ab"}},
        {{"ok", "ok", false}, {"oktoberfest", "okay", "oks"}},  // no exact or variant: words beginning with it
        {{"ro", "ro", false}, {}},                              // two letters: never substrings
        {{"roke", "roke", false}, {"broken"}},                  // substring fallback
        {{"zzz", "zzz", false}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(words_of(term_candidates(s, c.word)), c.expected) << c.word.raw;
}

TEST(SearchCandidates, VariantGroupIsCapped) {
    static const char* kSuffixes[] = {
        "ающимися", "ующимися", "ющимися", "ившись", "ывшись", "ившая", "ывшая", "иями", "ются", "утся", "ятся", "ется",
        "ится",     "лась",     "лись",    "лось",   "ться",   "ями",   "ами",   "иях",  "иям",  "ием",  "ией",  "ого",
        "его",      "ему",      "ому",     "ыми",    "ими",    "ает",   "яет",   "ует",  "ают",  "яют",  "уют",  "ать",
        "ять",      "ить",      "еть",     "уть",    "ала",    "али",   "ало",   "яла",  "яли",  "яло",  "ила",  "или",
        "ило",      "ешь",      "ете",     "ишь",    "ите",    "тся",   "ая",    "яя",   "ое",   "ее",   "ие",   "ые",
        "ой",       "ей",       "ий",      "ый",     "ую",     "юю",    "ах",    "ях",   "ам",   "ям",   "ом",   "ем",
        "ов",       "ев",       "ью",      "ия",     "ии",     "ию",    "ть",    "ла",   "ло",   "ли",   "ют",   "ут",
        "ят",       "ат",       "ет",      "ит",     "ал",     "ял",    "ил",    "а",    "я",    "о",    "е",    "и",
        "ы",        "у",        "ю",       "ь",      "й"};
    std::vector<std::pair<std::string, std::int64_t>> words;
    std::int64_t f = 0;
    for (const char* suffix : kSuffixes) {
        const std::string w = std::string("кот") + suffix;
        if (stem_word(w) == "кот") words.emplace_back(w, ++f);
    }
    ASSERT_GT(words.size(), 96u);
    words.emplace_back("кот", 0);
    const IndexState s = state_with(words);
    const auto group = word_variants(s, "кот");
    ASSERT_EQ(group.size(), 97u);
    EXPECT_EQ(group[0].word, "кот");
    EXPECT_EQ(group[1].frequency, f);  // most frequent variant next
    EXPECT_GT(fts_or_group(group).size(), 97u * 4);
}

TEST(SearchCandidates, LayoutAndTypoFallback) {
    const IndexState s = state_with({{"привет", 1}, {"hello", 1}, {"доброе", 1}, {"кошка", 1}, {"hellos", 1}});
    struct Case {
        QueryWord word;
        std::optional<std::string> shown;
    };
    const std::vector<Case> cases = {
        {{"ghbdtn", "ghbdtn", false}, "привет"},
        {{"руддщ", "руддщ", false}, "hello"},
        {{"", "lj,hjt", false}, "доброе"},
        {{"hallo", "hallo", false}, "hello"},  // distance 1, same first letter
        {{"jello", "jello", false}, std::nullopt},
        {{"rjirf", "rjirf", false}, "кошка"},
        {{"кшка", "кшка", false}, "кошка"},
        {{"hel", "hel", false}, std::nullopt},  // three letters: no typo variants
    };
    for (const auto& c : cases) {
        auto got = layout_fallback(s, c.word);
        EXPECT_EQ(got ? std::optional(got->second) : std::nullopt, c.shown) << c.word.raw;
    }
}

TEST(SearchSnippet, Excerpts) {
    const std::set<std::string> hl = {"цель"};
    // 100 characters, the match, then filler up to 500.
    std::string before;
    for (int i = 0; i < 10; ++i) before += "ааааааааа ";  // 10 chars each
    std::string text = before + "цель " + std::string(395, 'x');
    auto parts = build_snippet(text, hl);
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[0].text, "…");
    // Character 60 starts a word; the excerpt starts after the first space from there on.
    EXPECT_EQ(parts[1].text, "ааааааааа ааааааааа ааааааааа ");
    EXPECT_EQ(parts[2], (SnippetPart{"цель", true}));
    EXPECT_EQ(utf8::char_count(parts[1].text) + 4 + utf8::char_count(parts[3].text), 220u);
    EXPECT_EQ(parts[4].text, "…");

    // No space between character 60 and the match: the excerpt starts at character 60 itself.
    std::string solid = std::string(100, 'y') + "-цель";
    parts = build_snippet(solid, hl);
    EXPECT_EQ(parts[0].text, "…");
    EXPECT_EQ(parts[1].text, std::string(39, 'y') + "-");

    parts = build_snippet(std::string(59, 'z') + " цель конец", hl);
    EXPECT_EQ(parts[0].text, std::string(59, 'z') + " ");
    EXPECT_TRUE(parts[1].highlight);

    parts = build_snippet("первая\r\nвторая\nцель\n", hl);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].text, "первая вторая ");
    EXPECT_EQ(parts[1], (SnippetPart{"цель", true}));

    parts = build_snippet("Цель и ЦЕЛЬ", hl);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_TRUE(parts[0].highlight && parts[2].highlight);
    EXPECT_EQ(parts[2].text, "ЦЕЛЬ");
}

class SearchRun : public ::testing::Test {
protected:
    void SetUp() override { index = memory_index(); }

    void add(std::vector<IndexEntry> entries, const std::string& room = "!r:x") {
        auto summary = index_batch(*index, entries, room);
        ASSERT_FALSE(summary.failure);
    }
    SearchPage find(const std::string& text, SearchRequest request = {}, const QueryTuning& tuning = {}) {
        request.query = parse_search_query(text);
        return index->with_state([&](IndexState& s) {
            auto page = run_query(*index, s, request, kNow, tuning);
            EXPECT_TRUE(page) << page.error().display();
            return page ? std::move(*page) : SearchPage{};
        });
    }
    static std::vector<std::string> events(const SearchPage& page) {
        std::vector<std::string> out;
        for (const auto& h : page.hits) out.push_back(h.stored_message.event_id);
        return out;
    }

    std::shared_ptr<SearchIndex> index;
};

TEST_F(SearchRun, QueryForms) {
    add({msg("$1", "мир труд май", kNow - 5 * kDay), msg("$2", "труд мир", kNow - 4 * kDay, "@bob:x", "Боб Служба"),
         msg("$3", "работали много", kNow - 3 * kDay), msg("$4", "кот и пёс", kNow - 2 * kDay, "@bob:x", "Боб Служба"),
         msg("$5", "кот один", kNow - 1 * kDay), msg("$6", "привет всем", kNow)});
    add({msg("$7", "кот в другой комнате", kNow)}, "!other:x");
    struct Case {
        std::string query;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"мир", {"$2", "$1"}},
        {"\"мир труд\"", {"$1"}},  // adjacent and in order only
        {"\"мир неведомо\"", {}},  // an unindexed phrase word matches nothing
        {"работа", {"$3"}},        // same-stem variant
        {"кот -пес", {"$7", "$5"}},
        {"кот -\"пес один\"", {"$7"}},  // a minus phrase excludes any of its words
        {"кот -пес -один", {"$7"}},
        {"from:служба -пес", {"$2"}},  // an exclusion without words to match
        {"from:служба", {"$4", "$2"}},
        {"from:@bob", {"$4", "$2"}},
        {"from:!!!", {"$7", "$6", "$5", "$4", "$3", "$2", "$1"}},  // folds to empty: every sender
        {"from:никто", {}},
        {"кот from:анна", {"$7", "$5"}},
        {"after:" + std::string("2025-06-14") + " кот", {"$7", "$5"}},
        {"неведомо", {}},
        {"ghbdtn", {"$6"}},
    };
    for (const auto& c : cases) EXPECT_EQ(events(find(c.query)), c.events) << c.query;

    SearchRequest in_room;
    in_room.room_ids = std::vector<std::string>{"!r:x"};
    EXPECT_EQ(events(find("кот", in_room)), (std::vector<std::string>{"$5", "$4"}));
    in_room.room_ids = std::vector<std::string>{};
    EXPECT_TRUE(find("кот", in_room).hits.empty());

    auto corrected = find("ghbdtn");
    EXPECT_EQ(corrected.correction, "привет");
    in_room.room_ids = std::vector<std::string>{"!other:x"};
    EXPECT_FALSE(find("ghbdtn", in_room).correction);  // no hits, no correction
    EXPECT_FALSE(find("привет").correction);
}

TEST_F(SearchRun, DatesAndKindsWithoutWords) {
    IndexEntry image = msg("$img", "", kNow - kDay);
    image.content = EntryContent::image;
    image.caption = "😀🎉";
    image.file_name = "😀.png";
    add({msg("$old", "старое", kNow - 100 * kDay), image, msg("$new", "новое https://x.org", kNow)});
    SearchRequest relevance;
    relevance.by_relevance = true;
    EXPECT_EQ(events(find("after:2020-01-01", relevance)), (std::vector<std::string>{"$new", "$img", "$old"}));
    SearchRequest media;
    media.kinds = kind::image | kind::video;
    EXPECT_EQ(events(find("", media)), std::vector<std::string>{"$img"});
    SearchRequest links;
    links.kinds = kind::link;
    EXPECT_EQ(events(find("", links)), std::vector<std::string>{"$new"});
    EXPECT_TRUE(find("").hits.empty());  // no condition at all
}

TEST_F(SearchRun, RelevanceOrder) {
    add({msg("$dense", "кот кот кот", kNow - 2 * kDay),
         msg("$sparse", "кот среди многих других разных слов тут", kNow - kDay),
         msg("$ancient", "кот кот кот", kNow - 3650 * kDay)});
    EXPECT_EQ(events(find("кот")), (std::vector<std::string>{"$sparse", "$dense", "$ancient"}));
    SearchRequest relevance;
    relevance.by_relevance = true;
    EXPECT_EQ(events(find("кот", relevance)), (std::vector<std::string>{"$dense", "$sparse", "$ancient"}));
}

// A sender whose clock runs ahead gets no bonus for it: its message ranks as one sent now, on
// both relevance plans.
TEST_F(SearchRun, FutureTimeDoesNotLeadRelevance) {
    add({msg("$dense", "кот кот кот кот", kNow - kDay),
         msg("$future", "кот среди многих других разных слов тут", kNow + 365 * kDay),
         msg("$far", "кот и ещё много разных других слов тут", kNow + 40 * 365 * kDay)});
    SearchRequest relevance;
    relevance.by_relevance = true;
    for (bool bounded : {true, false}) {
        const auto page = find("кот", relevance, QueryTuning{.bounded_relevance = bounded});
        ASSERT_EQ(page.hits.size(), 3u);
        EXPECT_EQ(page.hits.front().stored_message.event_id, "$dense") << bounded;
    }
    EXPECT_TRUE(find("кот -from:боб").hits.empty());  // refused, never the sender filter
}

TEST_F(SearchRun, PagingTotalsAndBrokenRows) {
    std::vector<IndexEntry> many;
    for (int i = 0; i < 1100; ++i) many.push_back(msg("$" + std::to_string(i), "общий", kNow - i));
    add(many);
    SearchRequest first;
    auto page = find("общий", first);
    EXPECT_EQ(page.total, 1000u);
    EXPECT_TRUE(page.total_capped);
    EXPECT_EQ(page.hits.size(), 40u);
    EXPECT_EQ(page.next_offset, 40u);
    EXPECT_EQ(page.hits[0].stored_message.event_id, "$0");

    // Three rows of the next page no longer decrypt: skipped, yet counted for paging.
    index->with_state([](IndexState& s) {
        ASSERT_TRUE(
            s.conn->exec("UPDATE message SET payload = x'00112233445566778899aabbccddeeff00112233445566778899aabbccdd' "
                         "WHERE id IN (42, 45, 50)"));
    });
    SearchRequest second;
    second.offset = 40;
    page = find("общий", second);
    EXPECT_EQ(page.total, 0u);
    EXPECT_FALSE(page.total_capped);
    EXPECT_EQ(page.hits.size(), 37u);
    EXPECT_EQ(page.next_offset, 80u);

    SearchRequest last;
    last.offset = 1080;
    page = find("общий", last);
    EXPECT_EQ(page.hits.size(), 20u);
    EXPECT_FALSE(page.next_offset);
}

// Newest-first pages come from sorting the matches or from walking the time index, depending on
// how many rows match; both must give the same pages and totals, ties in time included.
TEST_F(SearchRun, TimeWalkGivesTheSamePages) {
    const std::vector<std::string> vocabulary = {"кот",   "котик", "пёс", "мир",   "труд", "май",  "дом",
                                                 "домой", "лес",   "sun", "sunny", "rain", "work", "worker"};
    const std::vector<std::string> rooms = {"!a:x", "!b:x", "!c:x"};
    std::mt19937 rng(11);
    for (int batch = 0; batch < 30; ++batch) {
        std::vector<IndexEntry> entries;
        for (int i = 0; i < 40; ++i) {
            const int n = batch * 40 + i;
            std::string body;
            for (int w = 0, words = 1 + static_cast<int>(rng() % 6); w < words; ++w)
                body += vocabulary[rng() % vocabulary.size()] + " ";
            const bool bob = rng() % 3 == 0;
            // Few distinct times, so many rows tie and only the id orders them; crawled
            // batches arrive out of time order.
            IndexEntry e = msg("$" + std::to_string(n), body, kNow - static_cast<std::int64_t>(rng() % 200) * kDay,
                               bob ? "@bob:x" : "@ann:x", bob ? "Боб" : "Анна");
            if (rng() % 7 == 0) e.body += " https://x.org";
            entries.push_back(std::move(e));
        }
        add(entries, rooms[static_cast<std::size_t>(batch) % rooms.size()]);
    }
    struct Case {
        std::string query;
        std::optional<std::vector<std::string>> rooms;
        std::uint32_t kinds = 0;
    };
    const std::vector<Case> cases = {
        {"кот", std::nullopt},
        {"ко*", std::nullopt},
        {"дом мир", std::nullopt},
        {"\"мир труд\"", std::nullopt},
        {"кот -пёс", std::nullopt},
        {"su* from:боб", std::nullopt},
        {"work after:2025-03-01 before:2025-05-01", std::nullopt},
        {"кот", std::vector<std::string>{"!b:x"}},
        {"лес", std::vector<std::string>{"!a:x", "!c:x"}},
        {"rain", std::nullopt, kind::link},
        {"кот", std::vector<std::string>{"!a:x"}, kind::link},
    };
    const QueryTuning sort_all{.time_walk_above = 1'000'000'000};
    // The walk in chunks: as chosen (here ids do not follow time, so it mostly falls back), with
    // small chunks that it takes whatever ranges their ids make, and never. Scattered chunks
    // decided from their rows' tokens: every one, and only the first rows' worth.
    constexpr auto kEvery = std::numeric_limits<std::uint64_t>::max();
    const std::vector<std::pair<std::string, QueryTuning>> walks = {
        {"walk", QueryTuning{.time_walk_above = 0}},
        {"chunks",
         QueryTuning{.time_walk_above = 0, .walk_chunk_rows = 7, .walk_chunk_ranges = 1'000'000, .walk_token_rows = 0}},
        {"collect", QueryTuning{.time_walk_above = 0, .walk_chunk_ranges = 0}},
        {"tokens", QueryTuning{.time_walk_above = 0,
                               .walk_chunk_rows = 7,
                               .walk_token_rows = kEvery,
                               .walk_token_most = kEvery,
                               .walk_token_ratio = 0}},
        {"tokens, then chunks", QueryTuning{.time_walk_above = 0,
                                            .walk_chunk_rows = 7,
                                            .walk_token_rows = kEvery,
                                            .walk_token_most = 10,
                                            .walk_token_ratio = 0}},
    };
    // Relevance pages are not walked, but their count over a time range or one room is.
    for (const auto& c : cases) {
        for (bool by_relevance : {false, true}) {
            for (std::uint64_t offset : {0u, 40u, 200u}) {
                SearchRequest request;
                request.room_ids = c.rooms;
                request.kinds = c.kinds;
                request.offset = offset;
                request.by_relevance = by_relevance;
                const auto sorted = find(c.query, request, sort_all);
                for (const auto& [name, tuning] : walks) {
                    const auto walked = find(c.query, request, tuning);
                    const auto trace = name + " " + c.query + " offset " + std::to_string(offset) +
                                       (by_relevance ? " rel" : "");
                    EXPECT_EQ(rows(walked), rows(sorted)) << trace;
                    EXPECT_EQ(walked.next_offset, sorted.next_offset) << trace;
                    EXPECT_EQ(walked.total, sorted.total) << trace;
                    EXPECT_EQ(walked.total_capped, sorted.total_capped) << trace;
                }
                if (offset == 0) {
                    EXPECT_FALSE(sorted.hits.empty()) << c.query;
                }
            }
        }
    }
}

// Messages written in time order (as live ones are) keep each chunk's ids in one range, so the
// chunked walk is what answers; more than 1000 matches make the capped total come from it too.
TEST_F(SearchRun, ChunkedWalkOverIdsInTimeOrder) {
    const std::vector<std::string> vocabulary = {"кот", "пёс", "мир", "труд", "sun", "rain"};
    std::mt19937 rng(3);
    for (int batch = 0; batch < 30; ++batch) {
        std::vector<IndexEntry> entries;
        for (int i = 0; i < 50; ++i) {
            const int n = batch * 50 + i;
            std::string body = "день " + vocabulary[rng() % vocabulary.size()] + " " +
                               vocabulary[rng() % vocabulary.size()];
            // Every other pair of messages shares its time, so ties are ordered by id.
            entries.push_back(msg("$" + std::to_string(n), body, kNow - 3000 * kDay + (n / 2) * kDay));
        }
        add(entries, batch % 2 ? "!a:x" : "!b:x");
    }
    const QueryTuning sort_all{.time_walk_above = 1'000'000'000};
    const QueryTuning chunks{.time_walk_above = 0, .walk_chunk_rows = 16, .walk_chunk_ranges = 1, .walk_token_rows = 0};
    struct Case {
        std::string query;
        std::optional<std::vector<std::string>> rooms;
    };
    for (const Case& c :
         {Case{"кот", std::nullopt}, Case{"кот -пёс", std::nullopt}, Case{"su* after:2018-01-01", std::nullopt},
          Case{"мир труд", std::nullopt}, Case{"кот", std::vector<std::string>{"!a:x"}},
          Case{"\"кот мир\"", std::nullopt}, Case{"rain before:2030-01-01", std::nullopt}}) {
        for (std::uint64_t offset : {0u, 40u, 520u}) {
            SearchRequest request;
            request.room_ids = c.rooms;
            request.offset = offset;
            const auto sorted = find(c.query, request, sort_all);
            const auto walked = find(c.query, request, chunks);
            EXPECT_EQ(rows(walked), rows(sorted)) << c.query << " offset " << offset;
            EXPECT_EQ(walked.next_offset, sorted.next_offset) << c.query;
            EXPECT_EQ(walked.total, sorted.total) << c.query;
            EXPECT_EQ(walked.total_capped, sorted.total_capped) << c.query;
            if (offset == 0) {
                EXPECT_FALSE(sorted.hits.empty()) << c.query;
            }
        }
    }
    // More than 1000 matches within a date range: the walk's count is the capped total.
    const auto page = find("день before:2030-01-01", {}, chunks);
    EXPECT_TRUE(page.total_capped);
    EXPECT_EQ(page.total, 1000u);
}

// A history as the crawler writes it: three rooms, each first the page its timeline holds, then
// back-fill rounds of pages going back in time (each page oldest first, rooms taking turns), with
// live messages arriving between the pages. Ids then follow time only within a page.
class CrawledRun : public SearchRun {
protected:
    void SetUp() override {
        SearchRun::SetUp();
        const std::vector<std::string> vocabulary = {"кот", "котик", "пёс", "мир", "труд", "sun", "rain", "дом"};
        const std::vector<std::string> rooms = {"!a:x", "!b:x", "!c:x"};
        std::mt19937 rng(17);
        constexpr int kPerRoom = 400, kLive = 60;
        // Message n of the whole history in time order; pairs share a time, so ties go by id.
        auto message = [&](int n) {
            std::string body;
            for (int w = 0, words = 1 + static_cast<int>(rng() % 4); w < words; ++w)
                body += vocabulary[rng() % vocabulary.size()] + " ";
            return msg("$" + std::to_string(n), body, kNow - 5000 * kDay + static_cast<std::int64_t>(n / 2) * kDay);
        };
        std::vector<std::vector<IndexEntry>> history(rooms.size());  // per room, oldest first
        for (int n = 0; n < kPerRoom * 3; ++n) history[static_cast<std::size_t>(n) % 3].push_back(message(n));
        std::vector<IndexEntry> live;
        for (int n = kPerRoom * 3; n < kPerRoom * 3 + kLive; ++n) live.push_back(message(n));
        std::size_t live_at = 0;
        int pages = 0;
        auto page = [&](std::size_t room, std::size_t count) {
            auto& h = history[room];
            const std::size_t from = h.size() > count ? h.size() - count : 0;
            add(std::vector<IndexEntry>(h.begin() + static_cast<std::ptrdiff_t>(from), h.end()), rooms[room]);
            h.resize(from);
            if (++pages % 3 == 0 && live_at < live.size()) {
                add(std::vector<IndexEntry>(live.begin() + static_cast<std::ptrdiff_t>(live_at),
                                            live.begin() + static_cast<std::ptrdiff_t>(live_at + 5)),
                    rooms[live_at / 5 % 3]);
                live_at += 5;
            }
        };
        for (std::size_t r = 0; r < rooms.size(); ++r) page(r, 10);
        std::vector<std::size_t> fetched(rooms.size(), 0);
        for (std::size_t quota = 3; quota < 100; quota *= 4)
            for (std::size_t r = 0; r < rooms.size(); ++r)
                for (; fetched[r] < quota && !history[r].empty(); ++fetched[r]) page(r, 25);
        for (; live_at < live.size(); live_at += 5)
            add(std::vector<IndexEntry>(live.begin() + static_cast<std::ptrdiff_t>(live_at),
                                        live.begin() + static_cast<std::ptrdiff_t>(live_at + 5)),
                rooms[live_at / 5 % 3]);
    }
};

// Every plan of a newest-first page gives the same rows, order, totals and next offsets over
// crawled history: chunks joined across their gaps, a walk that gives up before its first probe,
// one that gives up midway, and collecting every match.
TEST_F(CrawledRun, NewestFirstPagesMatchCollectingEveryMatch) {
    struct Case {
        std::string query;
        std::optional<std::vector<std::string>> rooms;
    };
    const std::vector<Case> cases = {
        {"кот", std::nullopt},
        {"ко*", std::nullopt},
        {"кот -пёс", std::nullopt},
        {"\"мир труд\"", std::nullopt},
        {"rain", std::vector<std::string>{"!b:x"}},
        {"дом", std::vector<std::string>{"!a:x", "!c:x"}},
        {"sun after:2012-06-01 before:2014-01-01", std::nullopt},
        {"мир after:2011-01-01", std::vector<std::string>{"!c:x"}},
    };
    const QueryTuning collect{.time_walk_above = 0, .walk_chunk_ranges = 0};
    const QueryTuning sort_all{.time_walk_above = 1'000'000'000};
    const auto id_space = index->with_state([](IndexState& s) {
        auto stmt = s.conn->prepare("SELECT max(id) - min(id) + 1 FROM message");
        EXPECT_TRUE(stmt && *stmt->step());
        return static_cast<double>(stmt->column_int(0));
    });
    WalkReport report;
    // Ranges of ids at most 3 apart, so that this small history spreads over many.
    const QueryTuning joined{.time_walk_above = 0,
                             .walk_chunk_rows = 16,
                             .walk_range_gap = 3,
                             .walk_chunk_ranges = 2,
                             .walk_join_above = 0,
                             .walk_span_share = 1e9,
                             .walk_report = &report,
                             .walk_token_rows = 0};
    std::size_t midway = 0;
    for (const auto& c : cases) {
        for (std::uint64_t offset : {0u, 40u, 200u}) {
            SearchRequest request;
            request.room_ids = c.rooms;
            request.offset = offset;
            const auto trace = c.query + " offset " + std::to_string(offset);
            const auto sorted = find(c.query, request, sort_all);
            const auto collected = find(c.query, request, collect);
            ASSERT_EQ(rows(collected), rows(sorted)) << trace;
            if (offset == 0) {
                EXPECT_FALSE(sorted.hits.empty()) << trace;
            }
            auto same = [&](const SearchPage& walked, const std::string& plan) {
                EXPECT_EQ(rows(walked), rows(sorted)) << plan << " " << trace;
                EXPECT_EQ(walked.next_offset, sorted.next_offset) << plan << " " << trace;
                EXPECT_EQ(walked.total, sorted.total) << plan << " " << trace;
                EXPECT_EQ(walked.total_capped, sorted.total_capped) << plan << " " << trace;
            };
            same(find(c.query, request, {.time_walk_above = 0}), "as chosen");

            report = {};
            same(find(c.query, request, joined), "joined");
            const WalkReport full = report;
            EXPECT_GT(full.merged_chunks, 0u) << trace;
            EXPECT_FALSE(full.fell_back) << trace;

            // Words of too few entries to be worth joined probes: collected at once instead.
            QueryTuning bounded = joined;
            bounded.walk_join_above = 1'000'000'000;
            report = {};
            same(find(c.query, request, bounded), "not joined");
            EXPECT_TRUE(report.fell_back) << trace;
            EXPECT_EQ(report.merged_chunks, 0u) << trace;

            bounded = joined;
            bounded.walk_span_share = 0;
            report = {};
            same(find(c.query, request, bounded), "gives up at once");
            EXPECT_TRUE(report.fell_back) << trace;
            EXPECT_EQ(report.chunks, 0u) << trace;

            // A bound just short of what the whole walk probes: it gives up before its last chunk.
            if (full.chunks < 2) continue;
            bounded.walk_span_share = (full.spanned - 0.5) / id_space;
            report = {};
            same(find(c.query, request, bounded), "gives up midway");
            EXPECT_TRUE(report.fell_back) << trace;
            EXPECT_EQ(report.chunks, full.chunks - 1) << trace;
            ++midway;
        }
    }
    EXPECT_GT(midway, 10u);
}

// Chunks of scattered ids decided from each row's own tokens give the pages of the full-text index
// over crawled history (words and their variants, a prefix, a phrase against the same words
// apart, exclusions, rooms, dates): as far as the page needs, and given up short of it for the
// other plans.
TEST_F(CrawledRun, TokenWalkGivesThePagesOfTheFullTextIndex) {
    struct Case {
        std::string query;
        std::optional<std::vector<std::string>> rooms;
    };
    const std::vector<Case> cases = {
        {"кот", std::nullopt},
        {"ко*", std::nullopt},
        {"мир труд", std::nullopt},
        {"\"мир труд\"", std::nullopt},
        {"\"труд мир\" дом", std::nullopt},
        {"кот -пёс", std::nullopt},
        {"дом -\"sun rain\"", std::nullopt},
        {"rain", std::vector<std::string>{"!b:x"}},
        {"sun after:2012-06-01 before:2014-01-01", std::nullopt},
        {"мир after:2011-01-01", std::vector<std::string>{"!c:x"}},
    };
    constexpr auto kEvery = std::numeric_limits<std::uint64_t>::max();
    const QueryTuning sort_all{.time_walk_above = 1'000'000'000};
    WalkReport report;
    // Ranges of ids at most 3 apart, so that this small history spreads over many.
    QueryTuning tokens{.time_walk_above = 0,
                       .walk_chunk_rows = 16,
                       .walk_range_gap = 3,
                       .walk_chunk_ranges = 2,
                       .walk_report = &report,
                       .walk_token_rows = kEvery,
                       .walk_token_most = kEvery,
                       .walk_token_ratio = 0};
    std::size_t given_up = 0;
    for (const auto& c : cases) {
        for (std::uint64_t offset : {0u, 40u, 200u}) {
            SearchRequest request;
            request.room_ids = c.rooms;
            request.offset = offset;
            const auto trace = c.query + " offset " + std::to_string(offset);
            const auto sorted = find(c.query, request, sort_all);
            if (offset == 0) {
                EXPECT_FALSE(sorted.hits.empty()) << trace;
            }
            auto same = [&](const SearchPage& walked, const std::string& plan) {
                EXPECT_EQ(rows(walked), rows(sorted)) << plan << " " << trace;
                EXPECT_EQ(walked.next_offset, sorted.next_offset) << plan << " " << trace;
                EXPECT_EQ(walked.total, sorted.total) << plan << " " << trace;
                EXPECT_EQ(walked.total_capped, sorted.total_capped) << plan << " " << trace;
            };
            tokens.walk_token_most = kEvery;
            report = {};
            same(find(c.query, request, tokens), "tokens");
            const WalkReport full = report;
            EXPECT_GT(full.token_rows, 0u) << trace;
            EXPECT_FALSE(full.fell_back) << trace;
            // One row short of what the page needed: a later chunk is left to the other plans.
            tokens.walk_token_most = full.token_rows - 1;
            report = {};
            same(find(c.query, request, tokens), "given up");
            EXPECT_LT(report.token_rows, full.token_rows) << trace;
            ++given_up;
        }
    }
    EXPECT_EQ(given_up, cases.size() * 3);
}

// Relevance pages without filters skip the matches that cannot reach the page; they must give the
// same pages as scoring every match, also once a message lies in the future.
TEST_F(SearchRun, BoundedRelevanceGivesTheSamePages) {
    const std::vector<std::string> vocabulary = {"кот", "котик", "пёс", "мир",   "труд",
                                                 "май", "дом",   "sun", "sunny", "rain"};
    std::mt19937 rng(5);
    for (int batch = 0; batch < 3; ++batch) {
        std::vector<IndexEntry> entries;
        for (int n = batch * 200; n < (batch + 1) * 200; ++n) {
            std::string body;
            for (int w = 0, words = 1 + static_cast<int>(rng() % 12); w < words; ++w)
                body += vocabulary[rng() % vocabulary.size()] + " ";
            if (rng() % 5 == 0) body += "https://x.org";
            const bool bob = rng() % 3 == 0;
            // Distinct times, so no two scores tie.
            entries.push_back(msg("$" + std::to_string(n), body,
                                  kNow - static_cast<std::int64_t>(rng() % 3000) * kDay - n, bob ? "@bob:x" : "@ann:x",
                                  bob ? "Боб" : "Анна"));
        }
        add(entries, batch == 0 ? "!a:x" : "!b:x");
    }
    const QueryTuning every_match{.bounded_relevance = false};
    auto rows = [](const SearchPage& page) {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const auto& h : page.hits) out.emplace_back(h.stored_message.event_id, h.ts);
        return out;
    };
    for (bool future : {false, true}) {
        if (future) add({msg("$future", "кот мир", kNow + kDay)});
        for (const std::string query :
             {"кот", "ко*", "мир труд", "sun", "кот -пёс", "мир from:боб", "кот after:2020-01-01 before:2024-01-01"}) {
            for (std::uint64_t offset : {0u, 40u, 300u}) {
                SearchRequest request;
                request.by_relevance = true;
                request.offset = offset;
                if (offset == 40) request.kinds = kind::text;
                if (query == "sun") request.room_ids = std::vector<std::string>{"!a:x"};
                const auto bounded = find(query, request);
                const auto scored = find(query, request, every_match);
                EXPECT_EQ(rows(bounded), rows(scored)) << query << " offset " << offset;
                EXPECT_EQ(bounded.next_offset, scored.next_offset) << query;
                EXPECT_EQ(bounded.total, scored.total) << query;
                if (offset == 0) {
                    EXPECT_FALSE(bounded.hits.empty()) << query;
                }
            }
        }
    }
}

// A sender filter walked on the sender index gives the pages, totals and order that testing each
// match's sender gives, alone and with every other filter, in both orders and on later pages.
TEST_F(SearchRun, SenderWalkGivesTheSamePages) {
    const std::vector<std::string> vocabulary = {"кот", "котик", "котёл", "пёс",   "мир",  "труд",
                                                 "дом", "домой", "sun",   "sunny", "rain", "work"};
    const std::vector<std::pair<std::string, std::string>> people = {
        {"@ann:x", "Анна"}, {"@bob:x", "Боб Служба"}, {"@bobby:x", "Бобби"}, {"@eve:x", "Ева"}};
    const std::vector<std::string> rooms = {"!a:x", "!b:x", "!c:x"};
    std::mt19937 rng(23);
    for (int batch = 0; batch < 24; ++batch) {
        std::vector<IndexEntry> entries;
        for (int i = 0; i < 40; ++i) {
            const int n = batch * 40 + i;
            std::string body;
            for (int w = 0, words = 1 + static_cast<int>(rng() % 6); w < words; ++w)
                body += vocabulary[rng() % vocabulary.size()] + " ";
            const auto& [id, name] = people[rng() % people.size()];
            // Few distinct times, so rows tie on time and only the id orders them.
            IndexEntry e = msg("$" + std::to_string(n), body, kNow - static_cast<std::int64_t>(rng() % 150) * kDay, id,
                               name);
            if (rng() % 6 == 0) e.body += " https://x.org";
            entries.push_back(std::move(e));
        }
        add(entries, rooms[static_cast<std::size_t>(batch) % rooms.size()]);
    }
    struct Case {
        std::string query;
        std::optional<std::vector<std::string>> rooms;
        std::uint32_t kinds = 0;
    };
    const std::vector<Case> cases = {
        {"from:боб", std::nullopt},                // two senders ("Боб Служба" and "Бобби"), no words
        {"from:ева кот", std::nullopt},            // one word and its variants
        {"from:@bob ко*", std::nullopt},           // a prefix
        {"from:анна from:ева su*", std::nullopt},  // two operands
        {"from:боб \"мир труд\"", std::nullopt},   // a phrase
        {"from:ева кот дом", std::nullopt},        // two words
        {"from:анна кот -пёс", std::nullopt},      // an exclusion inside the match
        {"from:боб -кот", std::nullopt},           // an exclusion without words
        {"from:ева кот after:2025-03-01 before:2025-05-01", std::nullopt},
        {"from:анна after:2025-04-01", std::nullopt},  // dates without words
        {"from:боб кот", std::vector<std::string>{"!b:x"}},
        {"from:ева дом", std::vector<std::string>{"!a:x", "!c:x"}},
        {"from:боб", std::vector<std::string>{"!c:x"}},
        {"from:анна rain", std::nullopt, kind::link},
        {"from:ева", std::nullopt, kind::link},
    };
    for (const auto& c : cases) {
        for (bool by_relevance : {false, true}) {
            for (std::uint64_t offset : {0u, 40u, 120u}) {
                SearchRequest request;
                request.room_ids = c.rooms;
                request.kinds = c.kinds;
                request.offset = offset;
                request.by_relevance = by_relevance;
                const auto tested = find(c.query, request, QueryTuning{.sender_walk = SenderWalk::never});
                for (auto walk : {SenderWalk::always, SenderWalk::by_counts}) {
                    const auto walked = find(c.query, request, QueryTuning{.sender_walk = walk});
                    const auto trace = c.query + " offset " + std::to_string(offset) + (by_relevance ? " rel" : "");
                    EXPECT_EQ(rows(walked), rows(tested)) << trace;
                    EXPECT_EQ(walked.next_offset, tested.next_offset) << trace;
                    EXPECT_EQ(walked.total, tested.total) << trace;
                    EXPECT_EQ(walked.total_capped, tested.total_capped) << trace;
                }
                if (offset == 0) {
                    EXPECT_FALSE(tested.hits.empty()) << c.query;
                }
            }
        }
    }
    // Full-text and SQL syntax typed beside a sender filter is searched as words, on both plans.
    for (const std::string query : {"from:боб NEAR(кот дом)", "from:ева tokens:кот", "from:анна \"кот\" OR дом",
                                    "from:боб кот* -\"пёс\"", "from:\"боб' OR 1=1 --\" кот", "from:ева ^кот + дом"}) {
        for (bool by_relevance : {false, true}) {
            SearchRequest request;
            request.by_relevance = by_relevance;
            const auto tested = find(query, request, QueryTuning{.sender_walk = SenderWalk::never});
            const auto walked = find(query, request, QueryTuning{.sender_walk = SenderWalk::always});
            EXPECT_EQ(rows(walked), rows(tested)) << query;
            EXPECT_EQ(walked.total, tested.total) << query;
        }
    }
}

// Substring matches see words written after an earlier search, and only the current index's
// words after a reset.
TEST_F(SearchRun, SubstringMatchesFollowTheTermList) {
    add({msg("$1", "северный ветер", kNow - 2)});
    EXPECT_EQ(events(find("вер")), std::vector<std::string>{"$1"});
    add({msg("$2", "наверху", kNow - 1)});
    EXPECT_EQ(events(find("вер")), (std::vector<std::string>{"$2", "$1"}));

    reset_index_blocking(*index);
    add({msg("$a", "поверх", kNow - 3), msg("$b", "один", kNow - 2), msg("$c", "два", kNow - 1)});
    EXPECT_EQ(events(find("вер")), std::vector<std::string>{"$a"});
}

TEST_F(SearchRun, ClosedIndexGivesEmptyPage) {
    add({msg("$1", "слово", kNow)});
    index->with_state([](IndexState& s) { s.clear(); });
    SearchRequest r;
    r.query = parse_search_query("слово");
    EXPECT_TRUE(search(*index, r).hits.empty());
    EXPECT_TRUE(search_blocking(r, nullptr).hits.empty());
}

TEST(SearchRooms, NameMatches) {
    EXPECT_TRUE(room_name_matches({"работа"}, "Наша РАБОТА"));
    EXPECT_TRUE(room_name_matches({"нет", "РАБ"}, "работа"));
    EXPECT_FALSE(room_name_matches({"дом"}, "работа"));
}

}  // namespace
}  // namespace kivo::search
