/*
 * Converts the preferences record to and from its JSON text and keeps the file in step with the
 * copy in memory. Reading goes from bytes through a strict JSON parse to one typed read per field,
 * where a field is known by its position in the key table; that position serves both the object
 * form and the array form. One bad value rejects the whole record, and loading then falls back to
 * the defaults. Writing builds the text by hand in a fixed order. The store's setters change its
 * record first and then rewrite the file before they return.
 */
#include "shell/prefs.h"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "core/files.h"
#include "core/log.h"
#include "shell/float_text.h"

namespace kivo::prefs {
namespace {

using json = nlohmann::ordered_json;

// Thrown from inside the parser callback to abandon the parse. Returning false there would merely
// drop one value and carry on. parse_document catches it, so it does not reach callers.
struct Unusable {};

// Keys in declaration order; also the order of the array form.
constexpr std::array<std::string_view, 18> kKeys = {
    "sidebar_width",      "last_server",          "extra_servers",       "recent_emoji",  "notifications",
    "notification_sound", "notification_preview", "mentions_only_large", "theme",         "show_preview",
    "show_state_events",  "show_typing",          "show_receipts",       "link_previews", "changelog_seen",
    "send_on_enter",      "show_members",         "index_history",
};

// Gives the position in kKeys, for example 8 for "theme", or -1 for an unknown name. These
// positions are the case labels of flag_at and read_field, so a key inserted in the middle shifts
// the labels in both.
int key_index(std::string_view key) {
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (kKeys[i] == key) return static_cast<int>(i);
    return -1;
}

// The pointer leads into p and lives as long as p does. Positions of fields that are not booleans
// (0 to 3, 8 and 14) give null, as does anything out of range.
bool* flag_at(Prefs& p, int index) {
    switch (index) {
        case 4: return &p.notifications;
        case 5: return &p.notification_sound;
        case 6: return &p.notification_preview;
        case 7: return &p.mentions_only_large;
        case 9: return &p.show_preview;
        case 10: return &p.show_state_events;
        case 11: return &p.show_typing;
        case 12: return &p.show_receipts;
        case 13: return &p.link_previews;
        case 15: return &p.send_on_enter;
        case 16: return &p.show_members;
        case 17: return &p.index_history;
        default: return nullptr;
    }
}

// Matches the exact lower-case names; "Dark" gives nothing, which makes read_field reject the
// value.
std::optional<ThemeMode> theme_from_name(std::string_view name) {
    if (name == "light") return ThemeMode::Light;
    if (name == "dark") return ThemeMode::Dark;
    if (name == "auto") return ThemeMode::Auto;
    return std::nullopt;
}

// All or nothing: out is replaced only after every element has proved to be a string. ["a", 1]
// returns false and leaves out as it was, while [] empties it.
bool read_string_list(const json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_string()) return false;
        list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return true;
}

// Reads one field from its JSON value; false when the value has the wrong type.
bool read_field(int index, const json& v, Prefs& p) {
    switch (index) {
        case 0:
            // The library's integer test is also true for unsigned numbers, so the second test
            // leaves the signed ones. A parsed -5 comes here and 320 goes to the next branch;
            // reading each by its own type keeps values above the signed range from wrapping.
            if (v.is_number_integer() && !v.is_number_unsigned()) {
                p.sidebar_width = static_cast<float>(v.get<std::int64_t>());
            } else if (v.is_number_unsigned()) {
                p.sidebar_width = static_cast<float>(v.get<std::uint64_t>());
            } else if (v.is_number_float()) {
                p.sidebar_width = static_cast<float>(v.get<double>());
            } else {
                return false;
            }
            return true;
        case 1:
        case 14:
            if (!v.is_string()) return false;
            (index == 1 ? p.last_server : p.changelog_seen) = v.get<std::string>();
            return true;
        case 2: return read_string_list(v, p.extra_servers);
        case 3: return read_string_list(v, p.recent_emoji);
        case 8: {
            // Two spellings are accepted: the plain string "dark", or an object with that single
            // name and a null value, {"dark": null}.
            std::optional<ThemeMode> mode;
            if (v.is_string()) {
                mode = theme_from_name(v.get_ref<const std::string&>());
            } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
                mode = theme_from_name(v.begin().key());
            }
            if (!mode) return false;
            p.theme = *mode;
            return true;
        }
        default: {
            // The remaining positions are the flags. The type is strict: 0, 1 or "true" is
            // refused, not converted.
            bool* flag = flag_at(p, index);
            if (!flag || !v.is_boolean()) return false;
            *flag = v.get<bool>();
            return true;
        }
    }
}

