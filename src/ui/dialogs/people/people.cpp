/*
 * Builds the contact list from room entries and supplies the text rules that the person dialogs
 * use for queries and Matrix ids. The functions keep no state between calls. Text is handled as
 * UTF-8, with white space and case judged by Unicode rules, not by bytes.
 */
#include "ui/dialogs/people/people.h"

#include <algorithm>
#include <unordered_map>

#include "core/unicode.h"
#include "core/utf8.h"

namespace kivo::ui::people {

std::vector<Contact> collect_contacts(const std::vector<content::RoomEntry>& rooms) {
    // Pointers into rooms are sorted instead of copies of the entries; they are valid only while
    // the caller's vector is unchanged.
    std::vector<const content::RoomEntry*> kept;
    for (const auto& r : rooms)
        if (r.is_direct && !r.is_invite) kept.push_back(&r);
    std::stable_sort(kept.begin(), kept.end(), [](const content::RoomEntry* a, const content::RoomEntry* b) {
        return a->last_activity.value_or(0) > b->last_activity.value_or(0);
    });
    std::vector<Contact> out;
    for (const auto* r : kept) {
        // A direct chat without a known partner gives no contact. The name and avatar below come
        // from the room entry, not from a user profile.
        if (!r->dm_user_id) continue;
        Contact c;
        c.user_id = std::string(r->dm_user_id->view());
        c.name = std::string(r->name.view());
        if (r->avatar_url) c.avatar_url = std::string(r->avatar_url->view());
        c.rank = 3;
        out.push_back(std::move(c));
    }
    return out;
}

std::string trimmed(std::string_view text) { return unicode::trim_white_space(text); }

bool has_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size())
        if (unicode::is_white_space(utf8::next(text, pos))) return true;
    return false;
}

std::size_t char_count(std::string_view text) { return utf8::char_count(text); }

std::string lower(std::string_view text) { return unicode::to_lower(text); }

bool is_full_matrix_id(std::string_view text) {
    if (text.empty() || text.front() != '@' || has_white_space(text)) return false;
    const auto colon = text.find(':');
    // Position 1 means an empty local part, as in "@:example.org". "@anna:localhost" passes here
    // but fails below for want of a dot.
    if (colon == std::string_view::npos || colon == 1) return false;
    return text.substr(colon + 1).find('.') != std::string_view::npos;
}

std::string typed_id_name(std::string_view text) {
    if (!text.empty() && text.front() == '@') text.remove_prefix(1);
    // Without a ':' find gives npos and the whole remaining text is returned.
    return std::string(text.substr(0, text.find(':')));
}

void key_rows(std::vector<PersonRow>& rows) {
    std::unordered_map<std::string, int> seen;
    for (auto& row : rows) {
        // Three rows of "@a:x.org" get the keys "@a:x.org", "@a:x.org\n1" and "@a:x.org\n2", so
        // the keys depend on row order.
        const int n = seen[row.person.user_id]++;
        row.key = n == 0 ? row.person.user_id : row.person.user_id + "\n" + std::to_string(n);
    }
}

}  // namespace kivo::ui::people
