/*
 * Checks three things about chat folders: how edits change a document, how documents and caches
 * are read from and written to JSON, and which names a folder may take. Edit::apply works in
 * place, so cases build their own document. The parsers return either a value or an error whose
 * display text is searched for a telling part. Accepted documents are compared through their
 * written form, so one case covers reading and writing together, while caches are also compared as
 * values after a round trip.
 */
#include "folders/folders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kivo::folders;

namespace {

// The defaults let a test that is only about ids or order leave the other members out.
ChatFolder folder(std::string id, std::string name = "n", std::set<std::string> rooms = {}) {
    return ChatFolder{std::move(id), std::move(name), std::move(rooms)};
}

// Keeps document order and repeated ids, so a wrong position or a surviving duplicate shows in the
// comparison.
std::vector<std::string> ids(const FolderDocument& d) {
    std::vector<std::string> out;
    for (const auto& f : d.folders) out.push_back(f.id);
    return out;
}

// Built anew on each call, since Edit::apply changes its argument; it also serves as the untouched
// copy to compare with.
FolderDocument abc() { return FolderDocument{1, {folder("A"), folder("B"), folder("C")}}; }

// Repeats whole strings, not bytes: 64 times "я" is 64 characters but 128 bytes. A count of zero
// or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(FolderEdits, MoveCases) {
    struct Case {
        Edit::Move move;
        std::vector<std::string> expected;
    };
    // The position is relative to the target once the moved folder is out: for A after C, the list
    // without A is B, C, and A goes behind C, giving B, C, A. Moving to where the folder already
    // stands, onto itself, or with an unknown id on either side leaves the order as it was.
    const std::vector<Case> cases = {
        {{"A", "C", true}, {"B", "C", "A"}},  {{"C", "A", false}, {"C", "A", "B"}},
        {{"B", "A", true}, {"A", "B", "C"}},  {{"A", "B", false}, {"A", "B", "C"}},
        {{"A", "A", false}, {"A", "B", "C"}}, {{"A", "X", true}, {"A", "B", "C"}},
        {{"X", "A", true}, {"A", "B", "C"}},  {{"A", "B", true}, {"B", "A", "C"}},
        {{"C", "B", false}, {"A", "C", "B"}},
    };
    for (const auto& c : cases) {
        auto doc = abc();
        Edit::apply(Edit{c.move}, doc);
        EXPECT_EQ(ids(doc), c.expected) << c.move.id << "->" << c.move.target << " after=" << c.move.after;
    }
}

TEST(FolderEdits, CreateDeleteRenameMembership) {
    auto doc = abc();
    // The id alone decides: B is present, so the different name and room are dropped and not
    // merged into it.
    Edit::apply(Edit{Edit::Create{folder("B", "other", {"!r"})}}, doc);
    EXPECT_EQ(doc, abc()) << "a create with a present id changes nothing";
    // A folder with a new id goes to the end.
    Edit::apply(Edit{Edit::Create{folder("D", "Новая")}}, doc);
    EXPECT_EQ(ids(doc), (std::vector<std::string>{"A", "B", "C", "D"}));

    // Ids that occur twice (possible in a cache file): delete removes both, the rest act on the first.
    FolderDocument twice{1, {folder("X", "first"), folder("Y"), folder("X", "second")}};
    Edit::apply(Edit{Edit::Rename{"X", "renamed"}}, twice);
    Edit::apply(Edit{Edit::Membership{"X", "!room", true}}, twice);
    EXPECT_EQ(twice.folders[0].name, "renamed");
    EXPECT_EQ(twice.folders[2].name, "second");
    EXPECT_EQ(twice.folders[0].room_ids, (std::set<std::string>{"!room"}));
    EXPECT_TRUE(twice.folders[2].room_ids.empty());
    Edit::apply(Edit{Edit::Delete{"X"}}, twice);
    EXPECT_EQ(ids(twice), (std::vector<std::string>{"Y"}));
    // An unknown id is no error and changes nothing.
    Edit::apply(Edit{Edit::Delete{"nope"}}, twice);
    EXPECT_EQ(ids(twice), (std::vector<std::string>{"Y"}));

    // Membership states the wanted result, so adding a room already there or removing one that is
    // not there has no effect, and the same edit can be applied twice.
    FolderDocument rooms{1, {folder("F", "f", {"!a"})}};
    Edit::apply(Edit{Edit::Membership{"F", "!a", true}}, rooms);
    Edit::apply(Edit{Edit::Membership{"F", "!b", false}}, rooms);
    EXPECT_EQ(rooms.folders[0].room_ids, (std::set<std::string>{"!a"}));
    Edit::apply(Edit{Edit::Membership{"F", "!a", false}}, rooms);
    EXPECT_TRUE(rooms.folders[0].room_ids.empty());
}

