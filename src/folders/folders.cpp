/*
 * Reads and writes chat folder documents and the cache that pairs a document with pending edits,
 * and applies those edits in memory. Input passes through two stages: parse_strict turns bytes
 * into a JSON tree, then the read_ functions turn the tree into typed values and stop at the first
 * error. Writing goes the other way, from the _json builders to compact(). Unknown members of
 * folders and documents are carried in their extra field so that a read followed by a write keeps
 * them. Edit::apply works on a document directly and reports nothing when an edit has no effect.
 */
#include "folders/folders.h"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_set>

#include "core/unicode.h"
#include "core/utf8.h"

namespace kivo::folders {
namespace {

constexpr std::string_view kUnknownFormat = "неизвестный формат папок";

// Short description of a JSON value for reader errors.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        // dump() throws on invalid UTF-8 by default; the replace handler keeps the building of an
        // error message from raising an exception itself.
        case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

// The result converts to any Result type, so readers with different value types can return it
// directly.
std::unexpected<Error> invalid_type(const Json& v, std::string_view expected) {
    return fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

// Parses JSON text and refuses an object that names one member twice, at any depth.
Result<Json> parse_strict(std::string_view bytes) {
    // Names seen so far in each open object, innermost last.
    std::vector<std::unordered_set<std::string>> open_objects;
    // Only the first repeated name is kept. It is reported after parsing ends, so a syntax error
    // anywhere in the text takes precedence over it.
    std::optional<std::string> duplicate;
    // The check has to happen during parsing, because the finished tree holds one value per name
    // and no longer shows the repeat. Each object gets its own set: {"a":{"id":1},"b":{"id":2}}
    // passes, while {"id":1,"id":2} is refused.
    Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key: {
                if (open_objects.empty()) break;
                const auto& name = parsed.get_ref<const std::string&>();
                if (!open_objects.back().insert(name).second && !duplicate) duplicate = name;
                break;
            }
            default: break;
        }
        // Returning true keeps the parsed value in the tree; the callback observes and filters
        // nothing out.
        return true;
    };
    Json out;
    try {
        out = Json::parse(bytes.begin(), bytes.end(), watch);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
    if (duplicate) return fail("duplicate field `" + *duplicate + "`");
    return out;
}

// The members of one record, found by name (object form) or by position (array form).
struct Record {
    // These point into the Json given to read_record, so that value must outlive the Record and
    // stay unmodified while it is in use.
    std::vector<const Json*> members;  // nullptr when an optional member is absent
    Json extra = Json::object();       // object form only: members the record does not name
};

// The order of `fields` fixes both the positions in the array form and the indexes callers use in
// Record::members. Optional fields must come last, since `required` counts from the front.
struct Shape {
    std::string_view name;                     // e.g. "struct ChatFolder"
    std::span<const std::string_view> fields;  // in written order
    std::size_t required;                      // the first `required` fields must be present
};

// Accepts either form and leaves type checks of the members to the caller. On success the first
// `required` pointers are non-null, so callers dereference those without a test and check only the
// later ones.
Result<Record> read_record(const Json& v, const Shape& shape) {
    Record r;
    r.members.assign(shape.fields.size(), nullptr);
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            auto f = std::find(shape.fields.begin(), shape.fields.end(), it.key());
            if (f == shape.fields.end()) {
                r.extra[it.key()] = it.value();
            } else {
                r.members[static_cast<std::size_t>(f - shape.fields.begin())] = &it.value();
            }
        }
        for (std::size_t i = 0; i < shape.required; ++i) {
            if (!r.members[i]) return fail("missing field `" + std::string(shape.fields[i]) + "`");
        }
    } else if (v.is_array()) {
        // Trailing optional fields may be left off. For a folder, with two required fields out of
        // three, ["a","Work"] is accepted and leaves the roomIDs pointer null, while one or four
        // elements fail.
        if (v.size() < shape.required || v.size() > shape.fields.size()) {
            return fail("invalid length " + std::to_string(v.size()) + ", expected " + std::string(shape.name) +
                        " with " + std::to_string(shape.fields.size()) + " elements");
        }
        for (std::size_t i = 0; i < v.size(); ++i) r.members[i] = &v[i];
    } else {
        return invalid_type(v, shape.name);
    }
    // An explicit null is an error even for an optional field: leaving roomIDs out is fine, but
    // "roomIDs": null is not. Members collected in `extra` are not checked and may be null.
    for (std::size_t i = 0; i < r.members.size(); ++i) {
        if (r.members[i] && r.members[i]->is_null()) {
            return fail("invalid type: null, expected a value for `" + std::string(shape.fields[i]) + "`");
        }
    }
    return r;
}

