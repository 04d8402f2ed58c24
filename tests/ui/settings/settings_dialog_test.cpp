// The settings dialog as a person meets it: the frame and its keyboard, every option with its
// effect, the theme switching live, the search index figures and rebuild, the release notes.
#include "settings_fixture.h"

#include <QAccessible>

#include <filesystem>

#include "platform/platform.h"
#include "search/writer.h"
#include "session/services.h"
#include "ui/room/timeline_rules.h"

using namespace settings_test;

namespace {

using Section = SettingsDialog::SectionId;
using kivo::prefs::Prefs;

TEST_F(SettingsTest, FrameShowsSectionsAndClosesByButtonBackdropAndEscape) {
    open({}, QString());
    EXPECT_EQ(ui_.text("settings-title"), "Профиль");
    EXPECT_EQ(ui_.text("settings-name"), "Без имени");
    EXPECT_EQ(ui_.text("settings-version"), "Версия 0.1.0");
    EXPECT_FALSE(shown("check-updates"));  // no updater in this run
    const std::vector<std::pair<QString, QString>> titles = {
        {"Профиль", ""},     {"Внешний вид", "appearance"}, {"Уведомления", "notifications"},
        {"Поиск", "search"}, {"Безопасность", ""},          {"Что нового", "whats-new"}};
    for (const auto& [title, shot] : titles) {
        SCOPED_TRACE(title.toStdString());
        click(title);
        EXPECT_EQ(ui_.text("settings-title"), title);
        EXPECT_EQ(find(title)->property("selected").toBool(), true);
        if (!shot.isEmpty()) ui_.shoot("settings-" + shot);
    }
    // The pages of the other half show a stand-in until they are handed in.
    click("Безопасность");
    EXPECT_TRUE(shown("settings-stand-in"));

    // A press inside the card, even on empty space, keeps the dialog.
    auto* card = find("settings-card");
    ui_.click_at(card->mapToScene({card->width() - 20, card->height() - 20}).toPoint());
    EXPECT_EQ(closed_, 0);
    // The backdrop, the close button and Escape each close it.
    ui_.click_at(QPoint(5, 5));
    EXPECT_EQ(closed_, 1);
    click("settings-close");
    EXPECT_EQ(closed_, 2);
    ui_.key(Qt::Key_Escape);
    EXPECT_EQ(closed_, 3);
}

TEST_F(SettingsTest, KeyboardMovesThroughTheSectionsAndReachesEveryControl) {
    open();
    // The dialog has the keyboard at once, so Escape works without a click.
    EXPECT_EQ(ui_.focused_name(), "settings-scrim");
    const auto names = ui_.tab_names(8);
    const std::vector<QString> want = {"Профиль",      "Внешний вид", "Уведомления",    "Поиск",
                                       "Безопасность", "Что нового",  "settings-close", "Профиль"};
    EXPECT_EQ(names, want);
    // Down and Up choose the neighbour section and keep the keyboard on the list.
    ui_.key(Qt::Key_Down);
    EXPECT_EQ(dialog_->section(), Section::Appearance);
    EXPECT_EQ(ui_.focused_name(), "Внешний вид");
    ui_.key(Qt::Key_Down);
    ui_.key(Qt::Key_Down);
    EXPECT_EQ(dialog_->section(), Section::Search);
    ui_.key(Qt::Key_Up);
    EXPECT_EQ(dialog_->section(), Section::Notifications);
    ui_.key(Qt::Key_Up);
    ui_.key(Qt::Key_Up);
    ui_.key(Qt::Key_Up);  // past the first entry: stays
    EXPECT_EQ(dialog_->section(), Section::Profile);
    EXPECT_EQ(ui_.focused_name(), "Профиль");
    // Tab from the list enters the section's controls; Space presses them.
    click("Уведомления");
    find("settings-close")->forceActiveFocus(Qt::TabFocusReason);
    const auto after_close = ui_.tab_names(2);
    EXPECT_EQ(after_close, (std::vector<QString>{"notify", "sound"}));
    ui_.key(Qt::Key_Space);
    EXPECT_FALSE(prefs_->get().notification_sound);
    // Entries are buttons that say which one is selected.
    QAccessibleInterface* entry = QAccessible::queryAccessibleInterface(find("Уведомления"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->role(), QAccessible::Button);
    EXPECT_EQ(entry->text(QAccessible::Name), "Уведомления");
    ui_.key(Qt::Key_Escape);
    EXPECT_EQ(closed_, 1);
}

TEST_F(SettingsTest, EveryOptionFlipsItsPreferenceAndWritesTheFileAtOnce) {
    struct Row {
        Section section;
        const char* id;
        bool Prefs::*flag;
        const char* key;
    };
    const Row rows[] = {
        {Section::Appearance, "state-events", &Prefs::show_state_events, "show_state_events"},
        {Section::Appearance, "typing", &Prefs::show_typing, "show_typing"},
        {Section::Appearance, "receipts", &Prefs::show_receipts, "show_receipts"},
        {Section::Appearance, "link-previews", &Prefs::link_previews, "link_previews"},
        {Section::Appearance, "preview", &Prefs::show_preview, "show_preview"},
        {Section::Appearance, "send-on-enter", &Prefs::send_on_enter, "send_on_enter"},
        {Section::Notifications, "notify", &Prefs::notifications, "notifications"},
        {Section::Notifications, "sound", &Prefs::notification_sound, "notification_sound"},
        {Section::Notifications, "notify-text", &Prefs::notification_preview, "notification_preview"},
        {Section::Notifications, "large", &Prefs::mentions_only_large, "mentions_only_large"},
    };
    open();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.id);
        dialog_->select_section(row.section);
        ASSERT_TRUE(ui_.wait_shown(row.id));
        const Prefs before = prefs_->get();
        EXPECT_EQ(switch_on(row.id), before.*(row.flag));
        scroll_to(row.id);
        click(row.id);
        Prefs expected = before;
        expected.*(row.flag) = !(before.*(row.flag));
        EXPECT_EQ(prefs_->get(), expected);  // that one flag and nothing else
        EXPECT_EQ(prefs_file()[row.key], expected.*(row.flag));
        EXPECT_EQ(switch_on(row.id), expected.*(row.flag));
        // A second click brings it back, and writes again.
        click(row.id);
        EXPECT_EQ(prefs_->get(), before);
        EXPECT_EQ(prefs_file()[row.key], before.*(row.flag));
    }
    // The desktop switch leaves the sound and text switches as they are and still switchable.
    dialog_->select_section(Section::Notifications);
    click("notify");
    EXPECT_FALSE(prefs_->get().notifications);
    EXPECT_TRUE(prefs_->get().notification_sound);
    click("sound");
    EXPECT_FALSE(prefs_->get().notification_sound);
}

