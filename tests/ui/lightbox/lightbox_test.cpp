/*
 * Checks the picture viewer at three levels: the layout and caption functions alone, a Lightbox
 * driven by direct input calls, and its QML view drawn in a window. The fixture tests install a
 * MediaCache whose loader hands back one in-memory image, so no server takes part. Lightbox asks
 * to be closed and reports a failed save through signals, which spies count. Loading, drawing and
 * saving finish later, so those tests wait for the result before they check it.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <ctime>

#include "core/files.h"
#include "core/runtime.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "support/test_image.h"
#include "ui/components/media_image_provider.h"
#include "ui/lightbox/lightbox.h"

// A statically linked QML module has to be named here, or the linker can drop its plugin and
// Lightbox.qml may not load.
Q_IMPORT_QML_PLUGIN(Kivo_Ui_LightboxPlugin)

using namespace kivo::ui::lightbox;
using kivo::media::MediaCache;
using kivo::media::MediaRef;
using kivo::media::MediaRequest;

namespace {

const MediaRef kPhoto{std::nullopt, {"mxc://s/photo", std::nullopt}};

class LightboxView : public ::testing::Test {
protected:
    // The loader ignores the request, so every picture size asked for starts from the same bytes.
    // It reads bytes_ through this, which ties the cache to the fixture's lifetime.
    void SetUp() override {
        MediaCache::install(std::make_shared<MediaCache>(
            [this](MediaRequest) -> QCoro::Task<kivo::Result<std::string>> { co_return std::string(bytes_); },
            owner_.handle()));
    }
    // Runs before owner_ and bytes_ are destroyed, so the installed cache does not outlive what
    // its loader points at.
    void TearDown() override { MediaCache::install(nullptr); }

    kivo::RuntimeOwner owner_;
    std::string bytes_ = image_bytes(800, 600, Qt::magenta);
};

}  // namespace

TEST(LightboxLayoutTest, FitsEnlargesAndFallsBack) {
    const QSizeF viewport(1280, 820);
    // Height is the tight side: 700 of the window's 820 is used, and 4000 * 700 / 3000 gives the
    // width 933.33.
    auto big = lightbox_layout(viewport, {4000, 3000}, 1, {});
    EXPECT_NEAR(big.shown.width(), 933.33, 0.01);
    EXPECT_NEAR(big.shown.height(), 700, 0.01);
    // A small picture is enlarged with its 2:1 shape kept, so 100 x 50 becomes 480 x 240.
    auto small = lightbox_layout(viewport, {100, 50}, 1, {});
    EXPECT_NEAR(small.shown.width(), 480, 0.01);
    EXPECT_NEAR(small.shown.height(), 240, 0.01);
    // Again bounded by the height of 700: 1200 * 700 / 800 = 1050.
    auto fallback = lightbox_layout(viewport, {1200, 800}, 1, {});
    EXPECT_NEAR(fallback.shown.width(), 1050, 0.01);
    auto tiny_window = lightbox_layout({50, 50}, {100, 50}, 1, {});
    EXPECT_EQ(tiny_window.shown, QSizeF(0, 0));
}

TEST(LightboxCaption, DayMonthTimeAndName) {
    // 5 January 2026, 09:05 UTC, read in UTC.
    qputenv("TZ", "UTC");
    ::tzset();
    // The time is in milliseconds, and the hour is written without a leading zero.
    EXPECT_EQ(lightbox_caption(1767603900000ull, "a.jpg"), QString::fromUtf8("5 января, 9:05 \u00B7 a.jpg"));
}

TEST(LightboxInput, ZoomPanClickAndKeys) {
    Lightbox box(kPhoto, 4000, 3000, "a.jpg", "Анна", 0);
    box.set_viewport(1280, 820);
    QSignalSpy closes(&box, &Lightbox::close_requested);
    box.wheel(1, 640, 410);
    EXPECT_NEAR(box.zoom(), 1.15, 1e-9);
    // 1.15 to the 15th power is already past 8, so forty notches either way end on a limit; back
    // at zoom 1 the pan is zero again.
    for (int i = 0; i < 40; ++i) box.wheel(1, 100, 100);
    EXPECT_EQ(box.zoom(), 8);
    for (int i = 0; i < 40; ++i) box.wheel(-1, 100, 100);
    EXPECT_EQ(box.zoom(), 1);
    EXPECT_EQ(box.pan(), QPointF(0, 0));

    // 840 is 200 right of the window's centre at 640, so the pan becomes 200 - 500 = -300.
    box.double_click(840, 410);
    EXPECT_EQ(box.zoom(), 2.5);
    EXPECT_NEAR(box.pan().x(), 200 - 2.5 * 200, 1e-9);  // the clicked point stays under the pointer
    box.press_on_image(840, 410);
    // Followed one to one, this drag of 1160 would take the pan from -300 to 860.
    box.move(2000, 410);  // dragged far: held within the slack past the edge
    EXPECT_LE(box.pan().x(), pan_limit(4000.0 * 700.0 / 3000.0, 2.5, 1280) + 1e-6);
    box.release();
    box.click();  // the press was on the picture: stays open
    EXPECT_EQ(closes.count(), 0);
    box.double_click(0, 0);
    EXPECT_EQ(box.zoom(), 1);

    EXPECT_FALSE(box.key(Qt::Key_Return));
    EXPECT_TRUE(box.key(Qt::Key_Escape));
    EXPECT_TRUE(box.key(Qt::Key_Space));
    // No press on the picture came since the last click, so this one counts as the backdrop and
    // joins Escape and Space as the third request.
    box.click();  // on the backdrop
    EXPECT_EQ(closes.count(), 3);
}

TEST_F(LightboxView, DrawsThePictureAndClosesOnEscape) {
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    // The engine takes ownership of the provider, so it is not deleted here.
    engine.addImageProvider(QString::fromLatin1(kivo::ui::kMediaImageProviderId), new kivo::ui::MediaImageProvider);
    // No size is given, so the frame can reach 800 x 600 only from the loaded picture.
    Lightbox box(kPhoto, std::nullopt, std::nullopt, "photo.png", "Анна", 0);
    QQuickWindow window;
    window.resize(1280, 820);
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Kivo/Ui/Lightbox/Lightbox.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    auto* root = qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{"view", QVariant::fromValue(&box)}}));
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    root->setParentItem(window.contentItem());
    window.show();
    ASSERT_TRUE(kivo::test::wait_until([&] {
        auto* picture = root->findChild<QQuickItem*>("lightbox-picture");
        return picture && picture->property("status").toInt() == 1;  // Image.Ready
    }));
    auto* frame = root->findChild<QQuickItem*>("lightbox-image");
    ASSERT_NE(frame, nullptr);
    // The small picture may come first; once the full one is there the box has its natural 800 x 600.
    ASSERT_TRUE(kivo::test::wait_until([&] { return std::abs(frame->width() - 800) < 0.5; })) << frame->width();
    EXPECT_NEAR(frame->height(), 600, 0.5);
    // The whole file, named by an opaque token only.
    EXPECT_TRUE(box.image_source().startsWith(QStringLiteral("image://kivo-media/full/")));
    EXPECT_FALSE(box.image_source().contains(QStringLiteral("photo")));
    for (const char* id : {"lb-save", "lb-close", "lb-title", "lb-caption"}) {
        EXPECT_NE(root->findChild<QQuickItem*>(id), nullptr) << id;
    }
    QSignalSpy closes(&box, &Lightbox::close_requested);
    root->forceActiveFocus();
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_EQ(closes.count(), 1);
    // setParentItem sets only the visual parent, so the root is still ours to delete, and it goes
    // before the box and window it uses.
    delete root;
}

TEST_F(LightboxView, SavesTheWholeFileOrSaysWhyNot) {
    TempDir dir;
    Lightbox box(kPhoto, 800, 600, "photo.png", "Анна", 0);
    QSignalSpy notices(&box, &Lightbox::notice);
    const auto target = dir.path() / "saved.png";
    box.save_to(QString::fromStdString(target.string()));
    ASSERT_TRUE(kivo::test::wait_until([&] { return std::filesystem::exists(target); }));
    EXPECT_EQ(kivo::read_file(target).value(), bytes_);
    EXPECT_EQ(notices.count(), 0);

    // A "folder" that is a file: no one can write there, root included.
    const auto not_a_folder = dir.path() / "file.txt";
    ASSERT_TRUE(kivo::write_file_atomic(not_a_folder, "x").has_value());
    box.save_to(QString::fromStdString((not_a_folder / "x.png").string()));
    ASSERT_TRUE(kivo::test::wait_until([&] { return notices.count() == 1; }));
    // Only the fixed start of the message is compared, not the reason that follows it.
    EXPECT_TRUE(notices.first().first().toString().startsWith(QString::fromUtf8("Не удалось сохранить: ")));
}
