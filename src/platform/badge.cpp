// The badge picture: a red disc with the count, drawn the same way wherever it is shown.
#include <algorithm>
#include <cmath>

#include "platform/desktop.h"

namespace kivo::platform {

namespace {

// Works out how much of a pixel the disc covers, from 0 outside to 1 inside with a soft edge one
// pixel wide, and derives the badge bytes from it. badge_disc and seal_badge_alpha share this
// measure, so they agree on which pixels are solid: (0,15) lies about 15.51 from the centre and
// gets 0.49.
double coverage(int x, int y) {
    const double dx = x - 15.5, dy = y - 15.5;
    return std::clamp(16.0 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
}

}  // namespace

std::string badge_label(std::uint64_t count) { return count < 100 ? std::to_string(count) : std::string("99+"); }

std::string badge_tooltip(std::uint64_t count) { return "Непрочитанных чатов: " + std::to_string(count); }

int badge_font_height(std::string_view label) { return label.size() < 3 ? 20 : 14; }

BadgePixels badge_disc() {
    BadgePixels px{};
    for (int y = 0; y < kBadgeSize; ++y) {
        for (int x = 0; x < kBadgeSize; ++x) {
            const double c = coverage(x, y);
            auto* p = &px[static_cast<std::size_t>(y * kBadgeSize + x) * 4];
            // Colour and alpha are scaled by the same coverage, so the pixels are premultiplied;
            // at 0.5 they are 14, 21, 98, 127.
            p[0] = static_cast<std::uint8_t>(28 * c);
            p[1] = static_cast<std::uint8_t>(43 * c);
            p[2] = static_cast<std::uint8_t>(196 * c);
            p[3] = static_cast<std::uint8_t>(255 * c);
        }
    }
    return px;
}

// Restores only the alpha of fully covered pixels; edge pixels keep their partial alpha.
void seal_badge_alpha(BadgePixels& pixels) {
    for (int y = 0; y < kBadgeSize; ++y)
        for (int x = 0; x < kBadgeSize; ++x)
            if (coverage(x, y) >= 1.0) pixels[static_cast<std::size_t>(y * kBadgeSize + x) * 4 + 3] = 255;
}

}  // namespace kivo::platform
