/*
 * Drives the application window from outside: each test loads the real Main.qml over an AppView,
 * finds items by name and compares what they show with the state of the view. SetUp() stops short
 * of start(), so a test begins on the restoring screen and chooses how the restore ends: with the
 * default one, with a coroutine of its own, or not at all. Restore results arrive through the
 * event loop, so tests wait for the screen to change before they check it. The QML side holds a
 * plain pointer to the view and must be unloaded before the view is destroyed.
 */
#include "ui/app/app_view.h"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "core/runtime.h"
#include "shell/prefs.h"
#include "support/temp_dir.h"
#include "support/view_harness.h"
#include "ui/components/theme.h"
#include <QtQml/qqmlextensionplugin.h>

// The QML modules are linked in statically. These macros refer to their plugin classes, so the
// linker keeps them and the engine can resolve the imports; they have to stand at namespace scope.
Q_IMPORT_QML_PLUGIN(Kivo_Ui_AppPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_SignInPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_MainPlugin)

using kivo::ui::AppView;

namespace {

// Holds everything a window needs for one test. Members are destroyed in reverse order, so the
// runtime, declared first, outlives the view that was given its handle, and the preferences
// outlive the view that points to them.
class AppViewTest : public ::testing::Test {
protected:
    // The order matters: the view takes a pointer to the preferences store, and the QML takes a
    // pointer to the view, so each has to exist before the next is made.
    void SetUp() override {
        theme_.apply_theme(false);
        // The sign-in view asks its last server for the ways in: keep that on loopback.
        kivo::prefs::Prefs offline;
        offline.last_server = "http://127.0.0.1:1";
        prefs_ = std::make_unique<kivo::prefs::PrefsStore>(prefs_dir_.path(), offline);
        // The data directory does not exist, so there is no saved session to find and a plain
        // start() ends at the sign-in.
        view_ = std::make_unique<AppView>(owner_.handle(), "/nonexistent-kivo-test", prefs_.get());
        ASSERT_TRUE(ui_.load(QUrl("qrc:/Kivo/Ui/App/Main.qml"), {{"view", QVariant::fromValue(view_.get())}}))
            << ui_.error().toStdString();
        ASSERT_TRUE(ui_.show());
    }
    // Drops the QML while view_ is still alive. A test that has already unloaded it passes through
    // here a second time.
    void TearDown() override { ui_.unload(); }

    QQuickItem* find(const char* name) const { return ui_.find(name); }
    bool shown(const char* name) const { return ui_.shown(name); }

    kivo::RuntimeOwner owner_;
    TempDir prefs_dir_;
    std::unique_ptr<kivo::prefs::PrefsStore> prefs_;
    kivo::ui::Theme theme_{nullptr};
    std::unique_ptr<AppView> view_;
    kivo::test::ViewHarness ui_;
};

}  // namespace

TEST_F(AppViewTest, WindowIsTheFramelessKivoWindow) {
    EXPECT_EQ(ui_.window()->title(), "Kivo");
    EXPECT_EQ(ui_.window()->size(), QSize(1280, 820));
    EXPECT_EQ(ui_.window()->minimumSize(), QSize(900, 560));
    EXPECT_TRUE(ui_.window()->flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(ui_.window()->color(), QColor("#fcfbf8"));
    for (const char* id : {"min", "max", "close"}) {
        SCOPED_TRACE(id);
        auto* button = find(id);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->width(), 46);
        EXPECT_EQ(button->height(), 32);
        // Top-right corner, in the order min, max, close.
        const QPointF at = button->mapToScene(QPointF(0, 0));
        EXPECT_EQ(at.y(), 0);
    }
    EXPECT_LT(find("min")->mapToScene({0, 0}).x(), find("max")->mapToScene({0, 0}).x());
    // The left edge plus the width of 46 must meet the window's width of 1280, so the button
    // touches the right edge with no gap.
    EXPECT_EQ(find("close")->mapToScene({0, 0}).x() + 46, 1280);
}

TEST_F(AppViewTest, ShowsOnlyTheNameWhileRestoringThenTheSignIn) {
    // Nothing has called start() yet, so this state holds for as long as the test needs it.
    ASSERT_TRUE(shown("restoring"));
    EXPECT_FALSE(shown("login-view"));
    const auto texts = find("restoring")->findChildren<QQuickItem*>();
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.first()->property("text").toString(), "Kivo");
    EXPECT_EQ(texts.first()->property("color").value<QColor>(), theme_.text_muted());

    view_->start();
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("login-view"); }, 5000));
    EXPECT_FALSE(shown("restoring"));
    EXPECT_FALSE(shown("login-notice"));
    EXPECT_EQ(view_->screen(), AppView::Screen::SignIn);
}

