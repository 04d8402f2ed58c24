/*
 * Turns typed search text into a SearchQuery in one left-to-right pass over UTF-8.
 * parse_search_query cuts off one item at a time, either a quoted phrase or a run up to white
 * space. It records the item as a sender, room or date operator, or hands it to place, which
 * tokenizes it and files it as a word, phrase or exclusion. Items that yield no words are dropped
 * without an error. The date readers share a position that each step moves forward, and is_active
 * decides whether the finished query is enough to search with.
 */
#include "search/query.h"

#include <algorithm>
#include <charconv>

#include "core/civil_date.h"
#include "core/unicode.h"
#include "core/utf8.h"
#include "search/text.h"

namespace kivo::search {
namespace {

// Returns 0 for a character that opens no quotation, so callers use the result both as the test
// and as the mark to look for. A phrase opened with « ends only at », not at a plain quote.
char32_t closing_mark(char32_t open) {
    switch (open) {
        case U'"': return U'"';
        case U'«': return U'»';
        case U'“': return U'”';
        default: return 0;
    }
}

// Decodes without moving the caller's position. 0 means the end of the text, which closing_mark
// treats as no quote.
char32_t peek(std::string_view text, std::size_t pos) {
    std::size_t p = pos;
    return pos < text.size() ? utf8::next(text, p) : 0;
}

// The punctuation here shares its keys with letters on layouts such as Russian ЙЦУКЕН, so it can
// be part of a word typed in the wrong layout.
bool is_layout_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'' || c == ',' || c == '.' || c == ';' ||
           c == '[' || c == ']';
}

using kivo::days_from_civil;

// The month is checked first because it indexes kDays. 2000 is a leap year and 1900 is not, so
// February 29 passes only in the former.
bool valid_date(std::int64_t y, unsigned m, unsigned d) {
    if (m < 1 || m > 12 || d < 1) return false;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + ((m == 2 && leap) ? 1 : 0);
}

// Reads an unsigned number of min..max digits at `pos`.
bool read_number(std::string_view s, std::size_t& pos, std::size_t min_digits, std::size_t max_digits,
                 std::int64_t& out) {
    // Stops after max_digits even if more digits follow; the caller's next separator or end check
    // then fails, so a day of "123" is refused. `pos` moves only on success.
    std::size_t end = pos;
    while (end < s.size() && end - pos < max_digits && s[end] >= '0' && s[end] <= '9') ++end;
    if (end - pos < min_digits) return false;
    auto [p, ec] = std::from_chars(s.data() + pos, s.data() + end, out);
    if (ec != std::errc() || p != s.data() + end) return false;
    pos = end;
    return true;
}

bool read_sep(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

bool read_year(std::string_view s, std::size_t& pos, std::int64_t& year) {
    bool negative = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        negative = s[pos] == '-';
        ++pos;
    }
    // Six digits at most keep the later multiplication to milliseconds far inside 64 bits.
    if (!read_number(s, pos, 1, 6, year)) return false;
    if (negative) year = -year;
    return true;
}

std::optional<std::int64_t> to_millis(std::int64_t y, std::int64_t m, std::int64_t d) {
    // The ranges are checked before the casts, which would turn a negative value into a huge
    // unsigned one. 1970-01-02 is day 1 and gives 86'400'000.
    if (m < 1 || m > 12 || d < 1 || d > 31 || !valid_date(y, static_cast<unsigned>(m), static_cast<unsigned>(d)))
        return std::nullopt;
    return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86'400'000;
}

// "%Y-%m-%d"
std::optional<std::int64_t> parse_ymd(std::string_view s) {
    std::size_t pos = 0;
    std::int64_t y, m, d;
    // The final position check refuses trailing text, such as "2024-05-17x".
    if (!read_year(s, pos, y) || !read_sep(s, pos, '-') || !read_number(s, pos, 1, 2, m) || !read_sep(s, pos, '-') ||
        !read_number(s, pos, 1, 2, d) || pos != s.size())
        return std::nullopt;
    return to_millis(y, m, d);
}

// "%d.%m.%Y"
std::optional<std::int64_t> parse_dmy(std::string_view s) {
    std::size_t pos = 0;
    std::int64_t y, m, d;
    if (!read_number(s, pos, 1, 2, d) || !read_sep(s, pos, '.') || !read_number(s, pos, 1, 2, m) ||
        !read_sep(s, pos, '.') || !read_year(s, pos, y) || pos != s.size())
        return std::nullopt;
    return to_millis(y, m, d);
}

// `text` is tokenized, while `raw` keeps the typed form, including a final "*" that makes a single
// word a prefix. The word limit applies to one item, not to the whole query. A quoted single word
// becomes a phrase of one word, so it is never a prefix.
void place(SearchQuery& query, std::string_view text, bool negated, bool quoted, std::string_view raw) {
    WordList words;
    for (auto& token : tokenize_text(text, kMaxQueryWords)) words.push_back(std::move(token.word));
    if (words.empty()) return;
    if (negated) {
        query.excluded.push_back(std::move(words));
        return;
    }
    if (!quoted && words.size() == 1) {
        query.words.push_back({std::move(words.front()), std::string(raw), raw.ends_with('*')});
        return;
    }
    // Has to run before `words` is moved away below, since the map key is a copy of it. If two
    // items give the same words, the later spelling stays.
    if (!quoted && std::all_of(raw.begin(), raw.end(), is_layout_char)) query.layout_words[words] = std::string(raw);
    query.phrases.push_back(std::move(words));
}

}  // namespace

