/*
 * Loads QML into a window, finds items in its tree and drives them with synthetic mouse and key
 * events. Both loaders end in adopt(), which drops the previous root and leaves window_ pointing
 * at the loaded window or at one made to hold the loaded item. shown(), text(), click() and
 * hover() resolve their name through find(), and the last two aim at the point settled_centre()
 * gives. A test loads first, then calls show(), then sends input: key(), type() and click_at()
 * need a loaded window.
 */
#include "support/view_harness.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQuickImageProvider>
#include <QTest>

#include "ui/components/icon_provider.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/theme.h"

namespace kivo::test {

namespace {

// Depth-first over the item tree, children in stacking order.
template <class F>
void walk(QQuickItem* from, F&& visit) {
    // A stack replaces recursion. Children are pushed in reverse so that the first is popped next:
    // for children A and B the stack gets B, then A, and A's whole subtree is visited before B.
    // The stack holds plain pointers, so `visit` must not delete items.
    std::vector<QQuickItem*> todo{from};
    while (!todo.empty()) {
        QQuickItem* item = todo.back();
        todo.pop_back();
        visit(item);
        const auto children = item->childItems();
        for (auto it = children.rbegin(); it != children.rend(); ++it) todo.push_back(*it);
    }
}

// Shown on screen: the item and every parent visible.
bool on_screen(const QQuickItem* item) { return item && item->isVisible(); }

// The window's root item: above the content it holds the overlay of popups, menus and tool tips.
QQuickItem* top_of(QQuickWindow* window) {
    QQuickItem* content = window->contentItem();
    return content->parentItem() ? content->parentItem() : content;
}

}  // namespace

// Parents are collected from the item upwards and polished in reverse, outermost first, because a
// parent's layout may set the size its children are laid out in. One pass may not settle
// everything; settled_centre() repeats it. A null item does nothing.
void polish_chain(QQuickItem* item) {
    std::vector<QQuickItem*> chain;
    for (QQuickItem* p = item; p; p = p->parentItem()) chain.push_back(p);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) (*it)->ensurePolished();
}

ViewHarness::ViewHarness(QSize window_size) : window_size_(window_size), engine_(std::make_unique<QQmlEngine>()) {
    // The engine takes ownership of both providers, so nothing here deletes them.
    engine_->addImageProvider(QStringLiteral("kivo-icon"), new kivo::ui::IconProvider);
    engine_->addImageProvider(QStringLiteral("kivo-media"), new kivo::ui::MediaImageProvider);
    engine_->addImportPath(QStringLiteral("qrc:/"));
}

// Runs while engine_ still lives, so objects awaiting a deferred delete go before the engine that
// made them.
ViewHarness::~ViewHarness() { unload(); }

