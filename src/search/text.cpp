/*
 * Turns UTF-8 text into folded words with byte offsets and compares words by stem, edit distance
 * and keyboard layout. tokenize_text walks the text one character at a time and hands each
 * finished word to fold_word, which tries an ASCII path, then a Cyrillic one, and falls back to
 * ICU. The stemming and retyping tables hold lower-case letters, so those functions expect words
 * that are already folded. The suffix tables and ICU normalisers are built on first use and then
 * only read.
 */
#include "search/text.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "core/unicode.h"
#include "core/utf8.h"

namespace kivo::search {
namespace {

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Kana and CJK ranges, where each character becomes a token of its own. Hangul is not among them,
// so Korean text is split into words like alphabetic text.
bool is_ideographic(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FFFF);
}

// Letters and every kind of number count, so "²" is part of a word, while an apostrophe or
// underscore ends one: "don't" gives "don" and "t". Nothing from U+0080 to U+00A9 is a letter or
// number, which saves the ICU lookup.
bool is_word_char(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c < 0xAA) return false;
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_mark(char32_t c) {
    if (c < 0x300) return false;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

// Basic Cyrillic (with ASCII mixed in) needs neither ICU case mapping nor normalisation: these
// letters are all NFC-stable and lower-case within the block. Returns false when the word has
// anything else.
bool fold_basic_cyrillic(std::string_view word, std::string& out) {
    out.clear();
    out.reserve(word.size());
    std::size_t pos = 0;
    while (pos < word.size()) {
        char32_t c = utf8::next(word, pos);
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') c += 0x20;
        } else if (c >= 0x0400 && c <= 0x045F) {
            // The capitals sit at two distances from their small letters: А U+0410 + 0x20 =
            // U+0430, but Ё U+0401 + 0x50 = U+0451.
            if (c >= 0x0410 && c <= 0x042F) c += 0x20;
            else if (c <= 0x040F) c += 0x50;
            // Must follow the case step, so that Ё and ё both end up as е.
            if (c == 0x0451) c = 0x0435;
        } else {
            // `out` holds only the part folded so far; the caller has to discard it and start
            // again from the word.
            return false;
        }
        utf8::append(out, c);
    }
    return true;
}

// ICU owns the instance, so it is never deleted here.
const icu::Normalizer2* nfc() {
    static const icu::Normalizer2* n = [] {
        UErrorCode err = U_ZERO_ERROR;
        return icu::Normalizer2::getNFCInstance(err);
    }();
    return n;
}

const icu::Normalizer2* nfd() {
    static const icu::Normalizer2* n = [] {
        UErrorCode err = U_ZERO_ERROR;
        return icu::Normalizer2::getNFDInstance(err);
    }();
    return n;
}

// Suffix tables, longest first; the trial order matters, so they are plain ordered lists.
struct Suffix {
    // The length is kept in characters as well because a Cyrillic letter takes two bytes and
    // stem_word's minimum is counted in characters.
    std::string_view text;
    std::size_t chars;
};

// Sorting here means a suffix may be added anywhere in a list. The table keeps views, so the
// strings must have static storage, as literals do.
std::vector<Suffix> make_table(std::initializer_list<std::string_view> list) {
    std::vector<Suffix> table;
    for (auto s : list) table.push_back({s, utf8::char_count(s)});
    std::stable_sort(table.begin(), table.end(), [](const Suffix& a, const Suffix& b) { return a.chars > b.chars; });
    return table;
}

const std::vector<Suffix>& russian_suffixes() {
    static const std::vector<Suffix> table = make_table({
        "ающимися", "ующимися", "ющимися", "ившись", "ывшись", "ившая", "ывшая", "иями", "ются", "утся", "ятся", "ется",
        "ится",     "лась",     "лись",    "лось",   "ться",   "ями",   "ами",   "иях",  "иям",  "ием",  "ией",  "ого",
        "его",      "ему",      "ому",     "ыми",    "ими",    "ает",   "яет",   "ует",  "ают",  "яют",  "уют",  "ать",
        "ять",      "ить",      "еть",     "уть",    "ала",    "али",   "ало",   "яла",  "яли",  "яло",  "ила",  "или",
        "ило",      "ешь",      "ете",     "ишь",    "ите",    "тся",   "ая",    "яя",   "ое",   "ее",   "ие",   "ые",
        "ой",       "ей",       "ий",      "ый",     "ую",     "юю",    "ах",    "ях",   "ам",   "ям",   "ом",   "ем",
        "ов",       "ев",       "ью",      "ия",     "ии",     "ию",    "ть",    "ла",   "ло",   "ли",   "ют",   "ут",
        "ят",       "ат",       "ет",      "ит",     "ал",     "ял",    "ил",    "а",    "я",    "о",    "е",    "и",
        "ы",        "у",        "ю",       "ь",      "й",
    });
    return table;
}

const std::vector<Suffix>& english_suffixes() {
    static const std::vector<Suffix> table = make_table({"ing", "ed", "es", "s", "y", "e"});
    return table;
}

// The same index in both rows is the same key: q and й at 0, the full stop and ю at 31. An edit to
// one row must keep the other aligned.
constexpr std::u32string_view kLatinRow = U"qwertyuiop[]asdfghjkl;'zxcvbnm,.";
constexpr std::u32string_view kCyrillicRow = U"йцукенгшщзхъфывапролджэячсмитьбю";
static_assert(kLatinRow.size() == 32 && kCyrillicRow.size() == 32);

}  // namespace

