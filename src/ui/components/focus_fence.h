#pragma once
// Holds the keyboard inside a full-window layer: Tab and Shift+Tab cycle through its controls and
// never reach what lies under it, the layer takes the keyboard when it opens and gives it back to
// the control that had it when it closes. Only the topmost fence of a window acts.
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace kivo::ui {

class FocusFence : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    // The layer whose controls the keyboard stays among; the parent item when not set.
    Q_PROPERTY(QQuickItem* target READ target WRITE set_target NOTIFY targetChanged)
    // Names the layer across a rebuild of its item (a list that makes its rows anew): the control
    // that opened it is kept for the layer of the same key.
    Q_PROPERTY(QString key READ key WRITE set_key NOTIFY keyChanged)
    // Object names of the buttons Enter presses from a field, the first shown and enabled one.
    Q_PROPERTY(QStringList defaults READ defaults WRITE set_defaults NOTIFY defaultsChanged)

public:
    explicit FocusFence(QQuickItem* parent = nullptr);
    ~FocusFence() override;

    QQuickItem* target() const;
    void set_target(QQuickItem* target);
    QString key() const { return key_; }
    void set_key(const QString& key);
    QStringList defaults() const { return defaults_; }
    void set_defaults(const QStringList& names);

    // Moves the keyboard into the layer (its first field, else its first control) unless it is there.
    Q_INVOKABLE void enter();
    // Presses the layer's default button; false when it has none shown and enabled.
    Q_INVOKABLE bool press_default();
    // The control Tab (or Shift+Tab) reaches from `from` inside the layer.
    Q_INVOKABLE QQuickItem* step(QQuickItem* from, bool forward) const;
    bool contains_item(const QQuickItem* item) const;

signals:
    void targetChanged();
    void keyChanged();
    void defaultsChanged();

protected:
    void componentComplete() override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool topmost() const;
    QQuickItem* first() const;
    QQuickItem* last() const;
    void attach(QQuickWindow* window);
    void detach();
    void on_focus_moved();

    QPointer<QQuickItem> target_;
    QString key_;
    QString name_;  // the key, or the layer's object name
    QStringList defaults_;
    QPointer<QQuickWindow> window_;
    bool complete_ = false;
};

}  // namespace kivo::ui