TEST_F(SettingsTest, ThemeCardsSwitchThePaletteAtOnce) {
    Prefs start;
    start.theme = kivo::prefs::ThemeMode::Light;
    open(start);
    click("Внешний вид");
    auto* card = find("settings-card");
    const QColor light_bg = card->property("color").value<QColor>();
    EXPECT_TRUE(find("theme-light")->property("selected").toBool());
    click("theme-dark");
    EXPECT_TRUE(theme_->dark());
    EXPECT_EQ(prefs_file()["theme"], "dark");
    EXPECT_NE(card->property("color").value<QColor>(), light_bg);  // redrawn in the dark palette
    EXPECT_TRUE(find("theme-dark")->property("selected").toBool());
    EXPECT_FALSE(find("theme-light")->property("selected").toBool());
    // The system's theme with a light window: back to light.
    click("theme-auto");
    EXPECT_FALSE(theme_->dark());
    EXPECT_EQ(prefs_file()["theme"], "auto");
    EXPECT_EQ(card->property("color").value<QColor>(), light_bg);
    // The selected card again writes the file again and changes nothing else.
    std::filesystem::remove(dir_.path() / "prefs.json");
    click("theme-auto");
    EXPECT_EQ(prefs_file()["theme"], "auto");
    EXPECT_FALSE(theme_->dark());
    // The miniatures show their own theme whatever is in force.
    EXPECT_NE(dialog_->miniature(true)["card"], dialog_->miniature(false)["card"]);
}

TEST_F(SettingsTest, ThemeVariableWinsOverTheStoredChoice) {
    qputenv("KIVO_THEME", "dark");
    open();
    EXPECT_TRUE(theme_->dark());
    click("Внешний вид");
    click("theme-light");
    EXPECT_EQ(prefs_file()["theme"], "light");
    EXPECT_TRUE(theme_->dark());
    qunsetenv("KIVO_THEME");
}

TEST_F(SettingsTest, AnIndexFileGoneBeforeTheMeasureShowsTheCountAndNoSize) {
    auto& index = *session_->search_index;
    const kivo::search::IndexEntry entry{
        .event_id = "$gone", .sender_id = "@bob:x", .content = kivo::search::EntryContent::text, .body = "сообщение"};
    ASSERT_FALSE(kivo::search::index_batch(index, {entry}, "!r:x").failure);
    ASSERT_TRUE(index.path().has_value());
    // Deleted under the open database, as a cleaner or the user might.
    std::error_code ec;
    std::filesystem::remove(*index.path(), ec);
    std::filesystem::remove(index.path()->native() + "-wal", ec);
    open();
    click("Поиск");
    ASSERT_TRUE(kivo::test::wait_until([&] { return ui_.text("index-count-value") == "1 сообщ."; }, 10000));
    EXPECT_EQ(ui_.text("index-size-value").toStdString(), kivo::ui::room::format_file_size(0));
    EXPECT_TRUE(shown("rebuild"));
}

