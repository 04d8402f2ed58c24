/*
 * Converts messages, senders and crawl states to compact JSON text and back. The writers build an
 * object in a fixed key order and pass it to dump; the readers start with parse_object and then
 * check each field they know for type and range. The first bad field ends the read with an error,
 * and the partly filled record is discarded. Messages and senders need all their fields, while a
 * crawl state may lack some. Unknown keys are ignored.
 */
#include "search/records.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>

namespace kivo::search {
namespace {

using json = nlohmann::ordered_json;

// Indent -1 gives a single line. Broken bytes come out as U+FFFD, so such text does not read back
// byte for byte.
std::string dump(const json& j) {
    // Replace rather than throw on broken UTF-8: writing a record never fails.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Parses one JSON object strictly: trailing text fails, a top-level key given twice fails.
Result<json> parse_object(std::string_view text) {
    bool duplicate = false;
    std::set<std::string> keys;
    // Keys of the outermost object are reported at depth 1, so repeats inside nested objects go
    // unnoticed. Without this check the library would accept a repeated key and silently keep one
    // value.
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            if (!keys.insert(parsed.get<std::string>()).second) duplicate = true;
        }
        // Returning true keeps the value; false would drop it from the parsed result.
        return true;
    };
    json j;
    try {
        // The flags turn exceptions on and refuse comments in the text. The catch below replaces
        // the library's message with a fixed one.
        j = json::parse(text.begin(), text.end(), cb, true, false);
    } catch (const json::exception&) {
        return fail("запись не читается");
    }
    if (duplicate) return fail("повторный ключ в записи");
    if (!j.is_object()) return fail("запись не объект");
    return j;
}

// A null counts as a wrong type here, not as an absent field. The errors name the key but not the
// value found.
Result<std::string> required_string(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return fail(std::string("нет поля ") + key);
    if (!it->is_string()) return fail(std::string("поле не строка: ") + key);
    return it->get<std::string>();
}

// Absent and null both give an empty optional.
Result<std::optional<std::int64_t>> optional_i64(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::optional<std::int64_t>{};
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        // 9223372036854775808 is one above the signed maximum and fails here; a plain cast would
        // make it negative.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(std::string("число вне диапазона: ") + key);
        return std::optional<std::int64_t>{static_cast<std::int64_t>(v)};
    }
    if (it->is_number_integer()) return std::optional<std::int64_t>{it->get<std::int64_t>()};
    return fail(std::string("поле не целое: ") + key);
}

// An absent counter is 0, but null is an error, unlike in optional_i64. The parser stores ordinary
// non-negative numbers as unsigned; the signed branch admits a value such as -0 and turns -1 away.
Result<std::uint64_t> counter(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::uint64_t{0};
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return fail(std::string("поле не счётчик: ") + key);
}

}  // namespace

// The keys must match those in read_stored_message, which refuses a record lacking one of them.
std::string to_json(const StoredMessage& m) {
    json j = json::object();
    j["room_id"] = m.room_id;
    j["event_id"] = m.event_id;
    j["sender_id"] = m.sender_id;
    j["sender_name"] = m.sender_name;
    j["text"] = m.text;
    return dump(j);
}

std::string to_json(const StoredSender& s) {
    json j = json::object();
    j["id"] = s.id;
    j["name"] = s.name;
    return dump(j);
}

std::string to_json(const CrawlState& c) {
    // Empty optionals are written as null rather than left out, and read_crawl_state turns null
    // back into empty.
    auto opt = [](const auto& v) -> json { return v ? json(*v) : json(nullptr); };
    json j = json::object();
    j["newest_ts"] = opt(c.newest_ts);
    j["room_ts"] = opt(c.room_ts);
    j["oldest_event_id"] = opt(c.oldest_event_id);
    j["oldest_ts"] = opt(c.oldest_ts);
    j["complete"] = c.complete;
    j["undecrypted"] = c.undecrypted;
    j["utd_retries"] = c.utd_retries;
    j["stalls"] = c.stalls;
    return dump(j);
}

Result<StoredMessage> read_stored_message(std::string_view text) {
    auto j = parse_object(text);
    if (!j) return fail(j.error());
    StoredMessage m;
    // Pairs each key with a pointer to its field, so a new required field needs one entry here and
    // one line in to_json.
    for (auto [key, field] :
         {std::pair{"room_id", &m.room_id}, std::pair{"event_id", &m.event_id}, std::pair{"sender_id", &m.sender_id},
          std::pair{"sender_name", &m.sender_name}, std::pair{"text", &m.text}}) {
        auto v = required_string(*j, key);
        if (!v) return fail(v.error());
        *field = std::move(*v);
    }
    return m;
}

Result<StoredSender> read_stored_sender(std::string_view text) {
    auto j = parse_object(text);
    if (!j) return fail(j.error());
    StoredSender s;
    auto id = required_string(*j, "id");
    if (!id) return fail(id.error());
    auto name = required_string(*j, "name");
    if (!name) return fail(name.error());
    s.id = std::move(*id);
    s.name = std::move(*name);
    return s;
}

// "{}" is a valid crawl state: the optionals are empty, the counters 0, and `complete` keeps its
// default. This lets records written without some key still load.
Result<CrawlState> read_crawl_state(std::string_view text) {
    auto j = parse_object(text);
    if (!j) return fail(j.error());
    CrawlState c;
    for (auto [key, field] : {std::pair{"newest_ts", &c.newest_ts}, std::pair{"room_ts", &c.room_ts},
                              std::pair{"oldest_ts", &c.oldest_ts}}) {
        auto v = optional_i64(*j, key);
        if (!v) return fail(v.error());
        *field = *v;
    }
    if (auto it = j->find("oldest_event_id"); it != j->end() && !it->is_null()) {
        if (!it->is_string()) return fail("поле не строка: oldest_event_id");
        c.oldest_event_id = it->get<std::string>();
    }
    // Only an absent flag is tolerated; null or 0 in its place fails the whole record.
    if (auto it = j->find("complete"); it != j->end()) {
        if (!it->is_boolean()) return fail("поле не флаг: complete");
        c.complete = it->get<bool>();
    }
    for (auto [key, field] : {std::pair{"undecrypted", &c.undecrypted}, std::pair{"utd_retries", &c.utd_retries},
                              std::pair{"stalls", &c.stalls}}) {
        auto v = counter(*j, key);
        if (!v) return fail(v.error());
        *field = *v;
    }
    return c;
}

}  // namespace kivo::search
