#pragma once
// The user's preferences and their file "prefs.json" in the data directory.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::prefs {

enum class ThemeMode { Light, Dark, Auto };

// The homeserver the sign-in view offers before the user has chosen one.
inline constexpr std::string_view kDefaultServer = "matrix.org";

// Field order is the key order of the file.
struct Prefs {
    float sidebar_width = 320.0f;
    std::string last_server{kDefaultServer};
    std::vector<std::string> extra_servers;
    std::vector<std::string> recent_emoji;
    bool notifications = true;
    bool notification_sound = true;
    bool notification_preview = true;
    bool mentions_only_large = true;
    ThemeMode theme = ThemeMode::Auto;
    bool show_preview = true;
    bool show_state_events = true;
    bool show_typing = true;
    bool show_receipts = true;
    bool link_previews = false;
    std::string changelog_seen;
    bool send_on_enter = true;
    bool show_members = true;
    bool index_history = true;

    bool operator==(const Prefs&) const = default;

    // Reads data_dir/prefs.json; anything unusable gives the defaults. Never fails.
    static Prefs load(const std::filesystem::path& data_dir);
    // The whole record from the file's bytes, or nothing when the file is unusable.
    static std::optional<Prefs> parse(std::string_view bytes);
    // The exact bytes of the file.
    static std::string to_json(const Prefs& prefs);
    // Rewrites data_dir/prefs.json; a failure is logged, never reported.
    static void save(const Prefs& prefs, const std::filesystem::path& data_dir);
};

// Selects one of the flags the settings switch rows flip.
using FlagSelector = bool Prefs::*;

// The process's one record: every change is followed by a rewrite of the whole file.
class PrefsStore {
public:
    PrefsStore(std::filesystem::path data_dir, Prefs initial);

    const Prefs& get() const { return prefs_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }

    void remember_server(const std::string& server);
    void set_last_server(std::string server);
    void set_theme(ThemeMode mode);
    void toggle_index_history();
    void set_sidebar_width(float width);
    void toggle_flag(FlagSelector flag);
    void set_show_members(bool on);
    void set_changelog_seen(std::string version);
    // For changes owned elsewhere (the emoji picker's recent list); saves the same way.
    void update(const std::function<void(Prefs&)>& change);

private:
    void save() const;

    std::filesystem::path data_dir_;
    Prefs prefs_;
};

std::string_view theme_mode_name(ThemeMode mode);

}  // namespace kivo::prefs