TEST(FolderDocumentFormat, WritesCompactFixedOrder) {
    // Rooms come out in the set's byte order, not as listed here: upper-case B sorts before
    // lower-case a, giving !B:s, !a:s, !b:s. Cyrillic is written as plain UTF-8, while the quote
    // and the newline are escaped.
    FolderDocument doc{1, {folder("F1", "Работа \"x\"\n", {"!b:s", "!B:s", "!a:s"}), folder("F2", "Дом")}};
    EXPECT_EQ(serialize_folder_document(doc),
              R"({"version":1,"folders":[{"id":"F1","name":"Работа \"x\"\n","roomIDs":["!B:s","!a:s","!b:s"]},)"
              R"({"id":"F2","name":"Дом","roomIDs":[]}]})");
    // A default document already carries version 1, so it can be written as it is.
    EXPECT_EQ(serialize_folder_document(FolderDocument{}), R"({"version":1,"folders":[]})");
}

TEST(FolderDocumentFormat, AcceptedInputs) {
    struct Case {
        std::string input;
        // What the parsed document looks like when written again, which shows how the input was
        // normalised.
        std::string written;
    };
    // Folders and roomIDs may be left out and then count as empty, members may come in any order,
    // and a room listed twice is kept once. Folder ids are case-sensitive, so "a" and "A" can
    // stand together. A record may also be an array with its members in fixed order, as in
    // ["a","N",["!r"]], but it is written back as an object.
    const std::vector<Case> cases = {
        {R"({"version":1})", R"({"version":1,"folders":[]})"},
        {R"({"folders":[{"roomIDs":["!2","!1","!2"],"name":"N","id":"a"}],"version":1})",
         R"({"version":1,"folders":[{"id":"a","name":"N","roomIDs":["!1","!2"]}]})"},
        {R"({"version":1,"folders":[{"id":"a","name":"x"},{"id":"A","name":"y"}]})",
         R"({"version":1,"folders":[{"id":"a","name":"x","roomIDs":[]},{"id":"A","name":"y","roomIDs":[]}]})"},
        {R"([1,[["a","N",["!r"]],["b","M"]]])",
         R"({"version":1,"folders":[{"id":"a","name":"N","roomIDs":["!r"]},{"id":"b","name":"M","roomIDs":[]}]})"},
        // Members written by other clients survive a round trip, after the known ones.
        {R"({"theme":{"x":1},"version":1,"folders":[{"id":"a","color":"red","name":"N"}]})",
         R"({"version":1,"folders":[{"id":"a","name":"N","roomIDs":[],"color":"red"}],"theme":{"x":1}})"},
    };
    for (const auto& c : cases) {
        auto doc = parse_folder_document(c.input);
        ASSERT_TRUE(doc) << c.input << ": " << doc.error().display();
        EXPECT_EQ(serialize_folder_document(*doc), c.written) << c.input;
    }
}

TEST(FolderDocumentFormat, RefusedInputs) {
    struct Case {
        std::string input;
        std::string error_part;
    };
    // Leaving out folders or roomIDs is allowed, but null in their place is not. The version must
    // be an integer that fits 32 unsigned bits: 1.0 and -1 fail, and so does 4294967296, one more
    // than the largest value. A repeated folder id gets the same message as an unsupported
    // version, whereas a repeated member name is reported by that name.
    const std::vector<Case> cases = {
        {R"({"folders":[]})", "missing field `version`"},
        {R"({"version":2})", "неизвестный формат папок"},
        {R"({"version":1,"folders":[{"id":"a","name":"x"},{"id":"a","name":"y"}]})", "неизвестный формат папок"},
        {R"({"version":1.0})", "u32"},
        {R"({"version":-1})", "u32"},
        {R"({"version":"1"})", "u32"},
        {R"({"version":4294967296})", "u32"},
        {R"({"version":1,"version":1})", "duplicate field `version`"},
        {R"({"version":1,"folders":[{"id":"a","id":"b","name":"x"}]})", "duplicate field `id`"},
        {R"({"version":1,"folders":null})", "null"},
        {R"({"version":1,"folders":[{"id":"a"}]})", "missing field `name`"},
        {R"({"version":1,"folders":[{"id":"a","name":"x","roomIDs":[1]}]})", "invalid type"},
        {R"({"version":1,"folders":[{"id":"a","name":"x","roomIDs":null}]})", "null"},
        {R"({"version":1,"folders":{}})", "invalid type"},
        {R"([1,[],3])", "struct FolderDocument"},
        {R"([])", "struct FolderDocument"},
        {R"("x")", "struct FolderDocument"},
        {R"({"version":1,"folders":[["a","N",[],4]]})", "struct ChatFolder"},
        {R"({"version":1} x)", "parse_error"},
        {"", "parse_error"},
    };
    for (const auto& c : cases) {
        auto doc = parse_folder_document(c.input);
        ASSERT_FALSE(doc) << c.input;
        // Only a part of the message is compared, so the wording around it may change without
        // breaking the test.
        EXPECT_NE(doc.error().display().find(c.error_part), std::string::npos)
            << c.input << " gave " << doc.error().display();
    }
}