std::string fold_word(std::string_view word) {
    if (is_ascii(word)) return unicode::to_lower(word);
    std::string fast;
    if (fold_basic_cyrillic(word, fast)) return fast;

    std::string lowered = unicode::to_lower(word);
    // Unicode lower-cases the Kelvin sign to a plain k, so a word can become ASCII only at this
    // point.
    if (is_ascii(lowered)) return lowered;
    std::string composed;
    {
        icu::StringByteSink<std::string> sink(&composed);
        UErrorCode err = U_ZERO_ERROR;
        // Composing comes before marks are dropped: и followed by U+0306 becomes й and survives,
        // whereas the loose mark would be stripped and leave и.
        nfc()->normalizeUTF8(0, icu::StringPiece(lowered.data(), static_cast<int32_t>(lowered.size())), sink, nullptr,
                             err);
        if (U_FAILURE(err)) composed = lowered;
    }
    std::string out;
    out.reserve(composed.size());
    std::size_t pos = 0;
    while (pos < composed.size()) {
        char32_t c = utf8::next(composed, pos);
        if (c == 0x0451) {
            utf8::append(out, 0x0435);
        } else if (c >= 0x00C0 && c <= 0x024F) {
            // Accented Latin letters lose their marks: é splits into e and U+0301, and only e is
            // kept. A letter with no decomposition, such as ø, stays as it is.
            icu::UnicodeString decomposition;
            if (nfd()->getDecomposition(static_cast<UChar32>(c), decomposition)) {
                for (int32_t i = 0; i < decomposition.length();) {
                    UChar32 d = decomposition.char32At(i);
                    i += U16_LENGTH(d);
                    if (!is_mark(static_cast<char32_t>(d))) utf8::append(out, static_cast<char32_t>(d));
                }
            } else {
                utf8::append(out, c);
            }
        } else if (!is_mark(c)) {
            utf8::append(out, c);
        }
    }
    return out;
}

std::vector<WordToken> tokenize_text(std::string_view text, std::size_t limit) {
    std::vector<WordToken> tokens;
    bool open = false;
    std::size_t open_at = 0;
    std::size_t open_chars = 0;
    auto close = [&](std::size_t end) {
        if (!open) return;
        open = false;
        // An overlong word is dropped whole, not cut, and takes up no place in the limit.
        if (open_chars > kMaxWordChars) return;
        tokens.push_back({fold_word(text.substr(open_at, end - open_at)), open_at, end});
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (tokens.size() >= limit) return tokens;
        const std::size_t at = pos;
        const char32_t c = utf8::next(text, pos);
        // Tested before is_word_char, because these characters are alphabetic too and a run of
        // them would become one word. "ab 日本" gives ab at 0–2, 日 at 3–6 and 本 at 6–9.
        if (is_ideographic(c)) {
            close(at);
            // The limit is checked per character, so the word just closed may have filled it.
            if (tokens.size() >= limit) return tokens;
            tokens.push_back({std::string(text.substr(at, pos - at)), at, pos});
        } else if (is_word_char(c)) {
            if (!open) {
                open = true;
                open_at = at;
                open_chars = 0;
            }
            ++open_chars;
        } else if (open && is_mark(c)) {
            ++open_chars;
        } else {
            close(at);
        }
    }
    // The text may end inside a word, which is added only if there is still room.
    if (tokens.size() < limit) close(text.size());
    return tokens;
}

