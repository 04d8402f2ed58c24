/*
 * Opens a second timeline of a room, applies its update batches to a local list of rows and shows
 * those of the chosen kind, newest first. build() opens the timeline, starts the feed loop and
 * asks for the first page. A page's answer tells only whether the start of the history was
 * reached; the rows themselves come through the feed to apply(). footer() reads the flags both
 * paths set, so their order of arrival does not matter. A click goes through activate(), which
 * signals an image or starts a download into a file created beforehand.
 */
#include "ui/roomsettings/attachments_panel.h"

#include <algorithm>
#include <unistd.h>

#include <QMimeDatabase>

#include <exception>
#include <system_error>
#include <utility>

#include "backend/media_download.h"
#include "core/log.h"
#include "platform/platform.h"
#include "shell/labels.h"
#include "ui/components/qt_text.h"
#include "ui/room/media_files.h"
#include "ui/room/media_url.h"
#include "ui/room/timeline_rules.h"

namespace kivo::ui::roomsettings {

namespace {

using C = content::MessageContent;
constexpr const char* kLogTarget = "kivo::ui::room_info";
constexpr const char* kInterrupted = "операция прервана";

// A sticker is an image with a flag set, so Media has to look inside the image to leave it out;
// the other kinds go by the content type alone.
bool matches(const content::MessageEntry& entry, AttachmentsPanel::Kind kind) {
    switch (kind) {
        case AttachmentsPanel::Kind::Media:
            if (const auto* image = std::get_if<C::Image>(&entry.content.kind)) return !image->media.is_sticker;
            return std::holds_alternative<C::Video>(entry.content.kind);
        case AttachmentsPanel::Kind::Files: return std::holds_alternative<C::File>(entry.content.kind);
        case AttachmentsPanel::Kind::Audio: return std::holds_alternative<C::Audio>(entry.content.kind);
    }
    return false;
}

// Images and videos give an empty name, which attachment_badge() turns into "FILE".
std::string file_name_of(const content::MessageEntry& entry) {
    if (const auto* f = std::get_if<C::File>(&entry.content.kind)) return f->file.name.str();
    if (const auto* a = std::get_if<C::Audio>(&entry.content.kind)) return a->audio.name.str();
    return {};
}

// "name.ext" split at its last dot; a leading dot is part of no extension.
std::pair<std::string, std::string> split_name(const std::string& name) {
    // "archive.tar.gz" gives "archive.tar" and "gz"; ".profile" stays whole with no extension,
    // because its only dot is at position 0.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

// Unlike split_name(), a leading dot counts here: ".env" gives "ENV". A name that ends in a dot
// has an empty extension and gets "FILE", like a name with no dot.
QString attachment_badge(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    QString ext = dot == std::string_view::npos ? QString() : qs(file_name.substr(dot + 1)).toUpper();
    if (ext.isEmpty()) return QStringLiteral("FILE");
    // The cut to four goes by code points, so a surrogate pair is not split, and it comes after
    // toUpper(), which can make text longer ("ß" becomes "SS").
    const auto code_points = ext.toUcs4();
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(code_points.constData()),
                             std::min<qsizetype>(code_points.size(), 4));
}

QString attachment_details(const content::MessageEntry& entry, std::optional<std::int64_t> now_ms) {
    QStringList parts;
    if (const auto* f = std::get_if<C::File>(&entry.content.kind); f && f->file.size)
        parts << qs(room::format_file_size(*f->file.size));
    if (entry.is_own) {
        parts << QStringLiteral("Вы");
    } else {
        const std::string name = entry.sender_name.str();
        // Without a space find() returns npos, and substr() then takes the whole name.
        parts << qs(name.substr(0, name.find(' ')));
    }
    const auto when = static_cast<std::int64_t>(entry.timestamp);
    // Only the clock reading is replaced; whatever else Now::current() holds stays, so a fixed
    // time gives a repeatable label.
    if (now_ms) {
        auto now = labels::Now::current();
        now.now_ms = *now_ms;
        parts << qs(labels::list_date_label(when, now));
    } else {
        parts << qs(labels::list_date_label(when));
    }
    return parts.join(QStringLiteral(" · "));
}

// Binds the panel's operations to a real room. The callables hold the run time and the shared
// client by value, so they do not depend on the caller's variables, and the panel itself knows
// nothing of the client or the room id.
AttachmentsOps room_attachments_ops(Runtime runtime, std::shared_ptr<mx::Client> client, std::string room_id) {
    AttachmentsOps ops;
    ops.open = [runtime, client, room_id]() {
        return runtime.spawn([client, room_id] { return backend::open_attachments_timeline(client, room_id); });
    };
    ops.page = [runtime](std::shared_ptr<mx::Timeline> timeline) {
        return runtime.spawn([timeline] { return backend::paginate_backwards_deep(timeline); });
    };
    ops.download = [runtime, client](content::MediaSource source, std::filesystem::path path) {
        return runtime.spawn([client, source = std::move(source), path = std::move(path)] {
            return backend::save_media_to_file(client, source, path.string());
        });
    };
    ops.downloads = platform::downloads_dir();
    ops.media = platform::private_temp_dir("media");
    ops.open_path = [](const std::filesystem::path& path) { return platform::open_path(path); };
    return ops;
}

// ---- the list

int AttachmentListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is one of its rows, and a row has no children.
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant AttachmentListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& row = entries_[static_cast<std::size_t>(index.row())];
    const auto& entry = *row.entry;
    switch (role) {
        case ItemId: return row.id;
        case IsVideo: return std::holds_alternative<C::Video>(entry.content.kind);
        case Thumbnail: {
            const content::MediaContent* media = nullptr;
            if (const auto* i = std::get_if<C::Image>(&entry.content.kind)) media = &i->media;
            if (const auto* v = std::get_if<C::Video>(&entry.content.kind)) media = &v->media;
            // An empty string, not an invalid QVariant, keeps the role's type the same for files
            // and audio, which have no picture.
            if (!media) return QString();
            return room::media_image_url(media->source, media->thumbnail, MediaImageBucket::Picture);
        }
        case FileName: return qs(file_name_of(entry));
        case Badge: return attachment_badge(file_name_of(entry));
        case Details: return attachment_details(entry);
        default: return {};
    }
}

// The names QML delegates use. A new role needs an entry here as well as its case in data().
QHash<int, QByteArray> AttachmentListModel::roleNames() const {
    return {{ItemId, "itemId"},     {IsVideo, "isVideo"}, {Thumbnail, "thumbnail"},
            {FileName, "fileName"}, {Badge, "badge"},     {Details, "details"}};
}

void AttachmentListModel::set_entries(std::vector<Row> entries) {
    // The panel lists a few hundred rows at most; a reset keeps the order rules in one place.
    beginResetModel();
    // Only the swap happens between the two calls, because views must not read the model there;
    // the reset also drops the indexes they held.
    entries_ = std::move(entries);
    endResetModel();
}

// ---- the panel

AttachmentsPanel::AttachmentsPanel(AttachmentsOps ops, QObject* parent)
    : QObject(parent), ops_(std::move(ops)), model_(new AttachmentListModel(this)) {
    // The first build starts in the constructor, so its changed() finds no receiver yet; a view
    // reads the current values when it binds.
    build();
}

AttachmentsPanel::~AttachmentsPanel() = default;

void AttachmentsPanel::build() {
    // Clearing the flag before changed() moves the footer from Failed to Loading at once on a
    // retry, as ready_ is still false then.
    build_failed_ = false;
    emit changed();
    build_task_.start([this, opening = ops_.open()]() mutable -> ViewCoroutine {
        // The result starts out as a failure, so an exception from the awaited task leaves
        // "interrupted" in it and takes the same path as an ordinary error. The other tasks below
        // do the same.
        Result<backend::OpenedTimeline> opened = fail(kInterrupted);
        try {
            opened = co_await std::move(opening);
        } catch (const std::exception&) {
        }
        if (!opened) {
            log::get(kLogTarget)->warn("вложения: {}", log::escape_control(opened.error().display()));
            build_failed_ = true;
            emit changed();
            co_return;
        }
        built_ = true;
        auto updates = std::move(opened->updates);
        // The updates are moved out and the control is copied before the whole object moves into
        // handle_; opened must not be read after that.
        const auto control = opened->control;
        handle_.emplace(std::move(*opened));
        feed_task_.start([this, rx = std::move(updates), control]() mutable -> ViewCoroutine {
            while (auto batch = co_await rx.next()) apply(*batch, control);
        });
        // This has to come after handle_ is filled, because load_more() returns at once without
        // it. Until this first page succeeds, ready_ stays false.
        load_more();
    });
}

void AttachmentsPanel::apply(const backend::TimelineUpdate& batch, const backend::ListFeedControl& control) {
    // The check comes before rows_ is touched: a batch that does not match the current row count
    // changes nothing, and a resend is requested instead.
    if (!content::batch_fits(batch, rows_.size())) {
        control.request_resend();
        return;
    }
    (void)content::apply_list_splices(batch, rows_);
    // start_shown_ still holds the answer from the previous batch, so it must be compared before
    // it is overwritten. When the start row was there and is now gone, at_start_ falls back to
    // false, and load_more() works again.
    const bool shown = std::any_of(rows_.begin(), rows_.end(), [](const content::TimelineEntry& row) {
        return std::holds_alternative<content::TimelineEntry::HistoryStart>(row.kind);
    });
    // A reset chain has lost its start: the next page goes on from the new end.
    if (start_shown_ && !shown) at_start_ = false;
    start_shown_ = shown;
    reselect();
}

// Builds the whole selection anew from rows_, after a batch as well as after a change of kind. The
// model is filled before changed() goes out, because footer() reads its row count.
void AttachmentsPanel::reselect() {
    std::vector<AttachmentListModel::Row> selected;
    // rows_ runs oldest first, so walking it backwards gives newest first.
    for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
        const auto* message = std::get_if<content::TimelineEntry::Message>(&it->kind);
        if (message && matches(*message->entry, kind_)) selected.push_back({qs(it->id.view()), message->entry});
    }
    model_->set_entries(std::move(selected));
    emit changed();
}