void ViewHarness::unload() {
    root_.reset();
    own_window_.reset();
    window_ = nullptr;
    // A null receiver means every object with a pending deleteLater(), not just those of this
    // view; they go now instead of at a later turn of the event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A component that is not ready returns before adopt(), so a root loaded earlier stays in place.
// error_ is written only on failure.
bool ViewHarness::load(const QUrl& url, const QVariantMap& properties) {
    QQmlComponent component(engine_.get(), url);
    if (!component.isReady()) {
        error_ = component.errorString();
        return false;
    }
    // adopt() assigns error_, so the component's own errors must be appended after it; the comma
    // then makes the whole expression false. On success the right side is not evaluated.
    return adopt(component.createWithInitialProperties(properties)) || (error_ += component.errorString(), false);
}

bool ViewHarness::load_data(const QByteArray& qml, const QVariantMap& properties) {
    QQmlComponent component(engine_.get());
    // Inline text has no location of its own; this URL is the base for its relative references and
    // the name shown in its errors.
    component.setData(qml, QUrl(QStringLiteral("qrc:/kivo-test/Harness.qml")));
    if (!component.isReady()) {
        error_ = component.errorString();
        return false;
    }
    return adopt(component.createWithInitialProperties(properties)) || (error_ += component.errorString(), false);
}

// Takes ownership of `created`. The old root is dropped before the null check, so a failed
// creation leaves nothing loaded and window_ null.
bool ViewHarness::adopt(QObject* created) {
    unload();
    if (!created) {
        error_ = QStringLiteral("nothing was created: ");
        return false;
    }
    root_.reset(created);
    if (auto* window = qobject_cast<QQuickWindow*>(created)) {
        // root_ owns this window and window_ only points at it; own_window_ stays empty.
        window_ = window;
        return true;
    }
    auto* item = qobject_cast<QQuickItem*>(created);
    if (!item) {
        error_ = QStringLiteral("the root is neither a window nor an item: ");
        root_.reset();
        return false;
    }
    own_window_ = std::make_unique<QQuickWindow>();
    own_window_->resize(window_size_);
    // This sets the visual parent only: root_ still owns the item, which is why unload() resets
    // root_ before own_window_.
    item->setParentItem(own_window_->contentItem());
    item->setSize(window_size_);
    window_ = own_window_.get();
    return true;
}

bool ViewHarness::show() {
    if (!window_) return false;
    window_->show();
    window_->requestActivate();
    return QTest::qWaitForWindowExposed(window_);
}

QQuickItem* ViewHarness::find(const QString& name) const {
    if (!window_) return nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QQuickItem* shown_item = nullptr;
    QQuickItem* hidden = nullptr;
    walk(top_of(window_), [&](QQuickItem* item) {
        // The walk itself cannot stop early, so the remaining items are skipped here once a
        // visible match is found. With no visible match the first hidden one is returned, so
        // callers that need visibility must check it.
        if (shown_item || item->objectName() != name) return;
        if (on_screen(item)) shown_item = item;
        else if (!hidden) hidden = item;
    });
    return shown_item ? shown_item : hidden;
}

std::vector<QQuickItem*> ViewHarness::find_all(const QString& prefix) const {
    std::vector<QQuickItem*> out;
    if (!window_) return out;
    walk(top_of(window_), [&](QQuickItem* item) {
        if (on_screen(item) && item->objectName().startsWith(prefix)) out.push_back(item);
    });
    return out;
}

// An item without a `text` property reads as an empty string, so searching for empty text can
// match such an item.
QQuickItem* ViewHarness::find_by_text(const QString& text, QQuickItem* under) const {
    if (!window_) return nullptr;
    QQuickItem* found = nullptr;
    walk(under ? under : top_of(window_), [&](QQuickItem* item) {
        if (!found && on_screen(item) && item->property("text").toString() == text) found = item;
    });
    return found;
}

QQuickItem* ViewHarness::overlay() const {
    if (!window_) return nullptr;
    for (QQuickItem* layer : top_of(window_)->childItems())
        if (layer != window_->contentItem()) return layer;
    return nullptr;
}

bool ViewHarness::shown(const QString& name) const { return on_screen(find(name)); }

QString ViewHarness::text(const QString& name) const {
    auto* item = find(name);
    // The marker tells a missing item from one whose text is empty. A hidden item's text is read
    // too.
    return item ? item->property("text").toString() : QStringLiteral("<none>");
}

QQuickItem* ViewHarness::focused() const { return window_ ? window_->activeFocusItem() : nullptr; }

QString ViewHarness::focused_name() const {
    for (QQuickItem* item = focused(); item; item = item->parentItem())
        if (!item->objectName().isEmpty()) return item->objectName();
    return {};
}

// Where the item's centre is once its layout has settled. Polishing an item can change the size of
// one polished before it (a column that grows under the column holding it), and the next frame
// would lay that out again; so the chain is polished until the item stays where it is, as a user
// would see it before pressing.
namespace {
QPoint settled_centre(QQuickItem* item) {
    QPointF at;
    // Round 0 only records a position; a later round stops once it equals the one before. A centre
    // at y 100, then 140, then 140 ends in round 2 with 140. Eight rounds bound a layout that
    // keeps moving.
    for (int round = 0; round < 8; ++round) {
        polish_chain(item);
        const QPointF now = item->mapToScene({item->width() / 2, item->height() / 2});
        if (round > 0 && now == at) break;
        at = now;
    }
    return at.toPoint();
}
}  // namespace

bool ViewHarness::click(const QString& name, Qt::MouseButton button) {
    auto* item = find(name);
    if (!on_screen(item)) return false;
    // True means that the press was sent to that point, not that the item reacted to it.
    click_at(settled_centre(item), button);
    return true;
}

void ViewHarness::click_at(QPoint at, Qt::MouseButton button) { QTest::mouseClick(window_, button, {}, at); }

void ViewHarness::hover(const QString& name) {
    auto* item = find(name);
    if (!on_screen(item)) return;
    QTest::mouseMove(window_, settled_centre(item));
}

void ViewHarness::type(const QString& text) {
    // Key presses for ASCII; other characters arrive as the text of a key event, as an input
    // method would give them.
    for (QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClick(window_, c.toLatin1());
        } else {
            // Key code 0 leaves the text as the only content of the event. sendEvent() delivers at
            // once, so events on the stack are enough.
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(window_, &press);
            QCoreApplication::sendEvent(window_, &release);
        }
    }
}

