#include "matrix/core/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

namespace mx {

namespace {

// Builds the tree bottom-up. The library's own builder inserts each member into its object before
// parsing the member's value, and an ordered object that grows copies every member it already has
// deeply (its keys are const, so members cannot move): a sync answer with a thousand rooms was
// copied about twice over while it was parsed. Here members wait in a plain list whose growth
// only moves them, and each object is made once, at its closing brace, with its exact size.
constexpr std::size_t kValueCost = sizeof(json);
constexpr std::size_t kKeyCost = 32;
constexpr std::size_t kContainerCost = 48;
constexpr std::size_t kInlineString = 15;  // libstdc++ keeps up to 15 bytes inside the string

std::size_t text_cost(std::size_t length) { return length > kInlineString ? length + 1 : 0; }

class TreeBuilder {
public:
    TreeBuilder(std::size_t max_depth, std::size_t budget) : max_depth_(max_depth), budget_(budget) {}

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
    // A string value is a string object of its own on the heap, apart from its text.
    bool string(json::string_t& v) { return charge(kContainerCost + text_cost(v.size())) && put(json(std::move(v))); }
    bool binary(json::binary_t& v) {  // never in JSON text; kept for the interface
        json j(json::value_t::binary);
        j.get_binary() = std::move(v);
        return put(std::move(j));
    }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool key(json::string_t& k) {
        if (!charge(kKeyCost + text_cost(k.size()))) return false;
        frames_[depth_ - 1].key = std::move(k);
        return true;
    }
    bool end_object();
    bool end_array();
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        error_byte_ = position;
        return false;
    }

    bool too_deep() const { return too_deep_; }
    bool too_costly() const { return too_costly_; }
    std::size_t error_byte() const { return error_byte_; }
    json take() { return std::move(root_); }

private:
    struct Frame {
        bool object = false;
        std::vector<std::pair<std::string, json>> members;
        std::vector<json> items;
        std::string key;
    };

    // Counted as the tree grows, so a costly answer is refused before it is all built.
    bool charge(std::size_t cost) {
        spent_ += cost;
        if (spent_ <= budget_) return true;
        too_costly_ = true;
        return false;
    }

    bool open(bool object) {
        if (depth_ >= max_depth_) {
            too_deep_ = true;
            return false;
        }
        if (!charge(kContainerCost)) return false;
        // Frames below the current depth are kept, with their lists' capacity, for the next sibling.
        if (depth_ == frames_.size()) frames_.emplace_back();
        frames_[depth_++].object = object;
        return true;
    }

    bool put(json&& v) {
        if (!charge(kValueCost)) return false;
        if (depth_ == 0) {
            root_ = std::move(v);
            return true;
        }
        Frame& f = frames_[depth_ - 1];
        if (f.object) {
            if (f.members.size() == f.members.capacity() && !grow(f.members)) return false;
            f.members.emplace_back(std::move(f.key), std::move(v));
        } else {
            if (f.items.size() == f.items.capacity() && !grow(f.items)) return false;
            f.items.push_back(std::move(v));
        }
        return true;
    }

    // What the parse holds beside the tree it makes: the lists members wait in, the spare room of
    // finished arrays, an object's key index while the object is made. Held within the same
    // budget (or the floor, for a tiny one), so one parse never allocates much more than twice it.
    bool hold(std::size_t bytes) {
        held_ += bytes;
        if (held_ <= std::max(budget_, kParsedBytesFloor)) return true;
        too_costly_ = true;
        return false;
    }
    void release(std::size_t bytes) { held_ -= std::min(bytes, held_); }

    template <class List>
    bool grow(List& list) {
        constexpr std::size_t kItem = sizeof(typename List::value_type);
        const std::size_t old_capacity = list.capacity();
        const std::size_t capacity = std::max<std::size_t>(8, old_capacity * 2);
        // Both buffers exist while the items move over.
        if (!hold(capacity * kItem)) return false;
        list.reserve(capacity);
        release(old_capacity * kItem);
        return true;
    }

