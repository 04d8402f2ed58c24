#pragma once
// The pack manager of one room: the room's "im.ponies.room_emotes" packs loaded as a baseline
// beside a working copy, edited (create, rename, usage, images with shortcodes, cover, delete) and
// written back pack by pack, only what changed. MainView creates it for the room and drops it on
// closeRequested; work already started finishes in the room, its result dropped. PacksDialog.qml
// draws it.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "backend/sticker_packs.h"
#include "core/error.h"
#include "core/runtime.h"
#include "packs/packs.h"
#include "ui/components/keyed_rows.h"

namespace kivo::ui::packs {

using kivo::packs::EditableImage;
using kivo::packs::EditablePack;

inline constexpr const char* kPacksSaved = "Паки сохранены";
inline constexpr const char* kSaveFailed = "Не удалось сохранить: ";
inline constexpr const char* kAddFailed = "Не удалось добавить: ";
inline constexpr const char* kNewPackName = "Новый пак";

// What the dialog asks of the room; each call runs on the run time.
struct PackOps {
    std::function<QCoro::Task<Result<std::vector<EditablePack>>>()> load;
    std::function<QCoro::Task<Result<void>>(EditablePack)> save;
    std::function<QCoro::Task<Result<void>>(std::string)> remove;
    std::function<QCoro::Task<Result<backend::UploadedPackImage>>(std::filesystem::path)> upload;
};
PackOps room_pack_ops(Runtime runtime, std::shared_ptr<mx::Timeline> timeline);

// Written content compared as JSON: image ids, image order and spaces around the name do not count.
bool same_content(const EditablePack& a, const EditablePack& b);

// "1 картинка", "3 картинки", "11 картинок".
QString picture_count_text(std::size_t n);

struct PackRow {
    std::string key;
    QString name;
    int count = 0;
    QString count_text;
    QString cover;  // provider address, only for "mxc://"
    bool dirty = false;
    bool selected = false;
    bool operator==(const PackRow&) const = default;
    QVariant role(int role) const;
    static QHash<int, QByteArray> names();
};

struct ImageRow {
    std::string key;  // the image's id
    QString shortcode;
    QString image;  // provider address, only for "mxc://"
    bool cover = false;
    bool selected = false;
    bool valid = true;
    bool operator==(const ImageRow&) const = default;
    QVariant role(int role) const;
    static QHash<int, QByteArray> names();
};

// The provider address of a pack picture; empty for anything but an "mxc://" URI.
QString pack_image_url(const std::string& url);

class PackListModel : public KeyedRows<PackRow> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the pack manager")
public:
    using KeyedRows::KeyedRows;
};

class PackImageModel : public KeyedRows<ImageRow> {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the pack manager")
public:
    using KeyedRows::KeyedRows;
};

class PacksView : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(PacksViewController)
    QML_UNCREATABLE("created by the main view")

    Q_PROPERTY(QString roomName READ room_name CONSTANT)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool loadFailed READ load_failed NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool canSave READ can_save NOTIFY changed)
    Q_PROPERTY(int changeCount READ change_count NOTIFY changed)
    Q_PROPERTY(QString error READ error_text NOTIFY changed)
    Q_PROPERTY(QString notice READ notice_text NOTIFY changed)
    Q_PROPERTY(int uploadsPending READ uploads_pending NOTIFY changed)
    Q_PROPERTY(bool hasSelection READ has_selection NOTIFY changed)
    Q_PROPERTY(QString selectedName READ selected_name NOTIFY changed)
    Q_PROPERTY(int usageIndex READ usage_index NOTIFY changed)
    Q_PROPERTY(QString validation READ validation NOTIFY changed)
    Q_PROPERTY(bool showFooter READ show_footer NOTIFY changed)
    Q_PROPERTY(int packCount READ pack_count NOTIFY changed)
    Q_PROPERTY(QString footerMessage READ footer_message NOTIFY changed)
    Q_PROPERTY(int imageCount READ image_count NOTIFY changed)
    Q_PROPERTY(bool hasImageSelection READ has_image_selection NOTIFY changed)
    Q_PROPERTY(QString selectedShortcode READ selected_shortcode NOTIFY changed)
    Q_PROPERTY(bool selectedIsCover READ selected_is_cover NOTIFY changed)
    Q_PROPERTY(bool confirmDelete READ confirm_delete NOTIFY changed)
    Q_PROPERTY(kivo::ui::packs::PackListModel* packList READ pack_list CONSTANT)
    Q_PROPERTY(kivo::ui::packs::PackImageModel* images READ image_model CONSTANT)