TEST_F(SettingsTest, SearchSectionShowsTheIndexAndRebuildsIt) {
    auto& index = *session_->search_index;
    std::vector<kivo::search::IndexEntry> entries;
    for (int i = 0; i < 3; ++i) {
        kivo::search::IndexEntry e;
        e.event_id = "$m" + std::to_string(i);
        e.sender_id = "@bob:x";
        e.content = kivo::search::EntryContent::text;
        e.body = "сообщение " + std::to_string(i);
        entries.push_back(e);
    }
    ASSERT_FALSE(kivo::search::index_batch(index, entries, "!r:x").failure);
    session_->watches->crawl_progress.set({7, 3, false});
    open();
    click("Поиск");
    EXPECT_EQ(ui_.text("index-rooms-value"), "3 из 7");
    // What keeps the index's key is the system's own: the note comes from the platform layer.
    EXPECT_EQ(ui_.text("index-about").toStdString(), kivo::platform::index_protection_text());
    EXPECT_FALSE(ui_.text("index-about").contains("Windows"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return ui_.text("index-count-value") == "3 сообщ."; }, 10000));
    const auto disk = kivo::search::index_disk_size_blocking(index);
    EXPECT_GT(disk.bytes, 0u);
    EXPECT_EQ(ui_.text("index-size-value").toStdString(), kivo::ui::room::format_file_size(disk.bytes));

    // The history switch reaches the crawler's flag at once.
    EXPECT_TRUE(switch_on("index-history"));
    click("index-history");
    EXPECT_FALSE(prefs_->get().index_history);
    EXPECT_FALSE(session_->watches->index_history.load());
    EXPECT_EQ(prefs_file()["index_history"], false);
    click("index-history");
    EXPECT_TRUE(session_->watches->index_history.load());

    // The rebuild asks first; the confirmation stays across sections.
    click("rebuild");
    EXPECT_TRUE(shown("rebuild-yes"));
    click("Внешний вид");
    click("Поиск");
    EXPECT_TRUE(shown("rebuild-yes"));
    click("rebuild-no");
    EXPECT_TRUE(shown("rebuild"));
    EXPECT_EQ(session_->watches->index_generation.load(), 0u);
    const auto revision = session_->watches->index_revision.get();
    click("rebuild");
    click("rebuild-yes");
    EXPECT_TRUE(shown("rebuild"));  // back at once
    ASSERT_TRUE(kivo::test::wait_until([&] { return ui_.text("index-count-value") == "0 сообщ."; }, 10000));
    EXPECT_EQ(session_->watches->index_generation.load(), 1u);
    EXPECT_TRUE(session_->watches->index_reset_pending.load());
    EXPECT_GT(session_->watches->index_revision.get(), revision);
    ASSERT_TRUE(kivo::test::wait_until([&] { return dialog_->running_tasks() == 0; }, 10000));
    EXPECT_EQ(ui_.text("index-size-value").toStdString(),
              kivo::ui::room::format_file_size(kivo::search::index_disk_size_blocking(index).bytes));
}

TEST_F(SettingsTest, ClosingDuringARebuildStillEmptiesTheIndex) {
    kivo::search::IndexEntry e;
    e.event_id = "$m";
    e.sender_id = "@bob:x";
    e.content = kivo::search::EntryContent::text;
    e.body = "сообщение";
    ASSERT_FALSE(kivo::search::index_batch(*session_->search_index, {e}, "!r:x").failure);
    open();
    click("Поиск");
    click("rebuild");
    click("rebuild-yes");
    ui_.unload();
    dialog_.reset();
    ASSERT_TRUE(kivo::test::wait_until([&] { return session_->watches->index_generation.load() == 1; }, 10000));
    EXPECT_EQ(kivo::search::index_disk_size_blocking(*session_->search_index).message_total, 0u);
}

TEST_F(SettingsTest, WhatsNewShowsTheNotesAndMarksThemSeenOnce) {
    open();
    EXPECT_EQ(prefs_->get().changelog_seen, "");
    click("Что нового");
    EXPECT_EQ(prefs_->get().changelog_seen, "0.1.0");
    EXPECT_EQ(prefs_file()["changelog_seen"], "0.1.0");
    EXPECT_EQ(ui_.text("changelog-version"), "Версия 0.1.0");
    EXPECT_TRUE(shown("changelog-installed"));
    EXPECT_EQ(ui_.text("changelog-date"), "20 ноября 2026");
    // The date sits at the right end of the header.
    auto* date = find("changelog-date");
    auto* entry = find("changelog-0.1.0");
    EXPECT_NEAR(date->mapToScene({date->width(), 0}).x(), entry->mapToScene({entry->width(), 0}).x(), 1.0);
    EXPECT_EQ(ui_.find_all("changelog-item-").size(), 8u);
    EXPECT_TRUE(shown("changelog-item-7"));
    // The second choice writes nothing.
    std::filesystem::remove(dir_.path() / "prefs.json");
    click("Что нового");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "prefs.json"));
}

}  // namespace
