/*
 * Checks the translation of the library's list changes into splices and resets, and the applying
 * of those to a list of strings. map_list_diff needs the list length before each change and
 * updates it, so changes must be mapped in order and none left out. The random test runs both
 * steps next to the library's own apply_diff and compares the lists after each change.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "content/list_edits.h"

using kivo::content::apply_list_splice;
using kivo::content::apply_list_splices;
using kivo::content::ListSplice;
using kivo::content::map_list_diff;
using Diff = mx::VectorDiff<int>;
using Splice = ListSplice<std::string>;

namespace {

std::string name(int v) { return "e" + std::to_string(v); }

// Replaces the entries from start up to, not including, end. Equal bounds insert, and an empty
// list of entries removes.
Splice splice(std::vector<std::string> entries, std::size_t start, std::size_t end) {
    return {Splice::Splice{std::move(entries), start, end}};
}

}  // namespace

TEST(ListEdits, MapsEachChangeKind) {
    struct Case {
        Diff change;
        std::size_t before;
        Splice expected;
        std::size_t after;
    };
    const std::vector<Case> cases = {
        {Diff::append({1, 2, 3}), 10, splice({"e1", "e2", "e3"}, 10, 10), 13},
        {Diff::clear(), 4, Splice{Splice::Reset{}}, 0},
        {Diff::push_front(1), 2, splice({"e1"}, 0, 0), 3},
        {Diff::push_back(1), 2, splice({"e1"}, 2, 2), 3},
        {Diff::pop_front(), 5, splice({}, 0, 1), 4},
        {Diff::pop_back(), 5, splice({}, 4, 5), 4},
        {Diff::insert(1, 7), 3, splice({"e7"}, 1, 1), 4},
        {Diff::set(3, 7), 5, splice({"e7"}, 3, 4), 5},
        {Diff::remove(2), 5, splice({}, 2, 3), 4},
        {Diff::truncate(2), 5, splice({}, 2, 5), 2},
        {Diff::reset({8, 9}), 5, Splice{Splice::Reset{{"e8", "e9"}}}, 2},
    };
    for (const auto& c : cases) {
        // Passed by reference and updated by the call. A pop_back carries no index, so the length
        // supplies it: 5 gives the range 4 to 5, and 4 remains.
        std::size_t tracked = c.before;
        EXPECT_EQ((map_list_diff<std::string>(tracked, c.change, name)), c.expected);
        EXPECT_EQ(tracked, c.after);
    }
}

TEST(ListEdits, AnEditThatDoesNotFitIsRefusedAndTheRestOfTheBatchIgnored) {
    std::vector<std::string> list = {"a", "b"};
    EXPECT_FALSE(apply_list_splice(splice({}, 1, 3), list));     // end beyond the list
    EXPECT_FALSE(apply_list_splice(splice({"x"}, 2, 1), list));  // start after end
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
    // The first splice fits and stays applied, the second lies beyond the three entries and is
    // refused, and the third is never tried, so no "d" appears.
    const std::vector<Splice> batch = {splice({"c"}, 2, 2), splice({}, 7, 8), splice({"d"}, 0, 0)};
    EXPECT_FALSE(apply_list_splices(batch, list));
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ListEdits, MappedBatchesRebuildTheLibraryList) {
    std::mt19937 rng(11);
    std::vector<int> source;
    std::vector<std::string> shown;
    std::size_t tracked = 0;
    for (int round = 0; round < 2000; ++round) {
        Diff d;
        const std::size_t n = source.size();
        const int v = static_cast<int>(rng() % 1000);
        switch (rng() % 11) {
            case 0: d = Diff::append({v, v + 1}); break;
            // On an empty list, changes that need an entry become push_back; for set and remove
            // this also avoids rng() % 0.
            case 1: d = n ? Diff::clear() : Diff::push_back(v); break;
            case 2: d = Diff::push_front(v); break;
            case 3: d = Diff::push_back(v); break;
            case 4: d = n ? Diff::pop_front() : Diff::push_back(v); break;
            case 5: d = n ? Diff::pop_back() : Diff::push_back(v); break;
            case 6: d = Diff::insert(rng() % (n + 1), v); break;
            case 7: d = n ? Diff::set(rng() % n, v) : Diff::push_back(v); break;
            case 8: d = n ? Diff::remove(rng() % n) : Diff::push_back(v); break;
            case 9: d = Diff::truncate(rng() % (n + 1)); break;
            default: d = Diff::reset({v}); break;
        }
        // Truncating to the present length changes nothing. The round ends before any of the three
        // states is touched, so they stay in step.
        if (d.op == Diff::Op::Truncate && d.index == n) continue;
        ASSERT_TRUE(mx::apply_diff(source, d));
        const Splice s = map_list_diff<std::string>(tracked, d, name);
        ASSERT_TRUE(apply_list_splice(s, shown));
        ASSERT_EQ(tracked, source.size());
        std::vector<std::string> expected;
        for (int x : source) expected.push_back(name(x));
        ASSERT_EQ(shown, expected) << "round " << round;
    }
}