    std::size_t max_depth_;
    std::size_t budget_;
    std::size_t spent_ = 0;
    std::size_t held_ = 0;
    bool too_costly_ = false;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    json root_;
    bool too_deep_ = false;
    std::size_t error_byte_ = 0;
};

bool TreeBuilder::end_object() {
    Frame& f = frames_[--depth_];
    json value(json::value_t::object);
    auto& object = value.get_ref<json::object_t&>();
    object.reserve(f.members.size());
    // A repeated key keeps its first place and takes its last value, as the library's parser does.
    // Small objects are scanned; large ones (a sync's rooms) keep an index of the keys placed so far.
    constexpr std::size_t kScanned = 16;
    const bool indexed = f.members.size() > kScanned;
    std::unordered_map<std::string_view, std::size_t> index;
    // A node and a bucket per key, with the allocator's own share.
    const std::size_t index_bytes = indexed ? f.members.size() * 64 : 0;
    if (!hold(index_bytes)) return false;
    if (indexed) index.reserve(f.members.size());
    auto placed = [&](const std::string& k) -> json* {
        if (indexed) {
            auto it = index.find(k);
            return it == index.end() ? nullptr : &(object.begin() + it->second)->second;
        }
        for (auto& member : object)
            if (member.first == k) return &member.second;
        return nullptr;
    };
    for (auto& [k, v] : f.members) {
        if (json* same = placed(k)) {
            *same = std::move(v);
            continue;
        }
        // The reserved room never moves, so views of the placed keys stay valid.
        object.emplace_back(std::move(k), std::move(v));
        if (indexed) index.emplace(object.back().first, object.size() - 1);
    }
    f.members.clear();
    index = {};
    release(index_bytes);
    return put(std::move(value));
}

bool TreeBuilder::end_array() {
    Frame& f = frames_[--depth_];
    // The list becomes the array as it is: no second copy of a long array at its end.
    json value(json::value_t::array);
    // The list's used part is the tree's own now (counted by put); only its spare room stays held.
    release(f.items.size() * sizeof(json));
    value.get_ref<json::array_t&>() = std::move(f.items);
    f.items = {};
    return put(std::move(value));
}

Result<json> parse_tree(std::string_view bytes, std::size_t max_depth, std::size_t budget) {
    TreeBuilder builder(max_depth, budget);
    bool ok = false;
    try {
        ok = json::sax_parse(bytes.begin(), bytes.end(), &builder);
    } catch (const json::exception&) {
        return fail(ErrorKind::Json, "malformed JSON");
    }
    if (builder.too_deep()) return fail(ErrorKind::Json, "JSON nested deeper than " + std::to_string(max_depth));
    if (builder.too_costly())
        return fail(ErrorKind::Json, "JSON too large once parsed (over " + std::to_string(budget) + " bytes)");
    // The library's message quotes the input, which may hold a token: keep only the offset.
    if (!ok) return fail(ErrorKind::Json, "malformed JSON at byte " + std::to_string(builder.error_byte()));
    return builder.take();
}

}  // namespace

Result<json> parse_json(std::string_view bytes, JsonLimits limits) {
    if (bytes.size() > limits.max_bytes)
        return fail(ErrorKind::Json, "JSON too large (" + std::to_string(bytes.size()) + " bytes)");
    const std::size_t budget = limits.max_parsed_bytes != 0
                                   ? limits.max_parsed_bytes
                                   : std::min(kParsedBytesCeiling,
                                              std::max(kParsedBytesFloor, bytes.size() * kParsedBytesPerTextByte));
    return parse_tree(bytes, limits.max_depth, budget);
}

Result<json> parse_stored_json(std::string_view bytes) {
    constexpr auto kUnlimited = std::numeric_limits<std::size_t>::max();
    return parse_tree(bytes, kUnlimited, kUnlimited);
}

