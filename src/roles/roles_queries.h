#pragma once
// Read-only questions the access dialog asks the role table on every render.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "roles/roles.h"

namespace kivo::roles {

// One entry of the dialog's member list.
struct MemberName {
    std::string user_id;
    std::string display_name;  // other people's text: shown as plain text
};

// "—" for no role, "Все" for the lowest role, else "<name> и выше".
std::string role_reach_label(const std::optional<std::string>& role_id, const RoleTable& table);

// The role shown for a permission row; in an encrypted room the send-messages row follows an
// explicit level for "m.room.encrypted".
std::optional<std::string> effective_permission_role(bool encrypted, const PermissionKey& key, const RoleTable& table);

bool permission_is_pending(const RoleTable& table, const PermissionKey& key);

// Whether `member` may be offered for adding to the role; `search` is already trimmed and lower-cased.
bool member_candidate_filter(const RoleTable& table, std::string_view role_id, std::string_view search,
                             const MemberName& member);

// The display name of each user id, or the id itself for users missing from the list.
std::vector<std::string> member_display_names(const std::vector<std::string>& user_ids,
                                              const std::vector<MemberName>& members);

}  // namespace kivo::roles