// The order of the checks decides. Say the last page has answered "start reached": the footer is
// Loading until the start row arrives, then Empty if the kind has no rows, or None if it has
// three.
AttachmentsPanel::Footer AttachmentsPanel::footer() const {
    // A failure is never shown as an empty room nor as a page that never ends.
    if (build_failed_ || page_failed_) return Footer::Failed;
    // ready_ covers the time from the start of the build to the first good page, when no page may
    // be running yet.
    if (!ready_ || loading_more_) return Footer::Loading;
    // The page's answer comes before its rows, which follow on the feed: "no files yet" only once
    // they are in.
    if (at_start_ && !start_shown_) return Footer::Loading;
    // This comes before the row count, so a kind with no rows so far offers older pages instead of
    // claiming there are none.
    if (!at_start_) return Footer::More;
    if (model_->rowCount() == 0) return Footer::Empty;
    return Footer::None;
}

QString AttachmentsPanel::empty_text() const {
    switch (kind_) {
        case Kind::Media: return QStringLiteral("Фото и видео пока нет");
        case Kind::Files: return QStringLiteral("Файлов пока нет");
        case Kind::Audio: return QStringLiteral("Аудио пока нет");
    }
    return {};
}

// Filters the rows already held and asks the server for nothing; choosing the current kind again
// does not reset the list.
void AttachmentsPanel::set_kind(Kind kind) {
    if (kind == kind_) return;
    kind_ = kind;
    reselect();
}

