#include "matrix/core/json.h"

#include <limits>

namespace mx {

namespace {

// Depth scan before nlohmann sees the text: its DOM builder would happily nest a million arrays.
bool depth_within(std::string_view s, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if (c == ']' || c == '}') {
            if (depth) --depth;
        }
    }
    return true;
}

}  // namespace

Result<json> parse_json(std::string_view bytes, JsonLimits limits) {
    if (bytes.size() > limits.max_bytes)
        return fail(ErrorKind::Json, "JSON too large (" + std::to_string(bytes.size()) + " bytes)");
    if (!depth_within(bytes, limits.max_depth))
        return fail(ErrorKind::Json, "JSON nested deeper than " + std::to_string(limits.max_depth));
    try {
        return json::parse(bytes);
    } catch (const json::parse_error& e) {
        // The library's message quotes the input, which may hold a token: keep only the offset.
        return fail(ErrorKind::Json, "malformed JSON at byte " + std::to_string(e.byte));
    } catch (const json::exception&) {
        return fail(ErrorKind::Json, "malformed JSON");
    }
}

std::size_t json_depth(const json& value) {
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const auto& child : value) deepest = std::max(deepest, json_depth(child));
    return deepest + 1;
}

std::vector<std::string> split_dotted_path(std::string_view path) {
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '\\' && i + 1 < path.size() && (path[i + 1] == '.' || path[i + 1] == '\\')) {
            cur += path[++i];
        } else if (c == '.') {
            out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(std::move(cur));
    return out;
}

const json* find_member(const json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

const json* find_path(const json& j, std::string_view dotted_path) {
    // Walks segment by segment; only a segment with escapes needs a copy.
    const json* cur = &j;
    std::string unescaped;
    std::size_t start = 0;
    while (true) {
        std::size_t i = start;
        bool escaped = false;
        while (i < dotted_path.size() && dotted_path[i] != '.') {
            if (dotted_path[i] == '\\' && i + 1 < dotted_path.size() &&
                (dotted_path[i + 1] == '.' || dotted_path[i + 1] == '\\')) {
                escaped = true;
                ++i;
            }
            ++i;
        }
        const auto segment = dotted_path.substr(start, i - start);
        if (escaped) {
            unescaped = split_dotted_path(segment).front();
            cur = find_member(*cur, unescaped);
        } else {
            cur = find_member(*cur, segment);
        }
        if (!cur) return nullptr;
        if (i >= dotted_path.size()) return cur;
        start = i + 1;
    }
}

std::optional<std::string> as_string(const json* v) {
    if (!v || !v->is_string()) return std::nullopt;
    return v->get_ref<const std::string&>();
}

std::optional<std::int64_t> as_int(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

std::optional<bool> as_bool(const json* v) {
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::string> get_string(const json& j, std::string_view key) { return as_string(find_member(j, key)); }
std::optional<std::int64_t> get_int(const json& j, std::string_view key) { return as_int(find_member(j, key)); }
std::optional<bool> get_bool(const json& j, std::string_view key) { return as_bool(find_member(j, key)); }

const json* get_object(const json& j, std::string_view key) {
    const json* v = find_member(j, key);
    return v && v->is_object() ? v : nullptr;
}

const json* get_array(const json& j, std::string_view key) {
    const json* v = find_member(j, key);
    return v && v->is_array() ? v : nullptr;
}

}  // namespace mx
