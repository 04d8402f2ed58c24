/*
 * Keeps two tables, the switch rows and the release notes, each built on first use and then shared
 * by reference for the rest of the run. A row ties an element id to a preference flag, so a caller
 * goes from a clicked id through find_option to the flag to flip. Next to the tables stand plain
 * text formatters without state. Two functions change something outside: one stores the seen
 * version in the preferences, the other empties the search index together with the session's
 * status cells.
 */
#include "ui/settings/settings_rules.h"

#include "platform/platform.h"
#include "search/index.h"
#include "session/services.h"

namespace kivo::ui::settings {

const std::vector<OptionGroup>& option_groups() {
    using P = prefs::Prefs;
    // The initialiser runs once, on the first call, so the notification hint taken from the
    // platform is asked for then and not again.
    static const std::vector<OptionGroup> groups = {
        {Section::Appearance,
         "Лента",
         {{"state-events", "Системные события", "Входы, выходы, смена имени и аватара", &P::show_state_events},
          {"typing", "Показывать «печатает…»", "Кто сейчас пишет в открытом чате", &P::show_typing},
          {"receipts", "Отметки о прочтении", "Аватары под последним сообщением в чате", &P::show_receipts},
          {"link-previews", "Предпросмотр ссылок", "Kivo сам открывает страницу, и сайт видит ваш IP-адрес",
           &P::link_previews},
          {"preview", "Превью сообщений в списке", "Последнее сообщение под названием чата", &P::show_preview}}},
        {Section::Appearance,
         "Ввод",
         {{"send-on-enter", "Enter отправляет сообщение", "Перенос строки — Shift+Enter", &P::send_on_enter}}},
        {Section::Notifications,
         "На этом компьютере",
         {{"notify", "Уведомления на рабочем столе", platform::notification_service_text(), &P::notifications},
          {"sound", "Звук", "Короткий сигнал при новом сообщении", &P::notification_sound},
          {"notify-text", "Текст в уведомлении", "Выключите, чтобы скрыть содержимое", &P::notification_preview}}},
        {Section::Notifications,
         "Комнаты",
         {{"large", "В больших комнатах — только упоминания", "Комнаты от 100 участников", &P::mentions_only_large}}},
    };
    return groups;
}

// Searches the groups of both sections, so an id has to be unique across the whole table: of two
// equal ids the first would win. The pointer leads into the static table and stays valid.
const OptionRow* find_option(std::string_view id) {
    for (const auto& group : option_groups())
        for (const auto& row : group.rows)
            if (row.id == id) return &row;
    return nullptr;
}

const std::vector<ChangelogEntry>& changelog() {
    // The long items are literals split over lines, not missing commas.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    static const std::vector<ChangelogEntry> entries = {
        {"0.1.0",
         "20 ноября 2026",
         {"Первая версия Kivo для Windows: чаты, ответы, реакции, правка и удаление сообщений, вложения, картинки и "
          "видео",
          "Шифрование: подтверждение устройства сверкой эмодзи или ключом восстановления, история зашифрованных чатов "
          "догружается из резервной копии ключей",
          "Поиск по сообщениям во всех чатах, в том числе зашифрованных: индекс хранится только на этом компьютере и "
          "зашифрован",
          "Голосования, стикеры, предпросмотр ссылок, спойлеры и аудио в ленте",
          "Папки чатов — общие на всех ваших устройствах",
          "Роли и права комнаты, редактор стикеров и эмодзи, изменение названия, описания и аватара комнаты",
          "Список устройств в «Безопасности» и выход на других устройствах",
          "Уведомления Windows и счётчик непрочитанных чатов на значке в панели задач"}},
    };
    // NOLINTEND(bugprone-suspicious-missing-comma)
    return entries;
}

bool mark_changelog_seen(prefs::PrefsStore& prefs) {
    // Compares for equality, not for newer or older: with "0.1.0" running, an empty or a different
    // stored version counts as unseen. The write makes the next call return false.
    if (prefs.get().changelog_seen == kAppVersion) return false;
    prefs.set_changelog_seen(std::string(kAppVersion));
    return true;
}

std::string message_count_text(std::uint64_t count) {
    const std::string digits = std::to_string(count);
    std::string out;
    // The leading group takes what is left over by threes, or a full three. 1234567 has seven
    // digits, so head is 1 and the loop adds "234" and "567"; 123456 gives head 3. Zero is the
    // single digit "0" and skips the loop.
    const std::size_t head = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
    out.append(digits, 0, head);
    for (std::size_t i = head; i < digits.size(); i += 3) {
        out += "\u00a0";
        out.append(digits, i, 3);
    }
    out += " сообщ.";
    return out;
}

std::string complete_rooms_text(std::uint64_t complete, std::uint64_t rooms) {
    return std::to_string(complete) + " из " + std::to_string(rooms);
}

void reset_index_blocking(kivo::search::SearchIndex& index, kivo::session::StatusWatches& status) {
    // The crawler checks the generation before it writes a page: raised under the lock, no page
    // read from the old index lands in the new one after the reset.
    index.reset([&status] {
        status.index_generation.fetch_add(1);
        status.index_reset_pending.store(true);
    });
    // Raised after the reset has returned, so a panel that wakes up queries the new index and not
    // the one being emptied.
    status.raise_index_revision();
}

}  // namespace kivo::ui::settings
