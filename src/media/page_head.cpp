/*
 * Scans raw page text for meta tags and a title and turns them into the short texts of a link
 * card. Attributes are collected undecoded, the first usable tag for a key wins, and a preference
 * list then picks one value per field. Entities are decoded and white space tidied after that
 * choice. Until then the picked values are views into the input or into the local list of tags, so
 * both must stay unchanged.
 */
#include "media/page_head.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>
#include <utility>
#include <vector>

#include "content/entities.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace kivo::media {
namespace {

// The cast matters: passing a negative char to std::tolower is undefined, and UTF-8 bytes above
// 0x7F are negative where char is signed.
char fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

using kivo::unicode::is_white_space;

// Decodes on a copy of the index, so `i` moves past a code point once it is known to be white
// space. Returns s.size() when nothing else follows.
std::size_t skip_white_space(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        std::size_t next = i;
        if (!is_white_space(utf8::next(s, next))) break;
        i = next;
    }
    return i;
}

bool is_blank(std::string_view s) { return skip_white_space(s, 0) == s.size(); }

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '_'; }

// Takes the text between "<meta" and ">" and returns name and value pairs in order, names in lower
// case and values as written. Characters that cannot start a name, such as "/", are skipped, and a
// name without "=" yields no pair.
std::vector<std::pair<std::string, std::string>> read_attributes(std::string_view tag) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    while (true) {
        while (i < tag.size() && !std::isalpha(static_cast<unsigned char>(tag[i]))) ++i;
        if (i >= tag.size()) return out;
        std::size_t end = i;
        while (end < tag.size() && is_name_char(tag[end])) ++end;
        std::string name(tag.substr(i, end - i));
        for (char& c : name) c = fold(c);
        i = skip_white_space(tag, end);
        if (i >= tag.size() || tag[i] != '=') continue;
        i = skip_white_space(tag, i + 1);
        std::string value;
        if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
            const char quote = tag[i];
            const auto close = tag.find(quote, i + 1);
            // Without a closing quote the value runs to the end of the tag, which also ends the
            // outer loop.
            const std::size_t stop = close == std::string_view::npos ? tag.size() : close;
            value = std::string(tag.substr(i + 1, stop - i - 1));
            i = close == std::string_view::npos ? tag.size() : close + 1;
        } else {
            std::size_t stop = i;
            while (stop < tag.size()) {
                std::size_t next = stop;
                if (tag[stop] == '>' || is_white_space(utf8::next(tag, next))) break;
                stop = next;
            }
            value = std::string(tag.substr(i, stop - i));
            i = stop;
        }
        out.emplace_back(std::move(name), std::move(value));
    }
}

}  // namespace

// An empty needle finds nothing. The loop bound keeps the comparison inside the haystack, so a
// `from` near or past the end simply gives no match.
std::optional<std::size_t> find_ignore_ascii_case(std::string_view haystack, std::string_view needle,
                                                  std::size_t from) {
    if (needle.empty() || haystack.size() < needle.size()) return std::nullopt;
    const char first = fold(needle.front());
    for (std::size_t i = from; i + needle.size() <= haystack.size(); ++i) {
        if (fold(haystack[i]) != first) continue;
        std::size_t k = 1;
        while (k < needle.size() && fold(haystack[i + k]) == fold(needle[k])) ++k;
        if (k == needle.size()) return i;
    }
    return std::nullopt;
}

// Decodes entities before splitting, so a space written as &#32; is collapsed like a typed one.
// Text with no words left gives nothing instead of an empty string.
std::optional<std::string> clean_preview_text(const std::optional<std::string_view>& text, std::size_t limit) {
    if (!text) return std::nullopt;
    const std::string decoded = kivo::content::decode_html_entities(*text);
    std::string joined;
    std::size_t i = 0;
    while (i < decoded.size()) {
        i = skip_white_space(decoded, i);
        std::size_t end = i;
        while (end < decoded.size()) {
            std::size_t next = end;
            if (is_white_space(utf8::next(decoded, next))) break;
            end = next;
        }
        if (end > i) {
            if (!joined.empty()) joined += ' ';
            joined.append(decoded, i, end - i);
        }
        i = end;
    }
    if (joined.empty()) return std::nullopt;
    std::size_t chars = 0;
    // The limit counts code points, and `k` stands on a code point boundary, so the cut cannot
    // split a character. The ellipsis comes on top of the limit: with a limit of 3, "abcd" becomes
    // "abc…" while "abc" stays whole.
    for (std::size_t k = 0; k < joined.size(); utf8::next(joined, k)) {
        if (chars == limit) {
            joined.resize(k);
            joined += "\u2026";
            return joined;
        }
        ++chars;
    }
    return joined;
}

PageHead parse_link_preview_html(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> meta;
    std::unordered_set<std::string> keys;
    std::size_t p = 0;
    while (true) {
        const auto at = find_ignore_ascii_case(text, "<meta", p);
        if (!at) break;
        const auto gt = text.find('>', *at + 5);
        if (gt == std::string_view::npos) break;
        std::optional<std::string> key;
        std::optional<std::string> content;
        for (auto& [name, value] : read_attributes(text.substr(*at + 5, gt - *at - 5))) {
            if (name == "content") content = value;
            else if (!key && (name == "property" || name == "name")) {
                std::string k = value;
                for (char& c : k) c = fold(c);
                key = std::move(k);
            }
        }
        // The key is claimed last in this test, so a tag without content does not block a later
        // complete one with the same key.
        if (key && content && keys.insert(*key).second) meta.emplace_back(std::move(*key), std::move(*content));
        p = gt + 1;
    }
    std::optional<std::string_view> title_text;
    if (const auto t = find_ignore_ascii_case(text, "<title")) {
        if (const auto gt = text.find('>', *t); gt != std::string_view::npos) {
            if (const auto end = find_ignore_ascii_case(text, "</title>", gt + 1)) {
                title_text = text.substr(gt + 1, *end - gt - 1);
            }
        }
    }
    // Order of preference comes from the list passed in, not from the page. With a blank
    // "og:title" and a "twitter:title" of "News", the first is passed over and "News" is returned.
    auto pick = [&](std::initializer_list<const char*> keys) -> std::optional<std::string_view> {
        for (const char* k : keys) {
            for (const auto& [key, value] : meta) {
                if (key == k && !is_blank(value)) return std::string_view(value);
            }
        }
        return std::nullopt;
    };
    PageHead head;
    auto title = pick({"og:title", "twitter:title"});
    // The title element is a fallback for when neither meta title has text.
    head.title = clean_preview_text(title ? title : title_text, 200);
    head.description = clean_preview_text(pick({"og:description", "twitter:description", "description"}), 300);
    // An address is decoded and trimmed but not shortened, since a cut one would no longer lead to
    // the image.
    if (auto image = pick({"og:image:secure_url", "og:image", "og:image:url", "twitter:image", "twitter:image:src"})) {
        head.image = kivo::unicode::trim_white_space(kivo::content::decode_html_entities(*image));
    }
    head.site_name = clean_preview_text(pick({"og:site_name"}), 60);
    return head;
}

}  // namespace kivo::media
