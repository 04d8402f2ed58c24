#pragma once
// The attachments panel of the room's side column: a second timeline of the room that keeps only
// media messages, paged back on request, shown by kind (photos and videos, files, audio) newest
// first. A click opens an image in the viewer, a video with the system (only when its content is a
// video) and saves a file or an audio message into Downloads under a name of its own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "backend/timeline.h"
#include "content/message_entry.h"
#include "content/timeline_entry.h"
#include "core/error.h"
#include "core/runtime.h"
#include "core/view_task.h"

namespace kivo::ui::roomsettings {

inline constexpr const char* kAttachmentsFailed = "Не удалось загрузить вложения";
inline constexpr const char* kVideoNotOpened = "Видео не открылось: ";
inline constexpr const char* kDownloadFailed = "Не удалось скачать: ";
inline constexpr const char* kNotAVideo = "тип файла не видео";
inline constexpr const char* kNoFileName = "у файла нет имени";

// "PDF" for report.pdf, "GZ" for archive.tar.gz, "JPEG" for movie.jpeg2000, "FILE" without one.
QString attachment_badge(std::string_view file_name);
// The size (files only, when known), "Вы" or the sender's first word, and the date, joined with " · ".
QString attachment_details(const content::MessageEntry& entry, std::optional<std::int64_t> now_ms = std::nullopt);

// What the panel asks of the room and the system; each call runs on the run time.
struct AttachmentsOps {
    std::function<QCoro::Task<Result<backend::OpenedTimeline>>()> open;
    std::function<QCoro::Task<Result<bool>>(std::shared_ptr<mx::Timeline>)> page;
    // The whole file of the source into `path` (replacing only that file, which is ours).
    std::function<QCoro::Task<Result<void>>(content::MediaSource, std::filesystem::path)> download;
    std::filesystem::path downloads;  // where files are saved
    std::filesystem::path media;      // the private folder of videos handed to the system
    std::function<Result<void>(const std::filesystem::path&)> open_path;
};
AttachmentsOps room_attachments_ops(Runtime runtime, std::shared_ptr<mx::Client> client, std::string room_id);

class AttachmentListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the attachments panel")
public:
    enum Role { ItemId = Qt::UserRole + 1, IsVideo, Thumbnail, FileName, Badge, Details };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    struct Row {
        QString id;  // the timeline row's id
        std::shared_ptr<const content::MessageEntry> entry;
    };
    void set_entries(std::vector<Row> entries);
    const std::vector<Row>& entries() const { return entries_; }

private:
    std::vector<Row> entries_;
};

class AttachmentsPanel : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AttachmentsPanelController)
    QML_UNCREATABLE("created by the room's side column")

public:
    enum class Kind { Media, Files, Audio };
    Q_ENUM(Kind)
    // What closes the list: a page being loaded, the way to older ones, the kind's empty text, the
    // failure with its retry, or nothing.
    enum class Footer { Loading, More, Empty, Failed, None };
    Q_ENUM(Footer)

private:
    Q_PROPERTY(Kind kind READ kind NOTIFY changed)
    Q_PROPERTY(Footer footer READ footer NOTIFY changed)
    Q_PROPERTY(QString emptyText READ empty_text NOTIFY changed)
    Q_PROPERTY(QString notice READ notice NOTIFY changed)
    // The section's timeline is open: a failure then was a page's, and its retry loads more.
    Q_PROPERTY(bool opened READ opened NOTIFY changed)
    Q_PROPERTY(kivo::ui::roomsettings::AttachmentListModel* entries READ entries CONSTANT)

public:
    explicit AttachmentsPanel(AttachmentsOps ops, QObject* parent = nullptr);
    ~AttachmentsPanel() override;

    Kind kind() const { return kind_; }
    Footer footer() const;
    QString empty_text() const;
    QString notice() const { return notice_; }
    bool opened() const { return built_; }
    AttachmentListModel* entries() const { return model_; }
    const std::vector<content::TimelineEntry>& rows() const { return rows_; }
    bool at_start() const { return at_start_; }

    Q_INVOKABLE void set_kind(kivo::ui::roomsettings::AttachmentsPanel::Kind kind);
    Q_INVOKABLE void load_more();
    // After a failure: builds the timeline again, or asks for the failed page again.
    Q_INVOKABLE void retry();
    Q_INVOKABLE void activate(const QString& item_id);

signals:
    void changed();
    // An image to show in the viewer.
    void imageOpened(const QString& item_id);
    // A file was saved (its full path).
    void saved(const QString& path);

private:
    void build();
    void apply(const backend::TimelineUpdate& batch, const backend::ListFeedControl& control);
    void reselect();
    void open_video(const content::MessageEntry& entry);
    void save_file(const content::MediaSource& source, std::string_view name);
    void set_notice(QString text);

    AttachmentsOps ops_;
    AttachmentListModel* model_;
    std::optional<backend::OpenedTimeline> handle_;
    std::vector<content::TimelineEntry> rows_;
    bool built_ = false;
    bool build_failed_ = false;
    bool ready_ = false;
    bool loading_more_ = false;
    bool page_failed_ = false;
    bool at_start_ = false;
    // The timeline's start row has reached the list: the page that found the start is drawn.
    bool start_shown_ = false;
    Kind kind_ = Kind::Media;
    QString notice_;
    ViewTask build_task_;
    ViewTask feed_task_;
    ViewTaskList tasks_;
};

}  // namespace kivo::ui::roomsettings
