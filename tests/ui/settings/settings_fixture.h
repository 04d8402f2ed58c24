/*
 * Signs alice in to a local test homeserver before each test, then drives the settings dialog by
 * clicks and keys. SetUp() only leaves session_ ready; a test calls open() to build preferences,
 * theme and dialog, in that order because the later ones are given pointers to the earlier. The
 * closed signal merely raises closed_, so a dialog that asked to close stays on screen and can be
 * closed again in the same test. prefs_file() reads what reached the disk, independent of the
 * store in memory.
 */
#pragma once
// The settings dialog alone in a window offscreen, for a session signed in to tools/homeserver:
// the Theme follows the test's own preferences, so a theme choice shows at once.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>

#include <fstream>

#include "core/runtime.h"
#include "core/view_task.h"
#include "session/login.h"
#include "shell/prefs.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"
#include "support/view_harness.h"
#include "ui/components/theme.h"
#include "ui/settings/settings_dialog.h"

namespace settings_test {

using kivo::ui::settings::SettingsDialog;
using json = nlohmann::ordered_json;

// Set during static initialisation, before main() runs a test; inline gives all files that include
// this header one shared initialisation.
inline const bool kPrivateKeys = kivo::test::use_private_keyring();

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        json seed = {{"users", {{{"localpart", "alice"}, {"password", "alice-secret"}}}}};
        std::ofstream(dir_.path() / "seed.json") << seed.dump();
        server_ = std::make_unique<kivo::test::TestHomeserver>(
            QStringList{"--seed", QString::fromStdString((dir_.path() / "seed.json").string())});
        ASSERT_TRUE(server_->start()) << server_->error();
        std::optional<kivo::Result<std::shared_ptr<kivo::session::ActiveSession>>> result;
        QObject holder;
        kivo::view_task(&holder, [&]() -> kivo::ViewCoroutine {
            // The job captures copies because it runs on the runtime, while the coroutine around
            // it writes to the local result that SetUp() waits on.
            auto job = [runtime = owner_.handle(), dir = dir_.path(), url = server_->base_url_string()] {
                return kivo::session::login(runtime, dir, url, "alice", mx::SecretString("alice-secret"), "");
            };
            result = co_await owner_.handle().spawn(std::move(job));
        });
        ASSERT_TRUE(kivo::test::wait_until([&] { return result.has_value(); }, 20000));
        ASSERT_TRUE(*result) << result->error().display();
        session_ = **result;
    }
    // The view goes before the dialog its QML is bound to, and the dialog before this fixture's
    // hold on the session.
    void TearDown() override {
        ui_.unload();
        dialog_.reset();
        session_.reset();
    }

    // Builds the dialog over `start` and shows it.
    void open(kivo::prefs::Prefs start = {}, QString own_name = {}) {
        prefs_ = std::make_unique<kivo::prefs::PrefsStore>(dir_.path(), start);
        theme_ = std::make_unique<kivo::ui::Theme>(prefs_.get());
        // Reports a light system, so ThemeMode::Auto comes out light and a dark palette can only
        // come from a choice or the environment.
        theme_->apply_theme(false);
        SettingsDialog::Options options{std::move(own_name), {}, false, theme_.get()};
        dialog_ = std::make_unique<SettingsDialog>(owner_.handle(), session_, prefs_.get(), options);
        QObject::connect(dialog_.get(), &SettingsDialog::closed, [this] { ++closed_; });
        ASSERT_TRUE(ui_.load(QUrl("qrc:/Kivo/Ui/Settings/SettingsDialog.qml"),
                             {{"controller", QVariant::fromValue(dialog_.get())}}))
            << ui_.error().toStdString();
        ASSERT_TRUE(ui_.show());
        ui_.window()->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(ui_.window()));
    }
    // Parses without exceptions: a missing or broken file gives a discarded value, so the
    // comparison in the test fails instead of the test aborting.
    json prefs_file() const {
        std::ifstream in(dir_.path() / "prefs.json");
        return json::parse(in, nullptr, false);
    }
    bool shown(const QString& name) const { return ui_.shown(name); }
    QQuickItem* find(const QString& name) const { return ui_.find(name); }
    void click(const QString& name) { ASSERT_TRUE(ui_.click(name)) << name.toStdString(); }
    // Scrolls the content so that the named item lies in view.
    void scroll_to(const QString& name) {
        auto* scroll = find("settings-scroll");
        auto* content = scroll->property("contentItem").value<QQuickItem*>();
        const qreal y = find(name)->mapToItem(content, QPointF(0, 0)).y();
        const qreal max = std::max<qreal>(0, scroll->property("contentHeight").toReal() - scroll->height());
        // Leaves 20 pixels above the item but stays in the scroll range. With content 900 high in
        // a view of 600, max is 300: an item at 500 gives 300, one at 10 gives 0.
        scroll->setProperty("contentY", std::clamp<qreal>(y - 20, 0, max));
        kivo::test::polish_chain(find(name));
    }
    bool switch_on(const QString& row) const { return find(row)->property("on").toBool(); }

    kivo::RuntimeOwner owner_;
    TempDir dir_;
    std::unique_ptr<kivo::test::TestHomeserver> server_;
    std::shared_ptr<kivo::session::ActiveSession> session_;
    std::unique_ptr<kivo::prefs::PrefsStore> prefs_;
    // Before the harness: the QML singleton is the first Theme made.
    std::unique_ptr<kivo::ui::Theme> theme_;
    std::unique_ptr<SettingsDialog> dialog_;
    kivo::test::ViewHarness ui_;
    int closed_ = 0;
};

}  // namespace settings_test
