#include "ui/room/media_files.h"

#include <gtest/gtest.h>

using namespace kivo::ui::room;

// Only declared video types open, each with its own extension; the sender's name never picks it.
TEST(VideoExtension, FromTheDeclaredTypeAlone) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"video/mp4", "mp4"},
        {"VIDEO/MP4", "mp4"},
        {" video/webm ; codecs=\"vp9\"", "webm"},
        {"video/quicktime", "mov"},
        {"video/x-matroska", "mkv"},
        {"video/", std::nullopt},
        {"video/x-unknown", std::nullopt},
        {"application/x-msdownload", std::nullopt},
        {"application/x-desktop", std::nullopt},
        {"text/html", std::nullopt},
        {"image/png", std::nullopt},
        {"", std::nullopt},
        {"video/mp4x", std::nullopt},
    };
    for (const auto& [mime, want] : cases) EXPECT_EQ(video_extension(mime), want) << mime;
}

// The stem is the last path component, without control or direction marks, leading dots or the
// sender's own extension; nothing usable left gives a fixed one.
TEST(VideoFileStem, TheSafeLastComponentWithoutItsExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"clip.mp4", "clip"},
        {"../../.config/autostart/x.desktop", "x"},
        {"C:\\Users\\bob\\отпуск.mov", "отпуск"},
        {"report\u202Egpj.exe", "reportgpj"},
        {"..", "видео"},
        {"", "видео"},
        {"...hidden.mkv", "hidden"},
        {"bell\x07.mp4", "bell"},
        {"a.b.c", "a.b"},
        {"folder/", "видео"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(video_file_stem(name), want) << name;
}