// Tries full dates first, then completes a shorter one with its first day. "2024-05" is read as
// 2024-05-01 on the third attempt; "2024" needs the fourth and becomes 2024-01-01, or
// 1'704'067'200'000 ms.
std::optional<std::int64_t> parse_search_date(std::string_view operand) {
    if (auto v = parse_ymd(operand)) return v;
    if (auto v = parse_dmy(operand)) return v;
    if (auto v = parse_ymd(std::string(operand) + "-01")) return v;
    if (auto v = parse_ymd(std::string(operand) + "-01-01")) return v;
    return std::nullopt;
}

SearchQuery parse_search_query(std::string_view text) {
    SearchQuery query;
    std::size_t pos = 0;
    while (true) {
        while (pos < text.size()) {
            std::size_t next = pos;
            if (!unicode::is_white_space(utf8::next(text, next))) break;
            pos = next;
        }
        if (pos >= text.size()) break;

        bool negated = false;
        // A minus negates only when a character other than white space follows directly; otherwise
        // it stays in the item as text.
        if (text[pos] == '-') {
            const std::size_t after = pos + 1;
            if (after < text.size() && !unicode::is_white_space(peek(text, after))) {
                negated = true;
                pos = after;
            }
        }

        const char32_t first = peek(text, pos);
        if (const char32_t close = closing_mark(first)) {
            std::size_t p = pos;
            utf8::next(text, p);
            const std::size_t begin = p;
            // These defaults cover a phrase that is never closed: it runs to the end of the text
            // and parsing stops there.
            std::size_t end = text.size();
            std::size_t resume = text.size();
            while (p < text.size()) {
                const std::size_t at = p;
                if (utf8::next(text, p) == close) {
                    end = at;
                    resume = p;
                    break;
                }
            }
            const std::string_view phrase = text.substr(begin, end - begin);
            place(query, phrase, negated, true, phrase);
            pos = resume;
            continue;
        }

        std::string item;
        while (pos < text.size()) {
            std::size_t p = pos;
            const char32_t c = utf8::next(text, p);
            if (unicode::is_white_space(c)) break;
            // A quote directly after a colon lets an operand contain spaces: from:"Ann Lee"
            // becomes the item `from:Ann Lee`, without the marks. Elsewhere in an item a quote is
            // an ordinary character.
            if (item.ends_with(':')) {
                if (const char32_t close = closing_mark(c)) {
                    pos = p;
                    while (pos < text.size()) {
                        std::size_t q = pos;
                        const char32_t inner = utf8::next(text, q);
                        pos = q;
                        if (inner == close) break;
                        utf8::append(item, inner);
                    }
                    continue;
                }
            }
            item.append(text.substr(pos, p - pos));
            pos = p;
        }

        // Only the first colon splits the item. An unknown name or an empty operand falls through
        // to place, so "12:30" is searched as text.
        if (const auto colon = item.find(':'); colon != std::string::npos) {
            const std::string name = unicode::to_lower(std::string_view(item).substr(0, colon));
            const std::string operand = unicode::trim_white_space(std::string_view(item).substr(colon + 1));
            const bool from = name == "from" || name == "от";
            const bool in = name == "in" || name == "в";
            const bool before = name == "before" || name == "до";
            const bool after = name == "after" || name == "после";
            if ((from || in) && negated && !operand.empty()) {
                query.refused_operators.push_back("-" + item);
                continue;
            }
            if ((from || in || before || after) && !operand.empty()) {
                if (from) query.sender_filters.push_back(operand);
                if (in) query.room_filters.push_back(operand);
                // A date that cannot be read leaves the bound as it was, and the item is not
                // searched as words either. Of several readable dates, the last one counts.
                if (before)
                    if (auto v = parse_search_date(operand)) query.before = v;
                if (after)
                    if (auto v = parse_search_date(operand)) query.after = v;
                continue;
            }
        }
        place(query, item, negated, false, item);
    }
    return query;
}

// Exclusions do not count, so a query of "-foo" alone is inactive.
bool SearchQuery::is_active() const {
    if (!refused_operators.empty()) return false;
    if (!phrases.empty() || !sender_filters.empty() || !room_filters.empty() || before || after) return true;
    // One character is enough only above U+303F, where kana and ideographs lie: "a" does not start
    // a search, "猫" does.
    return std::any_of(words.begin(), words.end(), [](const QueryWord& w) {
        const std::u32string chars = utf8::decode(w.word);
        return chars.size() >= 2 || (chars.size() == 1 && chars[0] > 0x303F);
    });
}

}  // namespace kivo::search
