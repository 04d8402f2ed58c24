#pragma once
// The main view's dialog slots: which dialogs are open, in which layer order, and who owns their
// controllers. A slot holds one dialog; opening it again replaces (and drops) what it held.
#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>

namespace kivo::ui::main_view {

// What fills a slot. A built dialog brings its controller (the slot owns it from then on and deletes
// it when the slot empties) and the QML file that draws it, which receives the controller as its
// `controller` property. A slot without a controller is drawn by a dialog that follows the main
// view's own state (the security and folder dialogs).
struct DialogContent {
    QString title;
    QString detail;
    QObject* controller = nullptr;
    QUrl view;
};

// The layer of a slot: a later one is drawn above an earlier one; the security dialog lies above
// every other. -1 for a slot the view does not know.
int dialog_layer(const QString& slot);

class DialogSlots : public QObject {
    Q_OBJECT

public:
    explicit DialogSlots(QObject* parent = nullptr);
    ~DialogSlots() override;

    void open(const QString& slot, DialogContent content);
    // Empties the slot; false when it was empty. The controller goes once QML let go of it.
    bool close(const QString& slot);
    bool holds(const QString& slot) const;
    // Null when the slot is empty or has no controller.
    QObject* controller(const QString& slot) const;
    // The topmost slot; empty when no dialog is open.
    QString top() const;
    bool empty() const { return dialogs_.empty(); }
    std::size_t size() const { return dialogs_.size(); }
    // In layer order, as QML draws them: slot, title, detail, view, built, controller.
    QVariantList list() const;

signals:
    // A controller's own `closed()` asks for its slot to be emptied.
    void closeRequested(const QString& slot);

private Q_SLOTS:
    void on_controller_closed();

private:
    struct Dialog {
        QString slot;
        QString title;
        QString detail;
        QUrl view;
        std::unique_ptr<QObject, void (*)(QObject*)> controller{nullptr, [](QObject* o) { o->deleteLater(); }};
    };
    std::vector<Dialog> dialogs_;  // in layer order
};

}  // namespace kivo::ui::main_view