Result<std::string> read_string(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Result<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
}

// The parser stores non-negative integers as unsigned and negative ones as signed. So 4294967295
// is accepted, -1 and 4294967296 give "invalid value", and 1.0, being a float, gives "invalid
// type".
Result<std::uint32_t> read_u32(const Json& v) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= UINT32_MAX)
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        return fail("invalid value: integer `" + v.dump() + "`, expected u32");
    }
    if (v.is_number_unsigned()) return fail("invalid value: integer `" + v.dump() + "`, expected u32");
    return invalid_type(v, "u32");
}

// The readers below index members by these positions, for example members[2] for roomIDs.
// Reordering a list means changing its reader too, and it also changes what the array form means.
constexpr std::array<std::string_view, 3> kFolderFields{"id", "name", "roomIDs"};
constexpr std::array<std::string_view, 2> kDocumentFields{"version", "folders"};
constexpr std::array<std::string_view, 3> kCacheFields{"document", "pending", "user_id"};
constexpr std::array<std::string_view, 2> kRenameFields{"id", "name"};
constexpr std::array<std::string_view, 1> kDeleteFields{"id"};
constexpr std::array<std::string_view, 3> kMembershipFields{"id", "room_id", "included"};
constexpr std::array<std::string_view, 3> kMoveFields{"id", "target", "after"};
// Used only for the text of the unknown-variant error. The dispatch in read_edit is a separate
// chain of comparisons, so a new kind has to be added in both places.
constexpr std::array<std::string_view, 5> kVariants{"Create", "Rename", "Delete", "Membership", "Move"};

Result<ChatFolder> read_folder(const Json& v) {
    auto r = read_record(v, {"struct ChatFolder", kFolderFields, 2});
    if (!r) return fail(r.error());
    ChatFolder f;
    auto id = read_string(*r->members[0]);
    if (!id) return fail(id.error());
    auto name = read_string(*r->members[1]);
    if (!name) return fail(name.error());
    f.id = std::move(*id);
    f.name = std::move(*name);
    // A missing roomIDs leaves the folder without rooms; when the member is present it must be an
    // array of strings, and one wrong element fails the whole folder.
    if (const Json* rooms = r->members[2]) {
        if (!rooms->is_array()) return invalid_type(*rooms, "a sequence");
        for (const auto& room : *rooms) {
            auto s = read_string(room);
            if (!s) return fail(s.error());
            f.room_ids.insert(std::move(*s));
        }
    }
    // Empty when the folder came in array form, which has no names to keep. Such a folder is
    // written back in object form.
    f.extra = std::move(r->extra);
    return f;
}

// Checks structure only: any u32 is accepted as the version, and folder ids are not compared with
// each other. A missing folders member gives an empty list.
Result<FolderDocument> read_document(const Json& v) {
    auto r = read_record(v, {"struct FolderDocument", kDocumentFields, 1});
    if (!r) return fail(r.error());
    FolderDocument d;
    auto version = read_u32(*r->members[0]);
    if (!version) return fail(version.error());
    d.version = *version;
    if (const Json* folders = r->members[1]) {
        if (!folders->is_array()) return invalid_type(*folders, "a sequence");
        for (const auto& f : *folders) {
            auto folder = read_folder(f);
            if (!folder) return fail(folder.error());
            d.folders.push_back(std::move(*folder));
        }
    }
    d.extra = std::move(r->extra);
    return d;
}

