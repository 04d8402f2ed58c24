#pragma once
// HTML character references to characters: a short fixed list of names and the numeric forms.
#include <string>
#include <string_view>

namespace kivo::content {

std::string decode_html_entities(std::string_view text);

}  // namespace kivo::content
