#pragma once
// The event details modal: the readers of one message or its JSON source, as the room view
// prepared them. It shows what it was given and loads nothing. UI thread.
#include <string>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "shell/labels.h"
#include "ui/room/event_details.h"

namespace kivo::ui::dialogs {

// The note over the source of a decrypted event, naming the encryption it came in.
std::string decryption_note(const room::EventSourceDetails& source);

class EventModal : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(EventModalController)
    QML_UNCREATABLE("made by the main view")

public:
    enum class Mode { Readers, Source };
    Q_ENUM(Mode)

    Q_PROPERTY(Mode mode READ mode CONSTANT)
    // {userId, name, avatar, time} per reader, in order; time is empty without a receipt time.
    Q_PROPERTY(QVariantList readers READ readers CONSTANT)
    Q_PROPERTY(QString eventId READ event_id CONSTANT)
    Q_PROPERTY(QString json READ json CONSTANT)
    Q_PROPERTY(QString decryptionNote READ decryption_note_text CONSTANT)
    Q_PROPERTY(bool copied READ copied NOTIFY copiedChanged)

    explicit EventModal(room::EventDetails details, labels::Now now = labels::Now::current(),
                        QObject* parent = nullptr);

    Mode mode() const;
    QVariantList readers() const { return readers_; }
    QString event_id() const;
    QString json() const;
    // Empty for an event that was not decrypted.
    QString decryption_note_text() const;
    bool copied() const { return copied_; }

    Q_INVOKABLE void copy_source();
    // A reader row: closes the modal and asks for that reader's profile card.
    Q_INVOKABLE void open_reader(int index);
    Q_INVOKABLE void close();

signals:
    void copiedChanged();
    void closed();
    void showProfile(const QString& user_id, const QString& name, const QString& avatar_url);

private:
    const room::EventDetails details_;
    QVariantList readers_;
    bool copied_ = false;
};

}  // namespace kivo::ui::dialogs