// An edit is an object whose single member name selects the kind, such as
// {"Rename":{"id":"a","name":"Work"}}. The body may also be in array form, as in {"Delete":["a"]}.
// Unknown body members survive only for Create, whose body is a full folder.
Result<Edit> read_edit(const Json& v) {
    if (!v.is_object() || v.size() != 1) {
        // Separates two failures: an object with several members is reported by its length, while
        // an empty object or another JSON type is reported as a wrong type.
        if (v.is_object() && v.size() > 1)
            return fail("invalid length " + std::to_string(v.size()) + ", expected enum Edit with one member");
        return invalid_type(v, "enum Edit");
    }
    const std::string& kind = v.begin().key();
    const Json& body = v.begin().value();
    if (kind == "Create") {
        auto f = read_folder(body);
        if (!f) return fail(f.error());
        return Edit{Edit::Create{std::move(*f)}};
    }
    if (kind == "Rename") {
        auto r = read_record(body, {"struct variant Edit::Rename", kRenameFields, 2});
        if (!r) return fail(r.error());
        auto id = read_string(*r->members[0]);
        if (!id) return fail(id.error());
        auto name = read_string(*r->members[1]);
        if (!name) return fail(name.error());
        return Edit{Edit::Rename{std::move(*id), std::move(*name)}};
    }
    if (kind == "Delete") {
        auto r = read_record(body, {"struct variant Edit::Delete", kDeleteFields, 1});
        if (!r) return fail(r.error());
        auto id = read_string(*r->members[0]);
        if (!id) return fail(id.error());
        return Edit{Edit::Delete{std::move(*id)}};
    }
    if (kind == "Membership") {
        auto r = read_record(body, {"struct variant Edit::Membership", kMembershipFields, 3});
        if (!r) return fail(r.error());
        auto id = read_string(*r->members[0]);
        if (!id) return fail(id.error());
        auto room = read_string(*r->members[1]);
        if (!room) return fail(room.error());
        auto included = read_bool(*r->members[2]);
        if (!included) return fail(included.error());
        return Edit{Edit::Membership{std::move(*id), std::move(*room), *included}};
    }
    if (kind == "Move") {
        auto r = read_record(body, {"struct variant Edit::Move", kMoveFields, 3});
        if (!r) return fail(r.error());
        auto id = read_string(*r->members[0]);
        if (!id) return fail(id.error());
        auto target = read_string(*r->members[1]);
        if (!target) return fail(target.error());
        auto after = read_bool(*r->members[2]);
        if (!after) return fail(after.error());
        return Edit{Edit::Move{std::move(*id), std::move(*target), *after}};
    }
    std::string expected;
    for (std::size_t i = 0; i < kVariants.size(); ++i) {
        if (i) expected += ", ";
        expected += "`" + std::string(kVariants[i]) + "`";
    }
    return fail("unknown variant `" + kind + "`, expected one of " + expected);
}

// Members kept from other clients go after the ones this program writes.
void append_extra(Json& out, const Json& extra) {
    if (!extra.is_object()) return;
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        // A name that is already written wins, so a kept member can't overwrite a current value
        // such as the folder's name.
        if (!out.contains(it.key())) out[it.key()] = it.value();
    }
}

Json folder_json(const ChatFolder& f) {
    Json o = Json::object();
    o["id"] = f.id;
    o["name"] = f.name;
    Json rooms = Json::array();
    for (const auto& r : f.room_ids) rooms.push_back(r);
    o["roomIDs"] = std::move(rooms);
    append_extra(o, f.extra);
    return o;
}

Json document_json(const FolderDocument& d) {
    Json o = Json::object();
    o["version"] = d.version;
    Json folders = Json::array();
    for (const auto& f : d.folders) folders.push_back(folder_json(f));
    o["folders"] = std::move(folders);
    append_extra(o, d.extra);
    return o;
}

// Must stay the mirror of read_edit, with the same kind and member names, or a saved cache can't
// be read back. The last branch takes whatever is left, currently Move, so a new kind needs its
// own branch before it.
Json edit_json(const Edit& e) {
    Json o = Json::object();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            Json body = Json::object();
            if constexpr (std::is_same_v<T, Edit::Create>) {
                o["Create"] = folder_json(v.folder);
            } else if constexpr (std::is_same_v<T, Edit::Rename>) {
                body["id"] = v.id;
                body["name"] = v.name;
                o["Rename"] = std::move(body);
            } else if constexpr (std::is_same_v<T, Edit::Delete>) {
                body["id"] = v.id;
                o["Delete"] = std::move(body);
            } else if constexpr (std::is_same_v<T, Edit::Membership>) {
                body["id"] = v.id;
                body["room_id"] = v.room_id;
                body["included"] = v.included;
                o["Membership"] = std::move(body);
            } else {
                body["id"] = v.id;
                body["target"] = v.target;
                body["after"] = v.after;
                o["Move"] = std::move(body);
            }
        },
        e.value);
    return o;
}

// Writes one line without indentation. Invalid UTF-8 in a name or id comes out as U+FFFD instead
// of making dump() throw, so saving still yields text.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Gives the first match or end(). The iterator is invalid once the vector is inserted into or
// erased from, so callers look up again after such a change.
std::vector<ChatFolder>::iterator find_folder(std::vector<ChatFolder>& folders, const std::string& id) {
    return std::find_if(folders.begin(), folders.end(), [&](const ChatFolder& f) { return f.id == id; });
}

}  // namespace