std::size_t parsed_cost_of(const json& value) {
    std::size_t cost = kValueCost;
    switch (value.type()) {
        case json::value_t::string:
            return cost + kContainerCost + text_cost(value.get_ref<const json::string_t&>().size());
        case json::value_t::object:
            cost += kContainerCost;
            for (const auto& member : value.get_ref<const json::object_t&>())
                cost += kKeyCost + text_cost(member.first.size()) + parsed_cost_of(member.second);
            return cost;
        case json::value_t::array:
            cost += kContainerCost;
            for (const auto& item : value) cost += parsed_cost_of(item);
            return cost;
        default: return cost;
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
    // The members in order, without the library's iterator wrappers: this runs for nearly every
    // field read.
    for (const auto& [name, value] : j.get_ref<const json::object_t&>())
        if (name == key) return &value;
    return nullptr;
}

const std::string* find_string(const json& j, std::string_view key) {
    const json* v = find_member(j, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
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

namespace {

// Bytes a string needs to look at: control characters, the quote, the backslash and anything
// past ASCII. The rest is copied in runs.
constexpr std::array<bool, 256> kAttention = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return t;
}();

// Length of the well-formed UTF-8 sequence at s[0], or 0 (overlong forms, surrogates and values
// past U+10FFFF are not well formed).
std::size_t utf8_sequence(const unsigned char* s, std::size_t left) {
    const unsigned char b0 = s[0];
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < left && s[i] >= lo && s[i] <= hi;
    };
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// The first byte at or after `i` that needs attention, or `n`. Eight bytes at a time: in a word,
// a flag is set for every byte past ASCII, below 0x20, or equal to the quote or the backslash (a
// borrow may also flag bytes above the first real one, which only the first flag matters for).
std::size_t skip_plain(const unsigned char* s, std::size_t i, std::size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
        auto load = [&](std::size_t at) {
            std::uint64_t w = 0;
            std::memcpy(&w, s + at, 8);
            return w;
        };
        auto flags_of = [&](std::uint64_t w) {
            const std::uint64_t quote = w ^ (kOnes * '"');
            const std::uint64_t backslash = w ^ (kOnes * '\\');
            return (w | (w - kOnes * 0x20) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
        };
        for (; i + 8 <= n; i += 8)
            if (const std::uint64_t flags = flags_of(load(i)); flags != 0)
                return i + static_cast<std::size_t>(std::countr_zero(flags) / 8);
        if (i < n && n >= 8) {
            // The last bytes from the word ending the text, moved down to start at `i` and filled
            // up with plain ones: the bytes before `i` may need attention themselves.
            const std::size_t back = 8 * (i - (n - 8));
            const std::uint64_t w = (load(n - 8) >> back) | ((kOnes * 'a') << (64 - back));
            const std::uint64_t flags = flags_of(w);
            return flags != 0 ? i + static_cast<std::size_t>(std::countr_zero(flags) / 8) : n;
        }
    }
    while (i < n && !kAttention[s[i]]) ++i;
    return i;
}

// Text is written into a buffer the thread keeps (nothing to zero, no growth step by step), then
// copied once where it goes. A large text's buffer is not kept.
struct TextBuffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    bool in_use = false;
};
constexpr std::size_t kKeptTextBuffer = 64 * 1024;

class TextWriter {
public:
    TextWriter() : buffer_(kept().in_use ? own_ : kept()) {
        buffer_.in_use = true;
        if (!buffer_.data) {
            buffer_.size = kFirstSize;
            buffer_.data = std::make_unique_for_overwrite<char[]>(buffer_.size);
        }
        cur_ = buffer_.data.get();
        end_ = cur_ + buffer_.size;
    }
    ~TextWriter() {
        buffer_.in_use = false;
        if (buffer_.size > kKeptTextBuffer) {
            buffer_.data.reset();
            buffer_.size = 0;
        }
    }
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]]
            grow(n);
        return cur_;
    }
    void advance(std::size_t n) { cur_ += n; }
    void put(char c) {
        *room(1) = c;
        ++cur_;
    }
    void put(const char* s, std::size_t n) {
        std::memcpy(room(n), s, n);
        cur_ += n;
    }
    std::size_t position() const { return static_cast<std::size_t>(cur_ - buffer_.data.get()); }
    void cut_to(std::size_t pos) { cur_ = buffer_.data.get() + pos; }
    std::string_view text() const { return {buffer_.data.get(), position()}; }