// Does nothing before the timeline is open, while a page is running or once the start is reached,
// so callers need no checks of their own.
void AttachmentsPanel::load_more() {
    if (!handle_ || loading_more_ || at_start_) return;
    // Set before the task starts, so a second call made while the page is on its way is dropped.
    loading_more_ = true;
    page_failed_ = false;
    emit changed();
    tasks_.start([this, paging = ops_.page(handle_->timeline)]() mutable -> ViewCoroutine {
        Result<bool> paged = fail(kInterrupted);
        try {
            paged = co_await std::move(paging);
        } catch (const std::exception&) {
        }
        loading_more_ = false;
        if (!paged) {
            log::get(kLogTarget)->warn("вложения: страница: {}", log::escape_control(paged.error().display()));
            page_failed_ = true;
        } else {
            // True in the answer means the start was reached. ready_ is not cleared again, so a
            // later page shows as Loading through loading_more_ alone.
            ready_ = true;
            at_start_ = *paged;
        }
        emit changed();
    });
}

// A failed build is looked at first, since without a timeline there is no page to ask for. With no
// failure this does nothing.
void AttachmentsPanel::retry() {
    if (build_failed_) build();
    else if (page_failed_) load_more();
}

void AttachmentsPanel::activate(const QString& item_id) {
    // The click is looked up by id, not by row number, because a batch may have reset the list in
    // the meantime; an id no longer listed is ignored.
    for (const auto& [id, entry] : model_->entries()) {
        if (id != item_id) continue;
        // The notice speaks of the newest action only.
        if (!notice_.isEmpty()) set_notice({});
        if (std::holds_alternative<C::Image>(entry->content.kind)) emit imageOpened(item_id);
        else if (std::holds_alternative<C::Video>(entry->content.kind)) open_video(*entry);
        else if (const auto* f = std::get_if<C::File>(&entry->content.kind))
            save_file(f->file.source, f->file.name.view());
        else if (const auto* a = std::get_if<C::Audio>(&entry->content.kind))
            save_file(a->audio.source, a->audio.name.view());
        return;
    }
}