// A restore can fail in two ways, by returning an error or by throwing, and both must end in the
// same notice with the reason after the fixed prefix.
TEST_F(AppViewTest, RestoreFailuresBecomeTheSignInNotice) {
    struct Case {
        const char* name;
        AppView::Restore restore;
        QString notice;
    };
    const Case cases[] = {
        {"error value",
         [](std::filesystem::path) -> QCoro::Task<AppView::RestoreResult> {
             // The context goes in front of the cause, so the notice reads from the outer message
             // to the inner one.
             co_return kivo::fail(kivo::Error("ошибка разбора").context("session.json повреждён"));
         },
         "Сессию не удалось восстановить: session.json повреждён: ошибка разбора"},
        {"task that died",
         [](std::filesystem::path) -> QCoro::Task<AppView::RestoreResult> {
             throw std::runtime_error("задача упала");
             // Never reached, but its presence makes the lambda a coroutine. The exception above
             // is therefore kept in the task and comes out where the task is awaited, not at the
             // call.
             co_return std::shared_ptr<kivo::session::ActiveSession>{};
         },
         "Сессию не удалось восстановить: задача упала"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view_->start(c.restore);
        ASSERT_TRUE(kivo::test::wait_until([&] { return shown("login-notice"); }, 5000));
        EXPECT_EQ(find("login-notice-text")->property("text").toString(), c.notice);
        EXPECT_EQ(find("login-notice-text")->property("textFormat").toInt(), Qt::PlainText);
        // Goes back to a sign-in without a notice, so the next case waits for its own notice and
        // is not satisfied by this one.
        view_->show_login();
    }
}

TEST_F(AppViewTest, ALoggedInEventWhoseSessionWasTakenLeavesTheSignIn) {
    view_->show_login("x");
    ASSERT_TRUE(shown("login-view"));
    view_->on_logged_in();  // nothing in the take-once slot
    EXPECT_TRUE(shown("login-view"));
    EXPECT_EQ(view_->screen(), AppView::Screen::SignIn);
}

TEST_F(AppViewTest, ResultOfARestoreArrivingAfterTheViewIsGoneIsDropped) {
    // The view is destroyed without waiting for this restore. The UI goes first because its QML
    // still refers to the view.
    view_->start([](std::filesystem::path) -> QCoro::Task<AppView::RestoreResult> { co_return kivo::fail("поздно"); });
    ui_.unload();
    view_.reset();
    // The wait runs the event loop, so a result still on its way is delivered while the test is
    // watching.
    QTest::qWait(100);  // nothing may touch the destroyed view
    SUCCEED();
}

TEST_F(AppViewTest, WindowButtonsHighlightUnderThePointer) {
    struct Case {
        const char* hovered;
        QColor background;
        QColor glyph;
    };
    const Case cases[] = {
        {"close", QColor("#c42b1c"), QColor("#ffffff")},
        {"min", theme_.hover(), theme_.text()},
        {"max", theme_.hover(), theme_.text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hovered);
        auto* button = find(c.hovered);
        ASSERT_NE(button, nullptr);
        // The point (23, 16) is the middle of a 46 by 32 button, mapped to the window's
        // coordinates.
        QTest::mouseMove(ui_.window(), button->mapToScene({23, 16}).toPoint());
        ASSERT_TRUE(kivo::test::wait_until([&] { return button->property("hovered").toBool(); }, 2000));
        EXPECT_EQ(button->property("color").value<QColor>().rgba(), c.background.rgba());
        EXPECT_EQ(button->property("glyphColor").value<QColor>().rgba(), c.glyph.rgba());
        for (const char* other : {"min", "max", "close"}) {
            // Compares the characters. Comparing the two const char* values directly would compare
            // addresses.
            if (std::string_view(other) == c.hovered) continue;
            // The pointer moves from button to button without a reset, so this also checks that
            // the previous one lost its highlight.
            EXPECT_EQ(find(other)->property("color").value<QColor>().alpha(), 0) << other;
            EXPECT_EQ(find(other)->property("glyphColor").value<QColor>().rgba(), theme_.text().rgba()) << other;
        }
    }
}

TEST_F(AppViewTest, MiddleButtonShowsRestoreWhileMaximized) {
    auto* max = find("max");
    ASSERT_NE(max, nullptr);
    EXPECT_EQ(max->property("glyph").toString(), QString(QChar(0xE922)));
    EXPECT_EQ(find("min")->property("glyph").toString(), QString(QChar(0xE921)));
    EXPECT_EQ(find("close")->property("glyph").toString(), QString(QChar(0xE8BB)));
    ui_.window()->showMaximized();
    // showMaximized() only asks the platform for the change, so the glyph is read once the window
    // reports its new state.
    ASSERT_TRUE(kivo::test::wait_until([&] { return ui_.window()->visibility() == QWindow::Maximized; }, 2000));
    EXPECT_EQ(max->property("glyph").toString(), QString(QChar(0xE923)));
    ui_.window()->showNormal();
    ASSERT_TRUE(kivo::test::wait_until([&] { return ui_.window()->visibility() == QWindow::Windowed; }, 2000));
    EXPECT_EQ(max->property("glyph").toString(), QString(QChar(0xE922)));
}
