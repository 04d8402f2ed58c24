#pragma once
// The people the new-chat and invite dialogs list: recent contacts from the room list, directory
// results and a typed Matrix ID, each a Contact, shown as rows with a mark. Pure rules, UI thread.
#include <string>
#include <string_view>
#include <vector>

#include "backend/room_ops.h"
#include "content/room_entry.h"

namespace kivo::ui::people {

// One user as the dialogs show and pass it; every Contact made here has the rank none (3).
using Contact = backend::RoomMemberEntry;

// One row of a person list. `key` tells repeated people apart (two direct chats with one partner).
struct PersonRow {
    Contact person;
    std::string mark = {};
    bool is_member = false;  // invite dialog: already in the room
    bool chosen = false;     // invite dialog: among the invitees
    std::string key = {};
    friend bool operator==(const PersonRow&, const PersonRow&) = default;
};

// The partners of the joined direct chats, most recent activity first (no time counts as 0; equal
// times keep the list's order). No limit and no de-duplication.
std::vector<Contact> collect_contacts(const std::vector<content::RoomEntry>& rooms);

// The text with Unicode white space trimmed at both ends.
std::string trimmed(std::string_view text);
bool has_white_space(std::string_view text);
// Characters (Unicode scalar values), not bytes.
std::size_t char_count(std::string_view text);
// Full Unicode lower case.
std::string lower(std::string_view text);
// "@local:server.tld": a non-empty local part, a server part with a '.', no white space.
bool is_full_matrix_id(std::string_view text);
// The part between the leading '@' and the first ':'.
std::string typed_id_name(std::string_view text);
// Fills `key` of each row: the user id, with the occurrence number after the first.
void key_rows(std::vector<PersonRow>& rows);

}  // namespace kivo::ui::people
