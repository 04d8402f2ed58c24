#pragma once
// One line of readable text from a message body, for previews and notifications.
#include <string>
#include <string_view>

namespace kivo::content {

std::string clean_plain_body(std::string_view body);

}  // namespace kivo::content
