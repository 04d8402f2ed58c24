// The fixed catalogue of permissions shown by the access dialog, and the role each one requires.
#include "roles/roles.h"

namespace kivo::roles {
namespace {

// The standard level is the target of a reset, not the level a room falls back to when it has no
// entry. History visibility, for example, has 100 here, while required_level gives 50 when neither
// the event nor "state_default" is set.
PermissionRow row(PermissionKind kind, const char* text, const char* label, Level standard,
                  std::optional<std::string> hint = std::nullopt, bool follows_messages = false) {
    return PermissionRow{PermissionKey{kind, text}, label, std::move(hint), standard, follows_messages};
}

}  // namespace

// Builds the whole catalogue anew on each call. RoleTable::reset_permissions walks these rows, so
// a permission added here is also covered by a reset. Its standard level should be one that has a
// role, such as 0, 50 or 100, because the reset looks for an exact match and leaves the row alone
// otherwise.
std::vector<PermissionGroup> permission_groups() {
    using K = PermissionKind;
    // The kind and the text together form the key under which a pending edit is stored. The kind
    // must therefore match how the level is looked up: "events_default" is a top-level member,
    // while "m.reaction" is looked up under "events" first.
    return {
        {"Сообщения",
         {row(K::TopLevel, "events_default", "Отправлять сообщения", 0),
          row(K::MessageEvent, "m.reaction", "Ставить реакции", 0, std::nullopt, true),
          row(K::MessageEvent, "m.sticker", "Отправлять стикеры", 0, std::nullopt, true),
          row(K::MessageEvent, "m.room.redaction", "Удалять свои сообщения", 0),
          row(K::Notification, "room", "Упоминать всех (@room)", 50, "Уведомление получит каждый участник"),
          row(K::StateEvent, "m.room.pinned_events", "Закреплять сообщения", 50)}},
        {"Звонки", {row(K::StateEvent, "org.matrix.msc3401.call.member", "Начинать звонки и подключаться", 0)}},
        {"Участники",
         {row(K::TopLevel, "invite", "Приглашать", 0), row(K::TopLevel, "kick", "Выгонять", 50),
          row(K::TopLevel, "ban", "Блокировать", 50), row(K::TopLevel, "redact", "Удалять чужие сообщения", 50)}},
        {"Оформление",
         {row(K::StateEvent, "m.room.name", "Название", 50), row(K::StateEvent, "m.room.topic", "Описание", 50),
          row(K::StateEvent, "m.room.avatar", "Аватар", 50),
          row(K::StateEvent, "im.ponies.room_emotes", "Эмодзи и стикеры комнаты", 50,
              "Добавлять, менять и удалять паки комнаты")}},
        {"Настройки комнаты",
         {row(K::StateEvent, "m.room.power_levels", "Менять роли и права", 100,
              "Кто может назначать роли и менять эту страницу"),
          row(K::StateEvent, "in.cinny.room.power_level_tags", "Названия и цвета ролей", 100),
          row(K::StateEvent, "m.room.join_rules", "Кто может войти", 50),
          row(K::StateEvent, "m.room.history_visibility", "Кто видит историю", 100),
          row(K::StateEvent, "m.room.canonical_alias", "Адрес комнаты", 50),
          row(K::StateEvent, "m.room.encryption", "Включать шифрование", 100, "Выключить шифрование потом нельзя"),
          row(K::StateEvent, "m.room.server_acl", "Запрещённые серверы", 100),
          row(K::StateEvent, "im.vector.modular.widgets", "Виджеты", 50),
          row(K::StateEvent, "m.room.tombstone", "Обновлять версию комнаты", 100,
              "Участникам придётся перейти в новую комнату"),
          row(K::TopLevel, "state_default", "Остальные настройки", 50, "Всё, чего нет в списке выше")}},
    };
}

// A pending choice wins over the stored level, so the dialog sees its own unsaved edits.
std::optional<std::string> RoleTable::permission_role(const PermissionKey& key) const {
    if (auto it = pending_permissions.find(key); it != pending_permissions.end()) return it->second;
    const Level r = context.required_level(key);
    for (const auto& role : roles) {
        if (role.level == r) return role.id;
    }
    // No role at exactly that level (one was deleted): the lowest role that still reaches it.
    for (auto it = roles.rbegin(); it != roles.rend(); ++it) {
        // Walking from the lowest role up finds the closest one that suffices. With roles at 100,
        // 50 and 0 and a required level of 60, the roles at 0 and 50 fail and the one at 100 is
        // returned.
        if (!it->level || *it->level >= r) return it->id;
    }
    return std::nullopt;
}

}  // namespace kivo::roles
