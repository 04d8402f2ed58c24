#pragma once
// A small, forgiving reader of Matrix message HTML: tags by name, attributes by substring, text kept
// for tags it does not know. It never fails, never fetches anything and runs in time linear in the input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "content/rendered_body.h"

namespace kivo::content {

RenderedBody read_html_body(std::string_view html);

// The value of `name="..."` (or with apostrophes) anywhere in a tag's text, as written.
std::optional<std::string> html_attribute(std::string_view tag_text, std::string_view name);

// A permalink to a user, a room or an alias (an event link begins with its room id).
bool is_entity_permalink(std::string_view link);

std::optional<std::uint64_t> parse_list_start(std::string_view value);

struct HtmlTextFlags {
    bool pending_break = false;
    bool pending_gap = false;
    bool after_marker = false;
};

void append_html_text(RenderedBody& body, std::string_view segment, const RunStyle& style, HtmlTextFlags& flags);

}  // namespace kivo::content