constexpr int kMaxDepth = 128;

// One JSON value with nothing but white space around it, at most kMaxDepth levels deep and
// without a repeated field name at the top level.
std::optional<json> parse_document(std::string_view bytes) {
    // The JSON reader would skip a byte-order mark; the file format does not allow one.
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    std::set<std::string, std::less<>> seen;
    // The depth passed in is the number of containers already open. The outermost one starts at 0,
    // so 128 nested levels pass and the 129th, starting at 128, is refused. Names of the outermost
    // object arrive with depth 1.
    auto check = [&](int depth, json::parse_event_t event, json& parsed) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxDepth)
            throw Unusable{};
        if (event == json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            // Only names from kKeys are tracked: a second "theme" rejects the document, while a
            // repeated unknown name is let through, since parse skips it anyway.
            if (key_index(key) >= 0 && !seen.insert(key).second) throw Unusable{};
        }
        return true;
    };
    try {
        // Syntax errors and text after the value arrive as library exceptions, caught below with
        // the same outcome as Unusable.
        return json::parse(bytes.begin(), bytes.end(), check, /*allow_exceptions=*/true);
    } catch (const Unusable&) {
        return std::nullopt;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

void write_string(std::string& out, const std::string& s) {
    out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// One element per line, indented by four, with the closing bracket at the two-space level of the
// record's keys.
void write_list(std::string& out, const std::vector<std::string>& list) {
    if (list.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < list.size(); ++i) {
        out += "    ";
        write_string(out, list[i]);
        if (i + 1 < list.size()) out += ',';
        out += '\n';
    }
    out += "  ]";
}

}  // namespace

// Gives the names that theme_from_name reads back, so a written theme survives a reload. Auto
// shares the final return.
std::string_view theme_mode_name(ThemeMode mode) {
    switch (mode) {
        case ThemeMode::Light: return "light";
        case ThemeMode::Dark: return "dark";
        case ThemeMode::Auto: break;
    }
    return "auto";
}

// Starts from the defaults, so a missing key keeps its default: {"theme":"dark"} changes the theme
// alone. An unknown key is skipped, but a known key with a wrong type discards the fields already
// read too.
std::optional<Prefs> Prefs::parse(std::string_view bytes) {
    auto doc = parse_document(bytes);
    if (!doc) return std::nullopt;
    Prefs p;
    if (doc->is_object()) {
        for (auto it = doc->begin(); it != doc->end(); ++it) {
            int index = key_index(it.key());
            if (index >= 0 && !read_field(index, it.value(), p)) return std::nullopt;
        }
        return p;
    }
    if (doc->is_array()) {
        // Values are taken by position and a short array leaves the rest at their defaults: [280]
        // sets just the sidebar width. More than 18 values are refused, which also keeps the index
        // within the known fields.
        if (doc->size() > kKeys.size()) return std::nullopt;
        for (std::size_t i = 0; i < doc->size(); ++i)
            if (!read_field(static_cast<int>(i), (*doc)[i], p)) return std::nullopt;
        return p;
    }
    return std::nullopt;
}

Prefs Prefs::load(const std::filesystem::path& data_dir) {
    auto bytes = kivo::read_file(data_dir / "prefs.json");
    if (!bytes) return Prefs{};
    return parse(*bytes).value_or(Prefs{});
}

std::string Prefs::to_json(const Prefs& p) {
    std::string out = "{\n";
    // The last flag drops the comma. It belongs to the final member alone, because a comma before
    // the closing brace would make parse reject the file.
    auto member = [&](std::string_view key, auto&& write_value, bool last = false) {
        out += "  \"";
        out += key;
        out += "\": ";
        write_value();
        out += last ? "\n" : ",\n";
    };
    auto flag = [&](std::string_view key, bool value, bool last = false) {
        member(
            key, [&] { out += value ? "true" : "false"; }, last);
    };
    // A width that is not finite would be written as null, which makes the whole file unreadable
    // at the next start; the default width keeps the rest of the record.
    member("sidebar_width",
           [&] { out += format_json_float(std::isfinite(p.sidebar_width) ? p.sidebar_width : Prefs{}.sidebar_width); });
    member("last_server", [&] { write_string(out, p.last_server); });
    member("extra_servers", [&] { write_list(out, p.extra_servers); });
    member("recent_emoji", [&] { write_list(out, p.recent_emoji); });
    flag("notifications", p.notifications);
    flag("notification_sound", p.notification_sound);
    flag("notification_preview", p.notification_preview);
    flag("mentions_only_large", p.mentions_only_large);
    member("theme", [&] {
        out += '"';
        out += theme_mode_name(p.theme);
        out += '"';
    });
    flag("show_preview", p.show_preview);
    flag("show_state_events", p.show_state_events);
    flag("show_typing", p.show_typing);
    flag("show_receipts", p.show_receipts);
    flag("link_previews", p.link_previews);
    member("changelog_seen", [&] { write_string(out, p.changelog_seen); });
    flag("send_on_enter", p.send_on_enter);
    flag("show_members", p.show_members);
    flag("index_history", p.index_history, true);
    out += '}';
    return out;
}

void Prefs::save(const Prefs& prefs, const std::filesystem::path& data_dir) {
    const std::string bytes = to_json(prefs);
    // A failure to create the directory is not examined here; what gets reported is the outcome of
    // the write below.
    std::error_code ignored;
    std::filesystem::create_directories(data_dir, ignored);
    // Written whole through a temporary file: a crash in the middle of a write must not leave a
    // cut file behind, which would reset every preference at the next start.
    auto written = kivo::write_file_atomic(data_dir / "prefs.json", bytes);
    if (!written) kivo::log::get("kivo::prefs")->warn("настройки не сохранились: {}", written.error().display());
}

PrefsStore::PrefsStore(std::filesystem::path data_dir, Prefs initial)
    : data_dir_(std::move(data_dir)), prefs_(std::move(initial)) {}

void PrefsStore::save() const { Prefs::save(prefs_, data_dir_); }

// Compares the text exactly, so each spelling is kept once. The file is rewritten even when the
// server was already listed.
void PrefsStore::remember_server(const std::string& server) {
    auto& list = prefs_.extra_servers;
    if (std::find(list.begin(), list.end(), server) == list.end()) list.push_back(server);
    save();
}

void PrefsStore::set_last_server(std::string server) {
    prefs_.last_server = std::move(server);
    save();
}

void PrefsStore::set_theme(ThemeMode mode) {
    prefs_.theme = mode;
    save();
}

void PrefsStore::toggle_index_history() {
    prefs_.index_history = !prefs_.index_history;
    save();
}

void PrefsStore::set_sidebar_width(float width) {
    prefs_.sidebar_width = width;
    save();
}

// The selector is a pointer to a member of Prefs, so one method serves every boolean field; it
// must not be null.
void PrefsStore::toggle_flag(FlagSelector flag) {
    prefs_.*flag = !(prefs_.*flag);
    save();
}

void PrefsStore::set_show_members(bool on) {
    prefs_.show_members = on;
    save();
}

void PrefsStore::set_changelog_seen(std::string version) {
    prefs_.changelog_seen = std::move(version);
    save();
}

// The callback edits the live record directly and runs to its end before the save. If it throws,
// nothing is written, but the changes it made so far stay in memory.
void PrefsStore::update(const std::function<void(Prefs&)>& change) {
    change(prefs_);
    save();
}

}  // namespace kivo::prefs
