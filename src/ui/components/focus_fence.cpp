#include "ui/components/focus_fence.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHash>
#include <QKeyEvent>
#include <QTimer>
#include <algorithm>
#include <vector>

namespace kivo::ui {

namespace {

// Bounds every walk along the focus chain: a layer holds far fewer controls.
constexpr int kChainLimit = 4000;

std::vector<FocusFence*>& fences() {
    static std::vector<FocusFence*> all;
    return all;
}

// The control that had the keyboard before a layer opened, by the layer's key, per window; its
// name finds it again when a list made it anew while the layer was up (a banner's button).
struct Opener {
    QPointer<QQuickItem> item;
    QString name;
    bool ring = false;  // it showed its focus ring (reached by keyboard), and shows it again
};

Opener opener_of(QQuickItem* item) { return {item, item->objectName(), item->property("visualFocus").toBool()}; }
using Openers = QHash<QString, Opener>;
QHash<const QQuickWindow*, Openers>& openers() {
    static QHash<const QQuickWindow*, Openers> all;
    return all;
}

std::vector<const QQuickItem*> chain_of(const QQuickItem* item) {
    std::vector<const QQuickItem*> out;
    for (; item; item = item->parentItem()) out.push_back(item);
    std::reverse(out.begin(), out.end());
    return out;
}

// Whether `a` is painted above `b`: at the first parent they do not share, the later sibling (or
// the higher z) wins.
bool paints_above(const QQuickItem* a, const QQuickItem* b) {
    const auto ca = chain_of(a);
    const auto cb = chain_of(b);
    size_t i = 0;
    while (i < ca.size() && i < cb.size() && ca[i] == cb[i]) ++i;
    if (i == 0) return false;
    if (i == ca.size()) return false;  // b lies inside a
    if (i == cb.size()) return true;   // a lies inside b
    const QQuickItem* sa = ca[i];
    const QQuickItem* sb = cb[i];
    if (sa->z() != sb->z()) return sa->z() > sb->z();
    const auto siblings = ca[i - 1]->childItems();
    return siblings.indexOf(const_cast<QQuickItem*>(sa)) > siblings.indexOf(const_cast<QQuickItem*>(sb));
}

bool is_field(const QQuickItem* item) {
    if (item->inherits("QQuickTextInput")) return !item->property("readOnly").toBool();
    if (item->inherits("QQuickTextEdit")) return !item->property("readOnly").toBool();
    return false;
}

// Inside a popup of the window's overlay: popups hold their own Tab order.
bool in_overlay(const QQuickItem* item) {
    for (; item; item = item->parentItem())
        if (item->inherits("QQuickOverlay")) return true;
    return false;
}

// The control that last had the keyboard in each window: a layer opened by a control that went away
// as it opened (a banner's button, taken off while the dialog shows) still knows its opener.
struct LastControl {
    QPointer<QQuickWindow> window;
    Opener opener;
};
QHash<const QQuickWindow*, LastControl>& last_controls() {
    static QHash<const QQuickWindow*, LastControl> all;
    return all;
}

void note_focus(QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    QQuickWindow* window = item ? item->window() : nullptr;
    if (!window || item == window->contentItem() || (!item->activeFocusOnTab() && !is_field(item))) return;
    last_controls().insert(window, LastControl{window, opener_of(item)});
}

void track_focus() {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QObject::connect(app, &QGuiApplication::focusObjectChanged, app, &note_focus);
}
Q_COREAPP_STARTUP_FUNCTION(track_focus)

// The shown item of that name in the window, searched from the top.
QQuickItem* shown_named(QQuickWindow* window, const QString& name) {
    if (name.isEmpty()) return nullptr;
    std::vector<QQuickItem*> stack{window->contentItem()};
    for (int seen = 0; !stack.empty() && seen < 20 * kChainLimit; ++seen) {
        QQuickItem* item = stack.back();
        stack.pop_back();
        if (!item->isVisible()) continue;
        if (item->objectName() == name) return item;
        const auto children = item->childItems();
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
    return nullptr;
}

}  // namespace

FocusFence::FocusFence(QQuickItem* parent) : QQuickItem(parent) { fences().push_back(this); }

FocusFence::~FocusFence() {
    auto& all = fences();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    detach();
}

QQuickItem* FocusFence::target() const { return target_ ? target_.data() : parentItem(); }

void FocusFence::set_target(QQuickItem* target) {
    if (target_ == target) return;
    target_ = target;
    emit targetChanged();
}

void FocusFence::set_key(const QString& key) {
    if (key_ == key) return;
    key_ = key;
    emit keyChanged();
}

void FocusFence::set_defaults(const QStringList& names) {
    if (defaults_ == names) return;
    defaults_ = names;
    emit defaultsChanged();
}

bool FocusFence::contains_item(const QQuickItem* item) const {
    const QQuickItem* layer = target();
    return item && layer && (item == layer || layer->isAncestorOf(item));
}

bool FocusFence::topmost() const {
    const QQuickItem* layer = target();
    if (!window_ || !complete_ || !layer || !layer->isVisible() || !layer->window()) return false;
    for (const FocusFence* other : fences()) {
        if (other == this || other->window_ != window_ || !other->complete_) continue;
        const QQuickItem* theirs = other->target();
        if (!theirs || !theirs->isVisible() || !theirs->window()) continue;
        if (paints_above(theirs, layer)) return false;
    }
    return true;
}

QQuickItem* FocusFence::first() const {
    QQuickItem* layer = target();
    if (!layer) return nullptr;
    QQuickItem* next = layer->nextItemInFocusChain(true);
    return contains_item(next) && next != layer ? next : nullptr;
}

QQuickItem* FocusFence::last() const {
    QQuickItem* item = first();
    if (!item) return nullptr;
    QQuickItem* start = item;
    for (int i = 0; i < kChainLimit; ++i) {
        QQuickItem* next = item->nextItemInFocusChain(true);
        if (!next || next == start || !contains_item(next)) break;
        item = next;
    }
    return item;
}

QQuickItem* FocusFence::step(QQuickItem* from, bool forward) const {
    if (!contains_item(from)) return forward ? first() : last();
    QQuickItem* next = from->nextItemInFocusChain(forward);
    if (next && contains_item(next) && next != target()) return next;
    return forward ? first() : last();
}

void FocusFence::enter() {
    if (!topmost()) return;
    QQuickItem* focus = window_->activeFocusItem();
    // The dialog's own choice stands when it is a control or a field; a card or the scrim that
    // took the keyboard for its keys gives it to the first one.
    if (contains_item(focus) && focus != target() && (focus->activeFocusOnTab() || is_field(focus))) return;
    if (focus && in_overlay(focus)) return;
    QQuickItem* begin = first();
    if (!begin) return;
    QQuickItem* pick = nullptr;
    QQuickItem* item = begin;
    for (int i = 0; i < kChainLimit && item && contains_item(item); ++i) {
        if (is_field(item)) {
            pick = item;
            break;
        }
        item = item->nextItemInFocusChain(true);
        if (item == begin) break;
    }
    (pick ? pick : begin)->forceActiveFocus(Qt::OtherFocusReason);
}

bool FocusFence::press_default() {
    if (defaults_.isEmpty() || !target()) return false;
    QQuickItem* layer = target();
    std::vector<QQuickItem*> stack{layer};
    while (!stack.empty()) {
        QQuickItem* item = stack.back();
        stack.pop_back();
        if (!item->isVisible()) continue;
        if (item != layer && defaults_.contains(item->objectName()) && item->isEnabled() &&
            item->metaObject()->indexOfSignal("clicked()") >= 0) {
            QMetaObject::invokeMethod(item, "clicked");
            return true;
        }
        const auto children = item->childItems();
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
    return false;
}

void FocusFence::componentComplete() {
    QQuickItem::componentComplete();
    complete_ = true;
    attach(window());
    if (!window_) return;
    // The control that opened the layer; a layer built anew under the same key keeps the first one.
    auto& mine = openers()[window_.data()];
    name_ = key_.isEmpty() && target() ? target()->objectName() : key_;
    const QString& name = name_;
    if (const Opener known = mine.value(name); !known.item && known.name.isEmpty()) {
        // A card or scrim that took the keyboard for its keys is no opener: the control that had it
        // last is, even when it went away as the layer opened (a banner's button).
        QQuickItem* focus = window_->activeFocusItem();
        const bool outside = focus && !contains_item(focus) && focus != window_->contentItem();
        const LastControl last = last_controls().value(window_.data());
        const bool last_known = last.window == window_ && !contains_item(last.opener.item) &&
                                (last.opener.item || !last.opener.name.isEmpty());
        if (outside && (focus->activeFocusOnTab() || is_field(focus))) mine.insert(name, opener_of(focus));
        else if (last_known) mine.insert(name, last.opener);
        else if (outside) mine.insert(name, opener_of(focus));
    }
    // The dialog's own choice, made as it completes, goes first.
    QTimer::singleShot(0, this, &FocusFence::enter);
}

void FocusFence::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange && complete_) attach(value.window);
}

void FocusFence::attach(QQuickWindow* window) {
    if (window == window_) return;
    detach();
    window_ = window;
    if (!window_) return;
    window_->installEventFilter(this);
    connect(window_, &QQuickWindow::activeFocusItemChanged, this, &FocusFence::on_focus_moved);
}

// Leaving the window: when no layer of the same key is left, the keyboard goes back to the control
// that opened it, or to the layer that is topmost now.
void FocusFence::detach() {
    if (!window_) return;
    window_->removeEventFilter(this);
    disconnect(window_, nullptr, this, nullptr);
    QPointer<QQuickWindow> window = window_;
    const QString name = name_;
    window_ = nullptr;
    QTimer::singleShot(0, window, [window, name] {
        if (!window) return;
        for (const FocusFence* other : fences()) {
            if (other->window_ == window && other->name_ == name) return;  // built anew
        }
        const Opener was = openers()[window.data()].take(name);
        QPointer<QQuickItem> opener = was.item ? was.item.data() : shown_named(window, was.name);
        FocusFence* top = nullptr;
        for (FocusFence* other : fences())
            if (other->window_ == window && other->topmost()) top = other;
        // What the dialog did as it closed may have put the keyboard on a control already (a room
        // it made opens with its composer ready): that stands.
        QQuickItem* now = window->activeFocusItem();
        if (!top && now && now != window->contentItem() && now != opener.data() &&
            (now->activeFocusOnTab() || is_field(now)))
            return;
        if (opener && opener->isVisible() && opener->isEnabled() && opener->window() == window &&
            (!top || top->contains_item(opener))) {
            opener->forceActiveFocus(was.ring ? Qt::TabFocusReason : Qt::OtherFocusReason);
            return;
        }
        if (top) top->enter();
    });
}

void FocusFence::on_focus_moved() {
    // A control of the layer that went away (a screen replaced) leaves the keyboard nowhere: it
    // comes back into the layer, never to what lies under it.
    if (!topmost()) return;
    // A card or scrim of the layer that takes it for its keys passes it on to a control as well.
    QQuickItem* focus = window_->activeFocusItem();
    if (focus && in_overlay(focus)) return;
    if (focus && contains_item(focus) && focus != target() && (focus->activeFocusOnTab() || is_field(focus))) return;
    QTimer::singleShot(0, this, &FocusFence::enter);
}

bool FocusFence::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_ || event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const bool tab = key->key() == Qt::Key_Tab && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
    const bool backtab = key->key() == Qt::Key_Backtab ||
                         (key->key() == Qt::Key_Tab && (key->modifiers() & Qt::ShiftModifier) &&
                          !(key->modifiers() & Qt::ControlModifier));
    if (!tab && !backtab) return false;
    if (!topmost()) return false;
    QQuickItem* focus = window_->activeFocusItem();
    if (focus && in_overlay(focus)) return false;
    if (QQuickItem* next = step(focus, !backtab))
        next->forceActiveFocus(backtab ? Qt::BacktabFocusReason : Qt::TabFocusReason);
    return true;
}

}  // namespace kivo::ui