public:
    PacksView(PackOps ops, QString room_name, QObject* parent = nullptr);

    QString room_name() const { return room_name_; }
    bool loaded() const { return loaded_; }
    bool load_failed() const { return load_failed_; }
    bool saving() const { return saving_; }
    bool can_save() const;
    int change_count() const;
    QString error_text() const { return error_; }
    QString notice_text() const { return notice_; }
    int uploads_pending() const { return static_cast<int>(uploads_pending_); }
    bool has_selection() const { return selected_pack() != nullptr; }
    QString selected_name() const;
    int usage_index() const;
    QString validation() const;
    // Only with something to save or a failure to tell.
    bool show_footer() const;
    int pack_count() const { return static_cast<int>(packs_.size()); }
    // The failure, else the first pack's problem in list order as "«name»: problem"; empty: none.
    QString footer_message() const;
    int image_count() const;
    bool has_image_selection() const { return selected_image_ptr() != nullptr; }
    QString selected_shortcode() const;
    bool selected_is_cover() const;
    bool confirm_delete() const { return confirm_delete_; }
    PackListModel* pack_list() const { return list_; }
    PackImageModel* image_model() const { return images_; }

    const std::vector<EditablePack>& packs() const { return packs_; }
    const std::map<std::string, EditablePack>& loaded_packs() const { return loaded_packs_; }
    const std::set<std::string>& deleted() const { return deleted_; }
    const std::optional<std::string>& selected() const { return selected_; }
    const std::optional<std::string>& selected_image() const { return selected_image_; }
    bool is_dirty(const EditablePack& pack) const;

    // ---- from the dialog ----
    void load(std::optional<std::string> select = std::nullopt);
    Q_INVOKABLE void retry() { load(); }
    Q_INVOKABLE void select_pack(const QString& key);
    void select_pack(std::optional<std::string> key);
    Q_INVOKABLE void add_pack();
    Q_INVOKABLE void toggle_image(const QString& id);
    void select_image(std::optional<std::string> id);
    // 0: both (no usage list), 1: stickers, 2: emoji.
    Q_INVOKABLE void set_usage(int index);
    Q_INVOKABLE void set_name(const QString& text);
    Q_INVOKABLE void set_shortcode(const QString& text);
    Q_INVOKABLE void toggle_cover();
    Q_INVOKABLE void remove_image();
    Q_INVOKABLE void ask_delete_pack();
    Q_INVOKABLE void cancel_delete_pack();
    Q_INVOKABLE void delete_selected_pack();
    // The chosen files of the dialog's file prompt; local files only.
    Q_INVOKABLE void upload_urls(const QList<QUrl>& urls);
    void upload_images(std::vector<std::filesystem::path> paths);
    Q_INVOKABLE void save();
    Q_INVOKABLE void discard();
    Q_INVOKABLE void close() { emit closeRequested(); }
    // True when the key was taken (Escape, whatever the modifiers).
    Q_INVOKABLE bool on_key_down(int qt_key);

signals:
    void changed();
    void closeRequested();

private:
    struct SaveRecord;

    EditablePack* find_pack(const std::string& key);
    const EditablePack* selected_pack() const;
    EditablePack* selected_pack();
    const EditableImage* selected_image_ptr() const;
    void on_packs_loaded(Result<std::vector<EditablePack>> result, std::optional<std::string> select,
                         std::shared_ptr<SaveRecord> save);
    void add_uploaded_image(const Result<backend::UploadedPackImage>& result, const std::string& target, bool& ok);
    void on_packs_saved(std::vector<std::string> failures, std::optional<std::string> select,
                        std::shared_ptr<SaveRecord> record);
    void refresh();

    PackOps ops_;
    QString room_name_;
    std::vector<EditablePack> packs_;
    std::map<std::string, EditablePack> loaded_packs_;
    std::set<std::string> deleted_;
    std::optional<std::string> selected_;
    std::optional<std::string> selected_image_;
    QString error_;
    QString notice_;
    std::size_t uploads_pending_ = 0;
    std::uint32_t next_temp_id_ = 0;
    bool loaded_ = false;
    bool load_failed_ = false;
    bool saving_ = false;
    bool confirm_delete_ = false;
    PackListModel* list_;
    PackImageModel* images_;
};

}  // namespace kivo::ui::packs
