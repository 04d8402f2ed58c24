// The colour emoji font on a freedesktop system. Fontconfig's own fallback for emoji is often a
// monochrome face (DejaVu Sans has outlines for many of them), and a joined sequence drawn from two
// faces falls apart; naming the colour font after the UI fonts draws every emoji from it.
#include <QFontDatabase>

#include "platform/platform.h"

namespace kivo::platform {

QStringList colour_emoji_fonts() {
    const QString noto = QStringLiteral("Noto Color Emoji");
    if (QFontDatabase::families().contains(noto)) return {noto};
    return {};
}

}  // namespace kivo::platform
