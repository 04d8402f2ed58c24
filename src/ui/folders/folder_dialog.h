#pragma once
// The modal dialog that creates, renames or deletes one chat folder. It checks the typed name on
// every change, saves through the folder store and then asks to be closed; the store applies the
// change at once and syncs it later, so a save cannot fail here. UI thread.
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ui/folders/chat_folders.h"

namespace kivo::ui::chat_folders {

class FolderDialog : public QObject {
    Q_OBJECT
    // FolderDialog.qml is the view of the same name.
    QML_NAMED_ELEMENT(FolderDialogController)
    QML_UNCREATABLE("made by the main view")

public:
    enum class Mode { Create, Rename, Delete };
    Q_ENUM(Mode)

    Q_PROPERTY(Mode mode READ mode CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString saveLabel READ save_label CONSTANT)
    Q_PROPERTY(QString hint READ hint CONSTANT)
    // The folder's name as the Delete mode shows it; plain text.
    Q_PROPERTY(QString folderName READ folder_name CONSTANT)
    Q_PROPERTY(QString name READ name WRITE set_name NOTIFY nameChanged)
    // Why the typed name is refused, or empty.
    Q_PROPERTY(QString message READ message NOTIFY nameChanged)
    Q_PROPERTY(bool ok READ ok NOTIFY nameChanged)

    static FolderDialog* create(ChatFolders& store, std::optional<std::string> room_id, QObject* parent = nullptr);
    static FolderDialog* rename(ChatFolders& store, std::string folder_id, QObject* parent = nullptr);
    static FolderDialog* remove(ChatFolders& store, std::string folder_id, std::string folder_name,
                                QObject* parent = nullptr);

    Mode mode() const { return mode_; }
    QString title() const;
    QString save_label() const;
    QString hint() const;
    QString folder_name() const;
    QString name() const { return name_; }
    void set_name(const QString& name);
    QString message() const;
    // Whether the typed name may be used (always in the Delete mode).
    bool ok() const;
    bool validate() const;

    // Saves by the mode and emits finished; does nothing while the name is refused.
    Q_INVOKABLE void submit();
    // Closes without a change.
    Q_INVOKABLE void dismiss();

signals:
    void nameChanged();
    // Asks the main view to close the dialog; a non-empty id asks it to show that folder first.
    void finished(const QString& folder_id);

private:
    FolderDialog(ChatFolders& store, Mode mode, QObject* parent);

    ChatFolders& store_;
    Mode mode_;
    std::optional<std::string> room_id_;
    std::string folder_id_;
    std::string folder_name_;
    QString name_;
};

}  // namespace kivo::ui::chat_folders
