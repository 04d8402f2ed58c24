/*
 * Keeps the open dialogs in one vector sorted by layer, so the last element is the topmost dialog
 * and the list handed to QML is already in drawing order. Opening removes what the slot held,
 * takes over the controller and inserts the record at its layer; closing erases the record, whose
 * deleter calls deleteLater on the controller. A controller's own closed() removes nothing here:
 * it becomes closeRequested, and the listener has to call close.
 */
#include "ui/main/dialog_slots.h"

#include <algorithm>

#include <QMetaMethod>
#include <QStringList>
#include <QVariantMap>

namespace kivo::ui::main_view {

// Unknown names give -1 and so sort below the known ones, which run from 0 for "folder" to 10 for
// "security".
int dialog_layer(const QString& slot) {
    static const QStringList order = {"folder", "invite",  "packs",    "poll",     "access",  "room-edit",
                                      "event",  "profile", "new-chat", "settings", "security"};
    return static_cast<int>(order.indexOf(slot));
}

DialogSlots::DialogSlots(QObject* parent) : QObject(parent) {}

DialogSlots::~DialogSlots() {
    // The controllers go with the view: nothing draws them any more.
    for (auto& d : dialogs_)
        if (d.controller) disconnect(d.controller.get(), nullptr, this, nullptr);
}

void DialogSlots::open(const QString& slot, DialogContent content) {
    std::erase_if(dialogs_, [&](const Dialog& d) { return d.slot == slot; });
    Dialog dialog;
    dialog.slot = slot;
    dialog.title = std::move(content.title);
    dialog.detail = std::move(content.detail);
    dialog.view = std::move(content.view);
    if (content.controller) {
        // A QObject parent would delete its child too, so the link is cut before the unique_ptr
        // takes ownership.
        content.controller->setParent(nullptr);
        dialog.controller.reset(content.controller);
        const auto* meta = content.controller->metaObject();
        // The signal is looked up by name at run time, so a controller of a type without closed()
        // is accepted and simply not connected.
        if (const int closed = meta->indexOfSignal("closed()"); closed >= 0)
            connect(content.controller, meta->method(closed), this,
                    metaObject()->method(metaObject()->indexOfMethod("on_controller_closed()")));
    }
    const int layer = dialog_layer(slot);
    // Finds the first dialog of a strictly higher layer. With "profile" (7) and "security" (10)
    // open, "settings" (9) goes between them; slots of equal layer keep the order they were opened
    // in.
    const auto at = std::find_if(dialogs_.begin(), dialogs_.end(),
                                 [&](const Dialog& d) { return dialog_layer(d.slot) > layer; });
    dialogs_.insert(at, std::move(dialog));
}

void DialogSlots::on_controller_closed() {
    // A dialog that emits after its slot was emptied or refilled is no longer heard.
    const auto it = std::find_if(dialogs_.begin(), dialogs_.end(),
                                 [&](const Dialog& d) { return d.controller.get() == sender(); });
    if (it != dialogs_.end()) emit closeRequested(it->slot);
}

bool DialogSlots::close(const QString& slot) {
    const auto it = std::find_if(dialogs_.begin(), dialogs_.end(), [&](const Dialog& d) { return d.slot == slot; });
    if (it == dialogs_.end()) return false;
    // deleteLater leaves the controller alive until the event loop runs, so it is disconnected
    // first and a late closed() finds no listener.
    if (it->controller) disconnect(it->controller.get(), nullptr, this, nullptr);
    dialogs_.erase(it);
    return true;
}

bool DialogSlots::holds(const QString& slot) const {
    return std::any_of(dialogs_.begin(), dialogs_.end(), [&](const Dialog& d) { return d.slot == slot; });
}

QObject* DialogSlots::controller(const QString& slot) const {
    for (const auto& d : dialogs_)
        if (d.slot == slot) return d.controller.get();
    return nullptr;
}

QString DialogSlots::top() const { return dialogs_.empty() ? QString() : dialogs_.back().slot; }

QVariantList DialogSlots::list() const {
    QVariantList out;
    for (const auto& d : dialogs_)
        out.push_back(QVariantMap{{"slot", d.slot},
                                  {"title", d.title},
                                  {"detail", d.detail},
                                  {"view", d.view},
                                  {"built", !d.view.isEmpty()},
                                  {"controller", QVariant::fromValue(d.controller.get())}});
    return out;
}

}  // namespace kivo::ui::main_view
