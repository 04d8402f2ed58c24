#pragma once
// The one harness for view tests: real QML offscreen with the program's image providers and import
// paths, items found by object name through the item tree (so ListView and Repeater delegates are
// found), input by mouse and keyboard, waits on the event loop and screenshots in both themes.
#include <QByteArray>
#include <QPoint>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <memory>
#include <ostream>
#include <vector>

#include "support/qt_wait.h"

namespace kivo::test {

class ViewHarness {
public:
    // `window_size` is used when the loaded root is an item rather than a window.
    explicit ViewHarness(QSize window_size = {1280, 820});
    ~ViewHarness();
    ViewHarness(const ViewHarness&) = delete;
    ViewHarness& operator=(const ViewHarness&) = delete;

    QQmlEngine& engine() { return *engine_; }

    // Loads a QML file (qrc:/Kivo/...) or an inline document with initial properties. A root that
    // is an item is put into a window of its own. Nothing is shown yet: the caller may look at the
    // view before any event is handled, then call show().
    bool load(const QUrl& url, const QVariantMap& properties = {});
    bool load_data(const QByteArray& qml, const QVariantMap& properties = {});
    QString error() const { return error_; }
    // Shows the window, waits until it is exposed and gives it the keyboard.
    bool show();
    // Drops the loaded root (and a window made for it); the engine stays.
    void unload();

    QQuickWindow* window() const { return window_; }
    QObject* root() const { return root_.get(); }

    // The item with this object name; a visible one wins over a hidden one (lists keep hidden rows
    // for reuse). Replaced screens go away first, at their deferred delete.
    QQuickItem* find(const QString& name) const;
    // Every item whose object name starts with `prefix`, in tree order, visible ones only.
    std::vector<QQuickItem*> find_all(const QString& prefix) const;
    // The first shown item whose `text` is this (tool tips and labels without a name), under
    // `under` or anywhere in the window.
    QQuickItem* find_by_text(const QString& text, QQuickItem* under = nullptr) const;
    // The layer of popups, menus and tool tips above the window's content.
    QQuickItem* overlay() const;
    bool shown(const QString& name) const;
    // The item's `text` property, or "<none>".
    QString text(const QString& name) const;
    // The item holding the keyboard focus, and its object name (walking up to the first named one).
    QQuickItem* focused() const;
    QString focused_name() const;

    // Mouse in the middle of the named item (laid out first); false when it is missing or hidden.
    bool click(const QString& name, Qt::MouseButton button = Qt::LeftButton);
    void click_at(QPoint at, Qt::MouseButton button = Qt::LeftButton);
    void hover(const QString& name);
    // Keys to the window, as a person types them.
    void type(const QString& text);
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    // Tab `times` times, collecting the object name focused after each press.
    std::vector<QString> tab_names(int times, bool backwards = false);

    // Waits until the named item is shown (or gone), or the condition holds.
    bool wait_shown(const QString& name, int limit_ms = 20000) const;
    bool wait_gone(const QString& name, int limit_ms = 20000) const;
    // Waits until every Image under `under` (the whole window without it) finished loading, ready
    // or failed: for screenshots and checks of asynchronous pictures.
    bool wait_images(QQuickItem* under = nullptr, int limit_ms = 20000) const;

    // With KIVO_SCREENSHOT_DIR set (a run under Xvfb), saves the window as <name>-light.png and
    // <name>-dark.png, switching the installed Theme; the theme shown before comes back.
    void shoot(const QString& name);

private:
    bool adopt(QObject* created);

    QSize window_size_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QObject> root_;
    std::unique_ptr<QQuickWindow> own_window_;
    QQuickWindow* window_ = nullptr;
    QString error_;
};

// Lays out the item and its parents now: positioners would place a changed item at the next frame.
void polish_chain(QQuickItem* item);

}  // namespace kivo::test

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