TEST(FolderCacheFormat, RoundTripOfEveryEditKind) {
    // The pending edits cover each kind once. They are only stored, not applied: the document
    // still holds folder A alone, although the list creates B and renames A.
    Cache cache{FolderDocument{1, {folder("A", "Ёлка", {"!x"})}},
                {Edit{Edit::Create{folder("B", "b", {"!y"})}}, Edit{Edit::Rename{"A", "a"}}, Edit{Edit::Delete{"B"}},
                 Edit{Edit::Membership{"A", "!z", false}}, Edit{Edit::Move{"A", "B", true}}},
                ""};
    const std::string text = serialize_folder_cache(cache);
    // Each edit is an object with a single member, whose name tells the kind and whose value holds
    // the fields. The order of the list must survive, because later edits can depend on earlier
    // ones, as the Delete of B does on its Create.
    EXPECT_EQ(text, R"({"document":{"version":1,"folders":[{"id":"A","name":"Ёлка","roomIDs":["!x"]}]},"pending":[)"
                    R"({"Create":{"id":"B","name":"b","roomIDs":["!y"]}},{"Rename":{"id":"A","name":"a"}},)"
                    R"({"Delete":{"id":"B"}},{"Membership":{"id":"A","room_id":"!z","included":false}},)"
                    R"({"Move":{"id":"A","target":"B","after":true}}]})");
    auto back = parse_folder_cache(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, cache);

    // The array form works at every level: [7,[]] is version and folders, and Move takes id,
    // target and after in that order. Create may stop after the name, which leaves its rooms
    // empty.
    auto positional = parse_folder_cache(R"([[7,[]],[{"Move":["a","b",false]},{"Create":["c","C"]}]])");
    ASSERT_TRUE(positional) << positional.error().display();
    EXPECT_EQ(positional->document.version, 7u) << "the cache does not check the version";
    EXPECT_EQ(positional->pending,
              (std::vector<Edit>{Edit{Edit::Move{"a", "b", false}}, Edit{Edit::Create{folder("c", "C")}}}));
}

TEST(FolderCacheFormat, TheOwnerIsWrittenLastAndOptionalOnReading) {
    // The member is called owner in the code but user_id in the JSON, so renaming one must not
    // change the other.
    Cache cache{FolderDocument{1, {folder("A", "a")}}, {Edit{Edit::Delete{"B"}}}, "@a.b:h"};
    const std::string text = serialize_folder_cache(cache);
    EXPECT_EQ(text, R"({"document":{"version":1,"folders":[{"id":"A","name":"a","roomIDs":[]}]},)"
                    R"("pending":[{"Delete":{"id":"B"}}],"user_id":"@a.b:h"})");
    auto back = parse_folder_cache(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, cache);

    // The owner is the third element here, and [1] is enough for a document, since its folders are
    // optional.
    auto positional = parse_folder_cache(R"([[1],[],"@a_b:h"])");
    ASSERT_TRUE(positional) << positional.error().display();
    EXPECT_EQ(positional->owner, "@a_b:h");
    auto unowned = parse_folder_cache(R"({"document":{"version":1},"pending":[]})");
    ASSERT_TRUE(unowned) << unowned.error().display();
    EXPECT_EQ(unowned->owner, "");
}