void ViewHarness::key(Qt::Key key, Qt::KeyboardModifiers modifiers) { QTest::keyClick(window_, key, modifiers); }

std::vector<QString> ViewHarness::tab_names(int times, bool backwards) {
    std::vector<QString> out;
    for (int i = 0; i < times; ++i) {
        // Qt reports Shift+Tab as Key_Backtab with Shift held, so both are sent.
        key(backwards ? Qt::Key_Backtab : Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
        out.push_back(focused_name());
    }
    return out;
}

bool ViewHarness::wait_shown(const QString& name, int limit_ms) const {
    return kivo::test::wait_until([&] { return shown(name); }, limit_ms);
}

bool ViewHarness::wait_gone(const QString& name, int limit_ms) const {
    // A hidden item counts as gone, as does any name while nothing is loaded.
    return kivo::test::wait_until([&] { return !shown(name); }, limit_ms);
}

bool ViewHarness::wait_images(QQuickItem* under, int limit_ms) const {
    if (!window_) return false;
    return kivo::test::wait_until(
        [&] {
            // Starts afresh on each poll, so one loaded image cannot hide another still loading. A
            // tree without images passes at once.
            bool loading = false;
            walk(under ? under : top_of(window_), [&](QQuickItem* item) {
                // Image, AnimatedImage and BorderImage all have a `status` whose Loading is 2.
                if (!loading && item->inherits("QQuickImageBase") && item->property("status").toInt() == 2)
                    loading = true;
            });
            return !loading;
        },
        limit_ms);
}

void ViewHarness::shoot(const QString& name) {
    const QString dir = qEnvironmentVariable("KIVO_SCREENSHOT_DIR");
    auto* theme = kivo::ui::Theme::instance();
    // Without the directory this does nothing, so tests can call it unconditionally.
    if (dir.isEmpty() || !window_ || !theme) return;
    const bool was_dark = theme->palette().dark;
    const QColor was_colour = window_->color();
    for (bool dark : {false, true}) {
        theme->apply_theme(dark);
        // The program's window is painted in the theme's background: a view loaded alone shows
        // its translucent parts over the same colour.
        window_->setColor(theme->bg());
        // Lets the event loop run so the new theme is drawn. The result of the image wait is
        // dropped: after 5 seconds the picture is taken with whatever has loaded.
        QTest::qWait(200);
        (void)wait_images(nullptr, 5000);
        window_->grabWindow().save(dir + QLatin1Char('/') + name + (dark ? "-dark.png" : "-light.png"));
    }
    theme->apply_theme(was_dark);
    window_->setColor(was_colour);
}

}  // namespace kivo::test
