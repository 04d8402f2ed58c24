#pragma once
// The built-in line icons, drawn on a 16 x 16 grid and turned into SVG documents on request.
#include <optional>
#include <string>
#include <string_view>

namespace kivo::ui {

enum class IconName {
    Plus,
    Search,
    Members,
    Info,
    Smile,
    Send,
    Lock,
    Bell,
    BellDot,
    BellOff,
    Phone,
    ChevronDown,
    ChevronLeft,
    Copy,
    Check,
    Download,
    Pin,
    Folder,
    Xmark,
    Reply,
    AddReaction,
    Clock,
    Play,
    Pause,
    Paperclip,
    ChevronRight,
    ChevronUp,
    Crown,
};
inline constexpr int kIconCount = 28;

struct IconPaths {
    std::string_view stroke;  // may be empty
    std::string_view fill;    // may be empty
};

std::string_view icon_name(IconName icon);
std::optional<IconName> icon_from_name(std::string_view name);
std::optional<IconPaths> icon_path_data(std::string_view name);

inline constexpr std::string_view kIconPrefix = "kivo-icon/";

// "kivo-icon/{name}/{size}/{stroke}.svg" with the shortest decimal forms of the two numbers.
std::string icon_asset_path(IconName icon, float size, float stroke);

// The SVG document of a "kivo-icon/" path: the stroke is scaled so that the line is `stroke`
// pixels wide at `size` pixels. Nothing when the path does not name an icon.
std::optional<std::string> icon_document(std::string_view path);

}  // namespace kivo::ui
