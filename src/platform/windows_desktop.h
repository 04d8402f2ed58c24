#pragma once
// The Windows desktop calls below the Qt layer: the taskbar overlay and its icon. Windows only.
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kivo::platform::windows {

inline constexpr wchar_t kAppUserModelId[] = L"chat.kivo.desktop";

// The system's text for an HRESULT, with the code: "Access is denied. (0x80070005)".
std::string hresult_text(HRESULT hr);

// The 32 x 32 badge icon with the label in white on the red disc; the caller destroys it.
Result<HICON> draw_badge_icon(std::string_view label);

// Applies one count to the window's taskbar button: 0 removes the overlay.
Result<void> set_overlay_icon(std::uint32_t count, HWND window);

// The badge with the per-thread last count: unchanged counts cost a comparison, a failure leaves
// the last count as it was so the next call tries again.
void set_taskbar_badge(HWND window, std::uint32_t count);

}  // namespace kivo::platform::windows
