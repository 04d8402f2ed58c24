#pragma once
// The four texts of a link card (title, description, image address, site name) picked from the meta
// tags and the title of a page head. A scanner of its own, not an HTML parser.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::media {

struct PageHead {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> image;
    std::optional<std::string> site_name;
};

PageHead parse_link_preview_html(std::string_view text);

std::optional<std::string> clean_preview_text(const std::optional<std::string_view>& text, std::size_t limit);

// The page bytes as UTF-8 text: the charset from the content type, else from the page's first 4,096
// bytes, else UTF-8; a byte-order mark wins. Never fails: bad bytes become U+FFFD.
std::string decode_html_charset(std::string_view page, std::string_view content_type);

// First position of `needle` in `haystack` with ASCII letters compared in one case.
std::optional<std::size_t> find_ignore_ascii_case(std::string_view haystack, std::string_view needle,
                                                  std::size_t from = 0);

}  // namespace kivo::media