private:
    static constexpr std::size_t kFirstSize = 1024;

    static TextBuffer& kept() {
        thread_local TextBuffer buffer;
        return buffer;
    }

    [[gnu::noinline]] void grow(std::size_t n) {
        const std::size_t used = position();
        const std::size_t size = std::max(2 * buffer_.size, used + n + kFirstSize);
        auto bigger = std::make_unique_for_overwrite<char[]>(size);
        std::memcpy(bigger.get(), buffer_.data.get(), used);
        buffer_.data = std::move(bigger);
        buffer_.size = size;
        cur_ = buffer_.data.get() + used;
        end_ = buffer_.data.get() + size;
    }

    TextBuffer own_;  // when this thread's kept buffer is already being written
    TextBuffer& buffer_;
    char* cur_ = nullptr;
    char* end_ = nullptr;
};

void dump_string(std::string_view text, TextWriter& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = skip_plain(s, 0, n);
    if (i == n) {
        // Most strings (keys, identifiers, plain text): one copy between the quotes.
        char* at = out.room(n + 2);
        at[0] = '"';
        std::memcpy(at + 1, text.data(), n);
        at[n + 1] = '"';
        out.advance(n + 2);
        return;
    }
    const std::size_t start = out.position();
    out.put('"');
    // Plain bytes and well-formed UTF-8 are copied as they are, in runs.
    std::size_t run = 0;
    for (; i < n; i = skip_plain(s, i, n)) {
        const unsigned char c = s[i];
        if (c >= 0x80) {
            do {
                const std::size_t len = utf8_sequence(s + i, n - i);
                if (len == 0) {
                    // Rare: the library's own rules for replacing bad bytes decide the text.
                    out.cut_to(start);
                    const std::string replaced = json(std::string(text))
                                                     .dump(-1, ' ', false, json::error_handler_t::replace);
                    out.put(replaced.data(), replaced.size());
                    return;
                }
                i += len;
            } while (i < n && s[i] >= 0x80);
            continue;
        }
        out.put(text.data() + run, i - run);
        switch (c) {
            case '"': out.put("\\\"", 2); break;
            case '\\': out.put("\\\\", 2); break;
            case '\b': out.put("\\b", 2); break;
            case '\f': out.put("\\f", 2); break;
            case '\n': out.put("\\n", 2); break;
            case '\r': out.put("\\r", 2); break;
            case '\t': out.put("\\t", 2); break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.put(u, sizeof u);
            }
        }
        run = ++i;
    }
    out.put(text.data() + run, n - run);
    out.put('"');
}

template <class Int>
void dump_integer(Int v, TextWriter& out) {
    constexpr std::size_t kMost = 24;  // 20 digits and a sign
    char* at = out.room(kMost);
    auto [end, ec] = std::to_chars(at, at + kMost, v);
    out.advance(static_cast<std::size_t>(end - at));
}

void dump_value(const json& value, TextWriter& out) {
    switch (value.type()) {
        case json::value_t::object: {
            out.put('{');
            bool first = true;
            // The object's own member list: the items() proxies cost more than the text.
            for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
                if (!first) out.put(',');
                first = false;
                dump_string(key, out);
                out.put(':');
                dump_value(member, out);
            }
            out.put('}');
            return;
        }
        case json::value_t::array: {
            out.put('[');
            bool first = true;
            for (const auto& item : value.get_ref<const json::array_t&>()) {
                if (!first) out.put(',');
                first = false;
                dump_value(item, out);
            }
            out.put(']');
            return;
        }
        case json::value_t::string: dump_string(value.get_ref<const std::string&>(), out); return;
        case json::value_t::boolean:
            if (value.get<bool>()) out.put("true", 4);
            else out.put("false", 5);
            return;
        case json::value_t::null: out.put("null", 4); return;
        case json::value_t::number_integer: dump_integer(value.get<std::int64_t>(), out); return;
        case json::value_t::number_unsigned: dump_integer(value.get<std::uint64_t>(), out); return;
        default: {
            // Floats, binary values and discarded ones: rare, and the library's text is the rule.
            const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
            out.put(text.data(), text.size());
        }
    }
}

}  // namespace

void dump_compact_to(const json& value, std::string& out) {
    TextWriter writer;
    dump_value(value, writer);
    out += writer.text();
}

std::string dump_compact(const json& value) {
    TextWriter writer;
    dump_value(value, writer);
    return std::string(writer.text());
}

}  // namespace mx
