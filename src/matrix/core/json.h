#pragma once
// JSON from the network: bounded parsing, dotted paths and getters that never throw.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "matrix/core/error.h"

namespace mx {

using json = nlohmann::ordered_json;

struct JsonLimits {
    std::size_t max_depth = 64;
    std::size_t max_bytes = 64 * 1024 * 1024;
    // What the parsed tree may cost, as counted by `parsed_cost_of`: 0 takes
    // kParsedBytesPerTextByte times the text's size (at least kParsedBytesFloor, at most
    // kParsedBytesCeiling). Text of small numbers or empty arrays parses into many times its size;
    // this keeps any one answer's tree within a fixed multiple of what its text may be, and
    // within a fixed bound however large the text. What the parse holds beside the tree (its
    // working lists) is held within the same budget.
    std::size_t max_parsed_bytes = 0;
};
inline constexpr std::size_t kParsedBytesPerTextByte = 6;
inline constexpr std::size_t kParsedBytesFloor = 1 << 20;
inline constexpr std::size_t kParsedBytesCeiling = 128u << 20;

// The parse's estimate of a value's memory: 16 bytes per value, 32 per member key, 48 per object,
// array or string value, and the length of every key and string too long to be kept inside its
// string object.
std::size_t parsed_cost_of(const json& value);

// Parses `bytes` as one JSON value. Too large (as text or once parsed), too deep, malformed or
// invalid UTF-8 -> ErrorKind::Json.
Result<json> parse_json(std::string_view bytes, JsonLimits limits = {});

// Text this program wrote itself (stored rows): parsed the same way, without the limits.
Result<json> parse_stored_json(std::string_view bytes);

// The compact text of a value, byte for byte what `value.dump(-1, ' ', false,
// error_handler_t::replace)` gives (invalid UTF-8 becomes U+FFFD), several times faster: stored
// rows are written with it.
std::string dump_compact(const json& value);
void dump_compact_to(const json& value, std::string& out);

// Nesting depth of a value: scalars 0, [] / {} 1.
std::size_t json_depth(const json& value);

// "content.m\.relates_to.rel_type" -> {"content", "m.relates_to", "rel_type"}. `\.` is a literal dot,
// `\\` a literal backslash; any other backslash stands for itself.
std::vector<std::string> split_dotted_path(std::string_view path);

// Member lookups: nullptr when `j` is not an object or lacks the member.
const json* find_member(const json& j, std::string_view key);
// A string member read in place, without a copy; nullptr when absent or not a string.
const std::string* find_string(const json& j, std::string_view key);
// Walks object members along a dotted path.
const json* find_path(const json& j, std::string_view dotted_path);

// Typed getters: nullopt when absent or of another type. Integers must be exact (no floats);
// unsigned values above INT64_MAX are refused.
std::optional<std::string> get_string(const json& j, std::string_view key);
std::optional<std::int64_t> get_int(const json& j, std::string_view key);
std::optional<bool> get_bool(const json& j, std::string_view key);
const json* get_object(const json& j, std::string_view key);
const json* get_array(const json& j, std::string_view key);

// The same for a value already found.
std::optional<std::string> as_string(const json* v);
std::optional<std::int64_t> as_int(const json* v);
std::optional<bool> as_bool(const json* v);

}  // namespace mx
