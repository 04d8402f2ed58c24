#include "ui/app/app_view.h"

#include <gtest/gtest.h>

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "core/runtime.h"
#include "shell/prefs.h"
#include "support/temp_dir.h"
#include "ui/components/icon_provider.h"
#include "ui/components/theme.h"
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Kivo_Ui_AppPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_SignInPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_MainPlugin)

using kivo::ui::AppView;

namespace {

class AppViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        theme_.apply_theme(false);
        // The sign-in view asks its last server for the ways in: keep that on loopback.
        kivo::prefs::Prefs offline;
        offline.last_server = "http://127.0.0.1:1";
        prefs_ = std::make_unique<kivo::prefs::PrefsStore>(prefs_dir_.path(), offline);
        view_ = std::make_unique<AppView>(owner_.handle(), "/nonexistent-kivo-test", prefs_.get());
        engine_.addImageProvider("kivo-icon", new kivo::ui::IconProvider);
        engine_.addImportPath("qrc:/");
        engine_.setInitialProperties({{"view", QVariant::fromValue(view_.get())}});
        engine_.load(QUrl("qrc:/Kivo/Ui/App/Main.qml"));
        ASSERT_EQ(engine_.rootObjects().size(), 1);
        window_ = qobject_cast<QQuickWindow*>(engine_.rootObjects().first());
        ASSERT_NE(window_, nullptr);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
    }

    QQuickItem* find(const char* name) const { return window_->findChild<QQuickItem*>(name); }
    // An element that is on screen: present and visible.
    bool shown(const char* name) const {
        // Screens that were replaced go away at the next deferred delete.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auto* item = find(name);
        return item && item->isVisible();
    }

    kivo::RuntimeOwner owner_;
    TempDir prefs_dir_;
    std::unique_ptr<kivo::prefs::PrefsStore> prefs_;
    kivo::ui::Theme theme_{nullptr};
    std::unique_ptr<AppView> view_;
    QQmlApplicationEngine engine_;
    QQuickWindow* window_ = nullptr;
};

}  // namespace

TEST_F(AppViewTest, WindowIsTheFramelessKivoWindow) {
    EXPECT_EQ(window_->title(), "Kivo");
    EXPECT_EQ(window_->size(), QSize(1280, 820));
    EXPECT_EQ(window_->minimumSize(), QSize(900, 560));
    EXPECT_TRUE(window_->flags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(window_->color(), QColor("#fcfbf8"));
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
    EXPECT_EQ(find("close")->mapToScene({0, 0}).x() + 46, 1280);
}

TEST_F(AppViewTest, ShowsOnlyTheNameWhileRestoringThenTheSignIn) {
    ASSERT_TRUE(shown("restoring"));
    EXPECT_FALSE(shown("login-view"));
    const auto texts = find("restoring")->findChildren<QQuickItem*>();
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.first()->property("text").toString(), "Kivo");
    EXPECT_EQ(texts.first()->property("color").value<QColor>(), theme_.text_muted());

    view_->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("login-view"); }, 5000));
    EXPECT_FALSE(shown("restoring"));
    EXPECT_FALSE(shown("login-notice"));
    EXPECT_EQ(view_->screen(), AppView::Screen::SignIn);
}

TEST_F(AppViewTest, RestoreFailuresBecomeTheSignInNotice) {
    struct Case {
        const char* name;
        AppView::Restore restore;
        QString notice;
    };
    const Case cases[] = {
        {"error value",
         [](std::filesystem::path) -> QCoro::Task<AppView::RestoreResult> {
             co_return kivo::fail(kivo::Error("ошибка разбора").context("session.json повреждён"));
         },
         "Сессию не удалось восстановить: session.json повреждён: ошибка разбора"},
        {"task that died",
         [](std::filesystem::path) -> QCoro::Task<AppView::RestoreResult> {
             throw std::runtime_error("задача упала");
             co_return std::shared_ptr<kivo::session::ActiveSession>{};
         },
         "Сессию не удалось восстановить: задача упала"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        view_->start(c.restore);
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown("login-notice"); }, 5000));
        EXPECT_EQ(find("login-notice-text")->property("text").toString(), c.notice);
        EXPECT_EQ(find("login-notice-text")->property("textFormat").toInt(), Qt::PlainText);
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
    view_->start([](std::filesystem::path) -> QCoro::Task<AppView::RestoreResult> { co_return kivo::fail("поздно"); });
    engine_.clearComponentCache();
    for (auto* root : engine_.rootObjects()) delete root;
    view_.reset();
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
        QTest::mouseMove(window_, button->mapToScene({23, 16}).toPoint());
        ASSERT_TRUE(QTest::qWaitFor([&] { return button->property("hovered").toBool(); }, 2000));
        EXPECT_EQ(button->property("color").value<QColor>().rgba(), c.background.rgba());
        EXPECT_EQ(button->property("glyphColor").value<QColor>().rgba(), c.glyph.rgba());
        for (const char* other : {"min", "max", "close"}) {
            if (std::string_view(other) == c.hovered) continue;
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
    window_->showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_->visibility() == QWindow::Maximized; }, 2000));
    EXPECT_EQ(max->property("glyph").toString(), QString(QChar(0xE923)));
    window_->showNormal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window_->visibility() == QWindow::Windowed; }, 2000));
    EXPECT_EQ(max->property("glyph").toString(), QString(QChar(0xE922)));
}