// An edit whose folder is gone, or a Create whose id already exists, leaves the document as it
// was. While ids are unique, applying the same edit twice in a row gives the same result as
// applying it once.
void Edit::apply(const Edit& edit, FolderDocument& document) {
    auto& folders = document.folders;
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Create>) {
                if (find_folder(folders, e.folder.id) == folders.end()) folders.push_back(e.folder);
            } else if constexpr (std::is_same_v<T, Rename>) {
                if (auto it = find_folder(folders, e.id); it != folders.end()) it->name = e.name;
            } else if constexpr (std::is_same_v<T, Delete>) {
                std::erase_if(folders, [&](const ChatFolder& f) { return f.id == e.id; });
            } else if constexpr (std::is_same_v<T, Membership>) {
                if (auto it = find_folder(folders, e.id); it != folders.end()) {
                    if (e.included) {
                        it->room_ids.insert(e.room_id);
                    } else {
                        it->room_ids.erase(e.room_id);
                    }
                }
            } else {
                if (e.id == e.target) return;
                // Both lookups come before anything is removed; returning after the erase would
                // lose the moved folder.
                if (find_folder(folders, e.target) == folders.end()) return;
                auto moving = find_folder(folders, e.id);
                if (moving == folders.end()) return;
                // Taken out before the erase, which destroys the element and shifts those after
                // it.
                ChatFolder taken = std::move(*moving);
                folders.erase(moving);
                // The target is searched again because its index may have dropped by one. Moving A
                // after C in [A,B,C] leaves [B,C], so k is 1, `at` is 2 and the result is [B,C,A].
                // Moving C before A gives k = 0 and [C,A,B].
                auto target = find_folder(folders, e.target);
                std::size_t k = static_cast<std::size_t>(target - folders.begin());
                std::size_t at = std::min(e.after ? k + 1 : k, folders.size());
                folders.insert(folders.begin() + static_cast<std::ptrdiff_t>(at), std::move(taken));
            }
        },
        edit.value);
}

Result<FolderDocument> parse_folder_document(std::string_view bytes) {
    auto json = parse_strict(bytes);
    if (!json) return fail(json.error());
    auto doc = read_document(*json);
    if (!doc) return doc;
    // The views point into the ids held by doc, which isn't changed while the set is in use.
    std::set<std::string_view> ids;
    for (const auto& f : doc->folders) ids.insert(f.id);
    // Two folders sharing an id make the set smaller than the list, for example 1 against 2. That
    // and any version other than 1 give the same error. These checks sit here rather than in
    // read_document, so parse_folder_cache doesn't run them.
    if (doc->version != 1 || ids.size() != doc->folders.size()) return fail(std::string(kUnknownFormat));
    return doc;
}

Result<Cache> parse_folder_cache(std::string_view bytes) {
    auto json = parse_strict(bytes);
    if (!json) return fail(json.error());
    auto r = read_record(*json, {"struct Cache", kCacheFields, 2});
    if (!r) return fail(r.error());
    Cache cache;
    auto doc = read_document(*r->members[0]);
    if (!doc) return fail(doc.error());
    cache.document = std::move(*doc);
    const Json& pending = *r->members[1];
    if (!pending.is_array()) return invalid_type(pending, "a sequence");
    // The order of the array is kept, which matters because a later edit can depend on an earlier
    // one, such as a Rename of a folder that a Create adds.
    for (const auto& e : pending) {
        auto edit = read_edit(e);
        if (!edit) return fail(edit.error());
        cache.pending.push_back(std::move(*edit));
    }
    if (const Json* owner = r->members[2]) {
        auto text = read_string(*owner);
        if (!text) return fail(text.error());
        cache.owner = std::move(*text);
    }
    return cache;
}

// True when the name can be used: not blank, at most 64 characters after trimming, and not equal
// to another folder's name when case is ignored. With a folder named "Work", " work " is refused.
// Passing a folder's own id as `exclude` lets it keep its name or change only the case.
bool check_folder_name(const FolderDocument& document, std::string_view name, std::optional<std::string_view> exclude) {
    const std::string trimmed = unicode::trim_white_space(name);
    if (trimmed.empty()) return false;
    // The limit counts characters, not bytes, so 64 Cyrillic letters pass although they take 128
    // bytes.
    if (utf8::char_count(trimmed) > 64) return false;
    const std::string wanted = unicode::to_lower(trimmed);
    for (const auto& f : document.folders) {
        if (exclude && f.id == *exclude) continue;
        if (unicode::to_lower(f.name) == wanted) return false;
    }
    return true;
}

std::string serialize_folder_document(const FolderDocument& document) { return compact(document_json(document)); }

std::string serialize_folder_cache(const Cache& cache) {
    Json o = Json::object();
    o["document"] = document_json(cache.document);
    Json pending = Json::array();
    for (const auto& e : cache.pending) pending.push_back(edit_json(e));
    o["pending"] = std::move(pending);
    // An empty owner is left out altogether. The reader accepts that because user_id is the one
    // optional cache field, and it then leaves the owner at its default.
    if (!cache.owner.empty()) o["user_id"] = cache.owner;
    return compact(o);
}

}  // namespace kivo::folders