TEST(FolderCacheFormat, RefusedEdits) {
    struct Case {
        // Holds a single edit in the first table and a whole cache record in the second.
        std::string edit;
        std::string error_part;
    };
    // An edit must be an object with exactly one member, and its name must match a kind including
    // case, so "delete" is unknown. Inside, each field of Rename, Membership and Move is required:
    // Move with two array elements lacks after and is refused.
    const std::vector<Case> cases = {
        {R"("Delete")", "enum Edit"},
        {R"({"delete":{"id":"a"}})",
         "unknown variant `delete`, expected one of `Create`, `Rename`, `Delete`, `Membership`, `Move`"},
        {R"({"Delete":{"id":"a"},"Rename":{"id":"a","name":"b"}})", "enum Edit"},
        {R"({})", "enum Edit"},
        {R"({"Rename":{"id":"a"}})", "missing field `name`"},
        {R"({"Rename":5})", "struct variant Edit::Rename"},
        {R"({"Membership":{"id":"a","room_id":"!r","included":"yes"}})", "invalid type"},
        {R"({"Move":["a","b"]})", "struct variant Edit::Move"},
    };
    for (const auto& c : cases) {
        // The document around the edit is valid, so the error can only come from the edit.
        auto r = parse_folder_cache(R"({"document":{"version":1},"pending":[)" + c.edit + "]}");
        ASSERT_FALSE(r) << c.edit;
        EXPECT_NE(r.error().display().find(c.error_part), std::string::npos)
            << c.edit << " gave " << r.error().display();
    }

    // The cache record itself, in both of its forms.
    const std::vector<Case> caches = {
        {R"(5)", "struct Cache"},
        {R"([{"version":1}])", "struct Cache"},
        {R"({"document":{"version":1}})", "missing field `pending`"},
        {R"({"pending":[]})", "missing field `document`"},
        {R"({"document":{"version":1},"pending":null})", "null"},
        {R"({"document":{"version":1},"pending":[],"pending":[]})", "duplicate field `pending`"},
        {R"({"document":{"version":1},"pending":[{"Delete":[]}]})", "struct variant Edit::Delete"},
        {R"({"document":{"version":1},"pending":[{"Membership":{"id":"a","room_id":"!r"}}]})",
         "missing field `included`"},
        {R"({"document":{"version":1},"pending":[],"user_id":5})", "invalid type: integer `5`, expected a string"},
        {R"({"document":{"version":1},"pending":[],"user_id":null})", "null"},
    };
    // Here the text is parsed without a wrapper. Document and pending must both be present, unlike
    // folders inside a document; user_id may be absent but neither null nor a number.
    for (const auto& c : caches) {
        auto r = parse_folder_cache(c.edit);
        ASSERT_FALSE(r) << c.edit;
        EXPECT_NE(r.error().display().find(c.error_part), std::string::npos)
            << c.edit << " gave " << r.error().display();
    }
}

TEST(FolderNames, Check) {
    // The stored name " Спорт" keeps its leading space on purpose, for the case below that shows
    // how stored names are compared.
    const FolderDocument doc{1, {folder("w", "Работа"), folder("s", " Спорт"), folder("g", "ΟΔΟΣ")}};
    struct Case {
        std::string name;
        // Id of a folder whose own name does not count as taken, so that it can be renamed to a
        // variant of its present name.
        std::optional<std::string> exclude;
        bool ok;
    };
    // The candidate is trimmed first, Unicode spaces included, and must then have 1 to 64
    // characters: 64 letters within three spaces pass, 65 letters do not. It is compared without
    // regard to case, so "  работа  " clashes with "Работа". Stored names are not trimmed, so
    // "Спорт" is free although " Спорт" exists.
    const std::vector<Case> cases = {
        {"   ", std::nullopt, false},
        {"\u3000\u00a0\t", std::nullopt, false},
        {repeat("я", 64), std::nullopt, true},
        {repeat("я", 65), std::nullopt, false},
        {" \u00a0" + repeat("я", 64) + "\n", std::nullopt, true},
        {"РАБОТА", std::nullopt, false},
        {"  работа  ", std::nullopt, false},
        {"РАБОТА", std::string("w"), true},
        {"Спорт", std::nullopt, true},
        {"οδος", std::nullopt, false},  // final sigma lower-cases to ς on both sides
        {"Дом", std::nullopt, true},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> exclude;
        // The view points into the case's own string, which lives as long as the table; without an
        // exclusion it stays empty.
        if (c.exclude) exclude = *c.exclude;
        EXPECT_EQ(check_folder_name(doc, c.name, exclude), c.ok) << c.name;
    }
    EXPECT_TRUE(check_folder_name(FolderDocument{}, "x", std::nullopt));
}