// Removes at most one suffix, the longest that leaves three characters: "книгами" loses "ами" and
// gives "книг". The early return also keeps `chars - 3` from wrapping around.
std::string stem_word(std::string_view word) {
    const std::size_t chars = utf8::char_count(word);
    if (chars <= 3) return std::string(word);
    std::size_t pos = 0;
    const char32_t first = utf8::next(word, pos);
    const auto& table = (first >= 0x0400 && first <= 0x04FF) ? russian_suffixes() : english_suffixes();
    for (const auto& suffix : table) {
        if (chars - 3 < suffix.chars) continue;
        if (word.ends_with(suffix.text)) return std::string(word.substr(0, word.size() - suffix.text.size()));
    }
    return std::string(word);
}

// `stem` must be stem_word(word). The prefix test is a cheap filter; stemming the candidate then
// rejects longer unrelated words: for "книг", "книга" passes but "книгарня" stems to "книгарн".
bool is_stem_variant(std::string_view candidate, std::string_view word, std::string_view stem) {
    return candidate != word && candidate.starts_with(stem) && stem_word(candidate) == stem;
}

// Levenshtein distance on two rows: prev[j] is the cost of turning the characters of `a` handled
// so far into the first j of `b`. Swapped neighbours cost 2.
bool edit_distance_within(std::span<const char32_t> a, std::span<const char32_t> b, std::size_t bound) {
    const std::size_t la = a.size();
    const std::size_t lb = b.size();
    if ((la > lb ? la - lb : lb - la) > bound) return false;
    std::vector<std::size_t> prev(lb + 1);
    std::vector<std::size_t> cur(lb + 1);
    for (std::size_t j = 0; j <= lb; ++j) prev[j] = j;
    for (std::size_t i = 1; i <= la; ++i) {
        cur[0] = i;
        std::size_t row_min = cur[0];
        for (std::size_t j = 1; j <= lb; ++j) {
            const std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
            row_min = std::min(row_min, cur[j]);
        }
        // The smallest value in a row never falls in later rows, so the bound can no longer be
        // met.
        if (row_min > bound) return false;
        std::swap(prev, cur);
    }
    return prev[lb] <= bound;
}

// The first character must match exactly, so "рот" is no variant of "кот" despite a distance of 1.
// This also turns most candidates away before they are decoded in full.
bool is_typo_variant(std::string_view candidate, std::span<const char32_t> query, std::size_t bound) {
    if (query.empty() || candidate.empty()) return false;
    std::size_t pos = 0;
    if (utf8::next(candidate, pos) != query.front()) return false;
    const std::u32string chars = utf8::decode(candidate);
    return edit_distance_within(query, chars, bound);
}

std::optional<std::string> retype_keyboard_layout(std::string_view word) {
    const std::u32string chars = utf8::decode(word);
    // One Cyrillic key character decides the direction for the whole word; characters missing from
    // the source row pass through unchanged. "ghbdtn" becomes "привет", while "123" has nothing to
    // map and yields nullopt.
    const bool from_cyrillic = std::any_of(
        chars.begin(), chars.end(), [](char32_t c) { return kCyrillicRow.find(c) != std::u32string_view::npos; });
    const std::u32string_view source = from_cyrillic ? kCyrillicRow : kLatinRow;
    const std::u32string_view target = from_cyrillic ? kLatinRow : kCyrillicRow;
    std::string out;
    out.reserve(word.size() * 2);
    for (char32_t c : chars) {
        const auto at = source.find(c);
        utf8::append(out, at == std::u32string_view::npos ? c : target[at]);
    }
    if (out == word) return std::nullopt;
    return out;
}

std::string join_folded_words(std::string_view text, std::size_t limit) {
    std::string out;
    for (const auto& token : tokenize_text(text, limit)) {
        if (!out.empty()) out.push_back(' ');
        out += token.word;
    }
    return out;
}

// Looks for the query anywhere in either field, without fold_word. An empty query matches every
// contact.
bool contact_matches_query(std::string_view name, std::string_view user_id, std::string_view query) {
    if (unicode::to_lower(name).find(query) != std::string::npos) return true;
    return unicode::to_lower(user_id).find(query) != std::string::npos;
}

}  // namespace kivo::search
