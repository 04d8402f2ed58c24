#pragma once
// The one entry that turns a text-like message body into display text: the HTML form when there is
// one, else the plain body with fenced blocks and inline code; then web links, bare user ids and the
// places that name the signed-in user are marked.
#include <optional>
#include <string>
#include <string_view>

#include "content/rendered_body.h"

namespace kivo::content {

RenderedBody render_html_body(std::string_view plain_body, const std::optional<std::string>& html_body,
                              std::string_view own_user_id);

RenderedBody render_plain_body(std::string_view plain_body);
void detect_links(RenderedBody& body);
void mark_own_mentions(RenderedBody& body, std::string_view own_user_id);

}  // namespace kivo::content
