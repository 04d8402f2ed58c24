#pragma once
// UTF-8 text of the logic layers to Qt text, at the model boundary.
#include <QString>
#include <string_view>

namespace kivo::ui {

inline QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace kivo::ui
