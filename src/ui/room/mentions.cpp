/*
 * Turns a typed "@" word into a sent mention in steps that pass values and share no state.
 * find_mention_query cuts the word at the cursor, mention_candidates ranks the members for it, and
 * mention_label gives the text a pick inserts. On sending, rewrite_mentions looks for those labels
 * in the final text and puts a link built by escape_markdown_text and user_permalink in their
 * place. A label must still stand there byte for byte as inserted, or its mention is lost.
 */
#include "ui/room/mentions.h"

#include <algorithm>

#include "content/permalink.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace kivo::ui::room {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Some word of the name after a space starts with the query.
bool later_word_starts_with(std::string_view name, std::string_view query) {
    // A name that ends in a space yields an empty last word. It matches nothing here, because the
    // caller handles the empty query before it gets this far.
    for (std::size_t pos = name.find(' '); pos != std::string_view::npos; pos = name.find(' ', pos + 1))
        if (starts_with(name.substr(pos + 1), query)) return true;
    return false;
}

}  // namespace

std::optional<MentionQuery> find_mention_query(std::string_view text, std::size_t cursor) {
    if (cursor > text.size()) return std::nullopt;
    // A cursor between the bytes of one character would cut the query into invalid UTF-8.
    if (cursor < text.size() && is_continuation(static_cast<unsigned char>(text[cursor]))) return std::nullopt;
    // The stops are ASCII, and no byte of a longer character is ASCII: a byte walk finds them.
    std::size_t at = cursor;
    while (true) {
        if (at == 0) return std::nullopt;
        const char c = text[at - 1];
        if (c == ' ' || c == '\n') return std::nullopt;
        if (c == '@') break;
        --at;
    }
    // In "hi @an" with the cursor at 6 the walk stops at 4, so at_offset is 3 and the query is the
    // 6 - 3 - 1 = 2 bytes "an".
    const std::size_t at_offset = at - 1;
    if (at_offset > 0) {
        const char before = text[at_offset - 1];
        // Keeps an address such as "bob@host" from counting as a mention, while "(@bob" does
        // count.
        if (before != ' ' && before != '\n' && before != '(') return std::nullopt;
    }
    std::string_view query = text.substr(at_offset + 1, cursor - at_offset - 1);
    if (utf8::decode(query).size() > kMentionQueryMaxChars) return std::nullopt;
    return MentionQuery{std::string(query), at_offset, cursor};
}

std::vector<backend::RoomMemberEntry> mention_candidates(const MentionQuery& query,
                                                         const std::vector<backend::RoomMemberEntry>& members,
                                                         std::string_view own_user_id) {
    struct Scored {
        int score;
        std::string name;
        std::size_t order;
    };
    const std::string q = unicode::to_lower(query.query);
    std::vector<Scored> scored;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& m = members[i];
        if (m.user_id == own_user_id) continue;
        std::string name = unicode::to_lower(m.name);
        const std::string id = unicode::to_lower(m.user_id);
        // Without the leading "@" of the id, "bo" fits "@bob:x" as a beginning. The empty check is
        // needed because substr(1) on an empty string throws.
        const std::string_view id_rest = std::string_view(id).substr(id.empty() ? 0 : 1);
        // Lower is better, and -1 leaves the member out. Judged by name alone, "an" gives "Anna"
        // 0, "Lee Ann" 1 and "Joanna" 2.
        int score = -1;
        if (q.empty()) score = 2;
        else if (starts_with(name, q) || starts_with(id_rest, q)) score = 0;
        else if (later_word_starts_with(name, q)) score = 1;
        else if (name.find(q) != std::string::npos || id.find(q) != std::string::npos) score = 2;
        if (score >= 0) scored.push_back({score, std::move(name), i});
    }
    // Members with equal score and name keep their order from the member list.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
        if (a.score != b.score) return a.score < b.score;
        return a.name < b.name;  // std::string compares bytes as unsigned
    });
    std::vector<backend::RoomMemberEntry> out;
    for (const auto& s : scored) {
        if (out.size() == kMentionCandidatesMax) break;
        out.push_back(members[s.order]);
    }
    return out;
}

std::string mention_label(const backend::RoomMemberEntry& member,
                          const std::vector<backend::RoomMemberEntry>& members) {
    const bool shared = std::any_of(members.begin(), members.end(), [&](const backend::RoomMemberEntry& other) {
        // Comparing the ids keeps the member's own entry in the list from counting as a namesake.
        return other.user_id != member.user_id && other.name == member.name;
    });
    std::string label = "@" + member.name;
    if (shared) label += " (" + member.user_id + ")";
    return label;
}

std::string user_permalink(std::string_view user_id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(content::kPermalinkPrefix);
    for (const char ch : user_id) {
        // A plain char may be negative for bytes above 0x7F and would then index outside kHex. As
        // an example, "@bob:x" becomes "%40bob%3Ax".
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
            continue;
        }
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
    return out;
}

std::string escape_markdown_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n' || c == '\r' || c == '\t') {
            out.push_back(' ');
            continue;
        }
        // The four ranges stay below 0x80, so the bytes of longer characters pass unchanged; "a_b"
        // becomes "a\_b".
        const bool punctuation = (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                                 (c >= 0x7B && c <= 0x7E);
        if (punctuation) out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

RewrittenMentions rewrite_mentions(std::string_view text, const std::vector<PickedMention>& picked) {
    std::vector<const PickedMention*> order;
    for (const auto& p : picked) order.push_back(&p);
    std::stable_sort(order.begin(), order.end(), [](const PickedMention* a, const PickedMention* b) {
        return utf8::char_count(a->label) > utf8::char_count(b->label);
    });
    RewrittenMentions out{std::string(text), {}};
    // Links already placed are skipped, so a shorter label never matches inside one of them.
    struct Placed {
        std::size_t begin;
        std::size_t end;
    };
    std::vector<Placed> placed;
    for (const auto* p : order) {
        // A bare "@" names nobody, and an empty label would match at every position and make
        // substr(1) throw below.
        if (p->label.size() < 2) continue;
        std::size_t pos = 0;
        std::optional<std::size_t> found;
        while ((pos = out.text.find(p->label, pos)) != std::string::npos) {
            const bool inside = std::any_of(placed.begin(), placed.end(), [&](const Placed& l) {
                // Both ranges are half-open, so a label that merely touches a placed link is not
                // inside it. When the same label was picked twice, this sends the second pick on
                // to the next occurrence.
                return pos < l.end && pos + p->label.size() > l.begin;
            });
            if (!inside) {
                found = pos;
                break;
            }
            ++pos;
        }
        if (!found) continue;
        const std::string link = "[" + escape_markdown_text(std::string_view(p->label).substr(1)) + "](" +
                                 user_permalink(p->user_id) + ")";
        out.text.replace(*found, p->label.size(), link);
        const std::ptrdiff_t grow = static_cast<std::ptrdiff_t>(link.size()) -
                                    static_cast<std::ptrdiff_t>(p->label.size());
        // The match overlaps no placed link, so each link lies wholly before it or after it, and
        // those after it move by the growth. A 5-byte label replaced by a 40-byte link moves them
        // by 35; stale offsets would make later overlap tests wrong.
        for (auto& l : placed)
            if (l.begin >= *found + p->label.size()) {
                l.begin = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(l.begin) + grow);
                l.end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(l.end) + grow);
            }
        placed.push_back({*found, *found + link.size()});
        out.user_ids.push_back(p->user_id);
    }
    return out;
}

}  // namespace kivo::ui::room
