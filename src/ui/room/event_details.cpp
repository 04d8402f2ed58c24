/*
 * Works out who has read one message from the receipts on the loaded rows. It finds the row, then
 * walks from the newest row back to it, taking each user at the first receipt met and filling in
 * names and avatars from the profiles.
 */
#include "ui/room/event_details.h"

#include <algorithm>
#include <set>

namespace kivo::ui::room {

std::optional<std::vector<ReaderRow>> message_readers(const std::vector<content::TimelineEntry>& rows,
                                                      std::string_view row_id,
                                                      const std::map<std::string, MemberProfile>& profiles) {
    const auto target = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id.view() == row_id; });
    if (target == rows.end()) return std::nullopt;
    const auto* message = std::get_if<content::TimelineEntry::Message>(&target->kind);
    if (!message || !message->entry) return std::nullopt;
    const std::string sender = message->entry->sender_id.str();

    std::vector<ReaderRow> out;
    // Seeding the set with the sender keeps them out of the result.
    std::set<std::string, std::less<>> seen{sender};
    // A receipt on a later message means this one was read too; the newest receipt of a user wins.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const auto* m = std::get_if<content::TimelineEntry::Message>(&it->kind);
        if (m && m->entry) {
            const auto& e = *m->entry;
            // Ids and times are parallel lists; the shorter one bounds the loop.
            const auto n = std::min(e.readers.size(), e.read_times.size());
            for (std::size_t i = 0; i < n; ++i) {
                const std::string id = e.readers[i].str();
                if (!seen.insert(id).second) continue;
                // A time of 0 means none is known, and the user id serves as the name until a
                // profile supplies one.
                ReaderRow row{e.read_times[i] == 0 ? std::nullopt : std::optional(e.read_times[i]), id, id,
                              std::nullopt};
                if (const auto p = profiles.find(id); p != profiles.end()) {
                    if (!p->second.display_name.empty()) row.display_name = p->second.display_name;
                    row.avatar_url = p->second.avatar_url;
                }
                out.push_back(std::move(row));
            }
        }
        // Checked after the row's own receipts are taken. For rows A, B, C and target B, C and B
        // count but A does not.
        if (it->id.view() == row_id) break;
    }
    return out;
}

}  // namespace kivo::ui::room
