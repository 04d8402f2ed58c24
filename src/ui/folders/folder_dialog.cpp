/*
 * Backs one dialog with three modes, each built by its own factory that fills in just the fields
 * that mode needs. Typing goes through set_name, whose signal makes the view read message and ok
 * again. submit checks the name once more, hands the change to the store and emits finished;
 * dismiss emits the same signal without touching the store. The store is held by reference and
 * must outlive the dialog.
 */
#include "ui/folders/folder_dialog.h"

#include "core/unicode.h"
#include "core/utf8.h"

namespace kivo::ui::chat_folders {

namespace {

constexpr auto kHintAdd = "Добавляйте чаты через контекстное меню. Папка будет доступна на ваших устройствах Kivo.";

}  // namespace

FolderDialog::FolderDialog(ChatFolders& store, Mode mode, QObject* parent)
    : QObject(parent), store_(store), mode_(mode) {}

FolderDialog* FolderDialog::create(ChatFolders& store, std::optional<std::string> room_id, QObject* parent) {
    auto* dialog = new FolderDialog(store, Mode::Create, parent);
    dialog->room_id_ = std::move(room_id);
    return dialog;
}

FolderDialog* FolderDialog::rename(ChatFolders& store, std::string folder_id, QObject* parent) {
    auto* dialog = new FolderDialog(store, Mode::Rename, parent);
    // The current name is put straight into the field, with no signal, as nobody can be connected
    // yet. An unknown id leaves the field empty.
    for (const auto& f : store.document().folders) {
        if (f.id == folder_id) {
            dialog->name_ = QString::fromStdString(f.name);
            break;
        }
    }
    dialog->folder_id_ = std::move(folder_id);
    return dialog;
}

FolderDialog* FolderDialog::remove(ChatFolders& store, std::string folder_id, std::string folder_name,
                                   QObject* parent) {
    auto* dialog = new FolderDialog(store, Mode::Delete, parent);
    dialog->folder_id_ = std::move(folder_id);
    // The name is only for display; the deletion goes by id.
    dialog->folder_name_ = std::move(folder_name);
    return dialog;
}

QString FolderDialog::title() const {
    switch (mode_) {
        case Mode::Create: return QStringLiteral("Новая папка");
        case Mode::Rename: return QStringLiteral("Переименовать папку");
        case Mode::Delete: return QStringLiteral("Удалить папку?");
    }
    return {};
}

QString FolderDialog::save_label() const {
    switch (mode_) {
        case Mode::Create: return QStringLiteral("Создать папку");
        case Mode::Rename: return QStringLiteral("Сохранить");
        case Mode::Delete: return QStringLiteral("Удалить папку");
    }
    return {};
}

QString FolderDialog::hint() const {
    if (mode_ == Mode::Delete)
        return QStringLiteral(
            "Папка будет удалена на ваших устройствах Kivo. Чаты останутся в списке, вы не выйдете из комнат.");
    if (mode_ == Mode::Create && room_id_)
        return QStringLiteral("Этот чат сразу появится в папке. Папка будет доступна на ваших устройствах Kivo.");
    return QString::fromUtf8(kHintAdd);
}

QString FolderDialog::folder_name() const { return QString::fromStdString(folder_name_); }

void FolderDialog::set_name(const QString& name) {
    // Setting the same text again emits nothing, which keeps a two-way binding from looping.
    if (name == name_) return;
    name_ = name;
    emit nameChanged();
}

bool FolderDialog::validate() const {
    std::optional<std::string_view> exclude;
    // The view points into folder_id_, so it stays valid for the call. Excluding this folder lets
    // a rename be saved with the name unchanged.
    if (mode_ == Mode::Rename) exclude = folder_id_;
    return kivo::folders::check_folder_name(store_.document(), name_.toStdString(), exclude);
}

bool FolderDialog::ok() const { return mode_ == Mode::Delete || validate(); }

// validate answers only yes or no, so the reason is worked out here: once length and emptiness are
// ruled out, a refusal is reported as a duplicate. Characters are counted, not bytes: 64 Cyrillic
// letters take 128 bytes and still pass. A blank field gets no message, so an untouched dialog
// shows no complaint.
QString FolderDialog::message() const {
    if (mode_ == Mode::Delete) return {};
    const std::string trimmed = unicode::trim_white_space(name_.toStdString());
    // The length wins: a long name that also repeats another folder's is refused for its length.
    if (utf8::char_count(trimmed) > 64) return QStringLiteral("Название должно быть не длиннее 64 символов");
    if (!trimmed.empty() && !validate()) return QStringLiteral("Папка с таким названием уже есть");
    return {};
}

// The name is checked here as well as through ok, because the view can call this at any time. A
// refused name returns without finished, which leaves the dialog open.
void FolderDialog::submit() {
    const std::string text = name_.toStdString();
    switch (mode_) {
        case Mode::Delete:
            store_.delete_folder(folder_id_);
            emit finished({});
            return;
        case Mode::Rename:
            if (!validate()) return;
            store_.rename_folder(folder_id_, text);
            emit finished({});
            return;
        case Mode::Create: {
            if (!validate()) return;
            const auto id = store_.create_folder(text, room_id_);
            // The id is passed on only when the folder was created for a chat; a folder created
            // without one closes the dialog with an empty id.
            emit finished(room_id_ && id ? QString::fromStdString(*id) : QString());
            return;
        }
    }
}

void FolderDialog::dismiss() { emit finished({}); }

}  // namespace kivo::ui::chat_folders