void AttachmentsPanel::save_file(const content::MediaSource& source, std::string_view name) {
    // The sender's name is cut to a safe last component; the file is ours, made new (a taken name
    // gets " (2)" and so on), and only ever inside the downloads folder.
    const std::string safe = backend::suggested_file_name(name);
    if (safe.empty()) {
        set_notice(qs(kDownloadFailed) + qs(kNoFileName));
        return;
    }
    std::error_code ec;
    // The error code is not read: if the folder could not be made, creating the file in it fails
    // next, and that error is the one shown.
    std::filesystem::create_directories(ops_.downloads, ec);
    const auto [stem, ext] = split_name(safe);
    auto file = platform::create_private_file(ops_.downloads, stem, ext);
    if (!file) {
        set_notice(qs(kDownloadFailed) + qs(file.error().display()));
        return;
    }
    ::close(file->fd);
    // From here the path is enough: the empty file keeps the name taken, and the download writes
    // into it by path.
    const auto path = file->path;
    tasks_.start([this, path, downloading = ops_.download(source, path)]() mutable -> ViewCoroutine {
        Result<void> done = fail(kInterrupted);
        try {
            done = co_await std::move(downloading);
        } catch (const std::exception&) {
        }
        if (!done) {
            // A failed download must not leave an empty or partial file among the user's
            // downloads. The removal has its own error code, so the notice reports why the
            // download failed.
            std::error_code remove_error;
            std::filesystem::remove(path, remove_error);
            set_notice(qs(kDownloadFailed) + qs(done.error().display()));
            co_return;
        }
        emit saved(QString::fromStdString(path.string()));
    });
}

// The entry must hold a video; activate() has checked that. The type is tested twice: the declared
// one before anything is downloaded, the real one once the bytes are on disk.
void AttachmentsPanel::open_video(const content::MessageEntry& entry) {
    const auto* video = std::get_if<C::Video>(&entry.content.kind);
    // Declared a video, and its bytes must say so too before the system sees them; the extension
    // comes from the bytes, never from the sender's name.
    if (!room::video_extension(video->media.mimetype.value_or(""))) {
        set_notice(qs(kVideoNotOpened) + qs(kNotAVideo));
        return;
    }
    if (auto ready = platform::prepare_private_dir(ops_.media); !ready) {
        set_notice(qs(kVideoNotOpened) + qs(ready.error().display()));
        return;
    }
    const std::string stem = room::video_file_stem(video->media.name.view());
    // The download carries the extension "part" until its content is checked, so unchecked bytes
    // do not lie there under a video extension.
    auto part = platform::create_private_file(ops_.media, stem, "part");
    if (!part) {
        set_notice(qs(kVideoNotOpened) + qs(part.error().display()));
        return;
    }
    ::close(part->fd);
    // The separate video source is used when there is one, otherwise the general source.
    const auto source = video->media.video.value_or(video->media.source);
    // The stem and path are copied into the task, because the entry and the file object may be
    // gone when the download ends.
    tasks_.start([this, stem, path = part->path,
                  downloading = ops_.download(source, part->path)]() mutable -> ViewCoroutine {
        Result<void> done = fail(kInterrupted);
        try {
            done = co_await std::move(downloading);
        } catch (const std::exception&) {
        }
        std::error_code ec;
        if (!done) {
            std::filesystem::remove(path, ec);
            set_notice(qs(kVideoNotOpened) + qs(done.error().display()));
            co_return;
        }
        // MatchContent judges by the bytes alone, so the "part" extension has no influence on the
        // result.
        const QString sniffed =
            QMimeDatabase().mimeTypeForFile(QString::fromStdString(path.string()), QMimeDatabase::MatchContent).name();
        // The lookup doubles as the list of accepted types: a content type it has no extension for
        // is refused and its file removed.
        const auto extension = room::video_extension(sniffed.toStdString());
        if (!extension) {
            std::filesystem::remove(path, ec);
            set_notice(qs(kVideoNotOpened) + qs(kNotAVideo));
            co_return;
        }
        // Creating the final file first reserves a free name with the right extension; the rename
        // then puts the checked download in its place, within the same folder.
        auto target = platform::create_private_file(ops_.media, stem, *extension);
        if (!target) {
            std::filesystem::remove(path, ec);
            set_notice(qs(kVideoNotOpened) + qs(target.error().display()));
            co_return;
        }
        ::close(target->fd);
        std::filesystem::rename(path, target->path, ec);
        if (ec) {
            std::filesystem::remove(path, ec);
            set_notice(qs(kVideoNotOpened) + qs(ec.message()));
            co_return;
        }
        if (auto opened = ops_.open_path(target->path); !opened)
            log::get(kLogTarget)->warn("вложения: система не открыла видео: {}", opened.error().display());
    });
}

// An empty text clears the notice. changed() serves the panel's other changing properties too, so
// QML reads all of those again.
void AttachmentsPanel::set_notice(QString text) {
    notice_ = std::move(text);
    emit changed();
}

}  // namespace kivo::ui::roomsettings
