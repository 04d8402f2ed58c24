/*
 * Edits a room's image packs as a working copy, packs_, beside the last copy read from the room,
 * loaded_packs_; the difference between them, plus deleted_, is what a save sends. Edits change
 * packs_ and end in refresh, which rebuilds both list models and emits changed. save writes
 * through PackOps, on_packs_saved starts a reload, and on_packs_loaded lays failed or later edits
 * back over the result. Packs are addressed by key: a new pack has a temporary one until its save
 * succeeds and the reload brings the real one. Uploads and saves run on the application object and
 * reach the view through a QPointer.
 */
#include "ui/packs/packs_view.h"

#include <algorithm>

#include <QCoreApplication>
#include <QPointer>

#include "core/log.h"
#include "core/outside_text.h"
#include "core/unicode.h"
#include "core/view_task.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/qt_text.h"

namespace kivo::ui::packs {

namespace {

using kivo::packs::PackUsage;

constexpr const char* kLogTarget = "kivo::ui::packs_modal";

std::string lower(std::string_view s) { return unicode::to_lower(s); }

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// Maps the layout's choice to a usage set: 0 is no restriction stored, 1 stickers, 2 emoticons.
// Other indexes are clamped into that range, and usage_index is the way back.
const std::set<PackUsage>& usage_of(int index) {
    static const std::set<PackUsage> kSets[] = {{}, {PackUsage::Sticker}, {PackUsage::Emoticon}};
    return kSets[std::clamp(index, 0, 2)];
}

}  // namespace

// Binds the four backend calls to one timeline. The lambdas hold the runtime and the shared
// timeline by value, and so does the spawned work, so an operation can outlive the view that
// started it.
PackOps room_pack_ops(Runtime runtime, std::shared_ptr<mx::Timeline> timeline) {
    PackOps ops;
    ops.load = [runtime, timeline]() {
        return runtime.spawn([timeline] { return backend::load_room_packs(timeline); });
    };
    ops.save = [runtime, timeline](EditablePack pack) {
        return runtime.spawn([timeline, pack = std::move(pack)] { return backend::save_room_pack(timeline, pack); });
    };
    ops.remove = [runtime, timeline](std::string key) {
        return runtime.spawn([timeline, key = std::move(key)] { return backend::delete_room_pack(timeline, key); });
    };
    ops.upload = [runtime, timeline](std::filesystem::path path) {
        return runtime.spawn([runtime, timeline, path = std::move(path)] {
            return backend::upload_pack_image(runtime, timeline, path);
        });
    };
    return ops;
}

bool same_content(const EditablePack& a, const EditablePack& b) {
    // nlohmann's ordered_json compares objects in member order; the room's copy may order differently.
    const auto unordered = [](const EditablePack& p) { return nlohmann::json(kivo::packs::write_pack_content(p)); };
    return unordered(a) == unordered(b);
}

QString pack_image_url(const std::string& url) {
    if (!url.starts_with("mxc://") || url.size() <= 6) return {};
    media::MediaRef ref;
    ref.source.uri = url;
    return media_image_url(ref, MediaImageBucket::Picture);
}

// Picks the Russian plural from the last digits: 1 and 21 take "картинка", 2 and 24 take
// "картинки", 5 and 20 take "картинок". The teens are exceptions tested with n % 100, so 11, 12
// and 112 take "картинок" too.
QString picture_count_text(std::size_t n) {
    const char* noun = "картинок";
    if (n % 10 == 1 && n % 100 != 11) noun = "картинка";
    else if (n % 10 >= 2 && n % 10 <= 4 && (n % 100 < 12 || n % 100 > 14)) noun = "картинки";
    return QStringLiteral("%1 %2").arg(static_cast<qulonglong>(n)).arg(QString::fromUtf8(noun));
}

// The role numbers here must stay in step with names() below, since QML reaches the values through
// those names.
QVariant PackRow::role(int role) const {
    switch (role) {
        case Qt::UserRole + 1: return qs(key);
        case Qt::UserRole + 2: return name;
        case Qt::UserRole + 3: return count;
        case Qt::UserRole + 4: return cover;
        case Qt::UserRole + 5: return dirty;
        case Qt::UserRole + 6: return selected;
        case Qt::UserRole + 7: return count_text;
        default: return {};
    }
}
QHash<int, QByteArray> PackRow::names() {
    return {{Qt::UserRole + 1, "key"},      {Qt::UserRole + 2, "name"},  {Qt::UserRole + 3, "count"},
            {Qt::UserRole + 4, "cover"},    {Qt::UserRole + 5, "dirty"}, {Qt::UserRole + 6, "selected"},
            {Qt::UserRole + 7, "countText"}};
}

// Paired with ImageRow::names() by number in the same way. Number 4 is cover in both row types,
// but the others differ in meaning.
QVariant ImageRow::role(int role) const {
    switch (role) {
        case Qt::UserRole + 1: return qs(key);
        case Qt::UserRole + 2: return shortcode;
        case Qt::UserRole + 3: return image;
        case Qt::UserRole + 4: return cover;
        case Qt::UserRole + 5: return selected;
        case Qt::UserRole + 6: return valid;
        default: return {};
    }
}
QHash<int, QByteArray> ImageRow::names() {
    return {{Qt::UserRole + 1, "imageId"}, {Qt::UserRole + 2, "shortcode"}, {Qt::UserRole + 3, "image"},
            {Qt::UserRole + 4, "cover"},   {Qt::UserRole + 5, "selected"},  {Qt::UserRole + 6, "valid"}};
}

// What a save sent, so the reload can tell the packs it wrote from those it must give back.
struct PacksView::SaveRecord {
    std::map<std::string, nlohmann::json> sent;  // working key -> content at save time, every pack
    std::map<std::string, std::string> remap;    // temporary key -> state key
    std::set<std::string> failed;                // working keys whose write failed
    std::set<std::string> failed_deletions;
};

PacksView::PacksView(PackOps ops, QString room_name, QObject* parent)
    : QObject(parent),
      ops_(std::move(ops)),
      room_name_(std::move(room_name)),
      list_(new PackListModel(this)),
      images_(new PackImageModel(this)) {}

// ---- state for the layout ----

bool PacksView::is_dirty(const EditablePack& pack) const {
    const auto base = loaded_packs_.find(pack.key);
    return base == loaded_packs_.end() || !same_content(base->second, pack);
}

// No pack is counted twice: a deleted one has left packs_, and a new pack that is deleted again
// leaves no trace in either place.
int PacksView::change_count() const {
    int n = static_cast<int>(deleted_.size());
    for (const auto& p : packs_) n += is_dirty(p) ? 1 : 0;
    return n;
}

bool PacksView::can_save() const {
    if (saving_ || uploads_pending_ > 0 || change_count() == 0) return false;
    // validate_pack returns a message when something is wrong. All packs are checked, not just the
    // changed ones, so one invalid untouched pack also blocks the save.
    return std::none_of(packs_.begin(), packs_.end(), [](const auto& p) { return kivo::packs::validate_pack(p); });
}

// The pointer goes into packs_, so adding or erasing packs makes it invalid. Callers use it at
// once or copy the key first.
EditablePack* PacksView::find_pack(const std::string& key) {
    const auto it = std::find_if(packs_.begin(), packs_.end(), [&](const auto& p) { return p.key == key; });
    return it == packs_.end() ? nullptr : &*it;
}
const EditablePack* PacksView::selected_pack() const {
    if (!selected_) return nullptr;
    const auto it = std::find_if(packs_.begin(), packs_.end(), [&](const auto& p) { return p.key == *selected_; });
    return it == packs_.end() ? nullptr : &*it;
}
EditablePack* PacksView::selected_pack() { return selected_ ? find_pack(*selected_) : nullptr; }
const EditableImage* PacksView::selected_image_ptr() const {
    const auto* pack = selected_pack();
    if (pack == nullptr || !selected_image_) return nullptr;
    for (const auto& image : pack->images)
        if (image.id == *selected_image_) return &image;
    return nullptr;
}

QString PacksView::selected_name() const {
    const auto* p = selected_pack();
    return p ? qs(p->display_name) : QString();
}
int PacksView::usage_index() const {
    const auto* p = selected_pack();
    // A set with no usage or with both has no single choice to show and reads as 0.
    if (p == nullptr || p->usage.size() != 1) return 0;
    return p->usage.contains(PackUsage::Sticker) ? 1 : 2;
}
QString PacksView::validation() const {
    const auto* p = selected_pack();
    if (p == nullptr) return {};
    const auto message = kivo::packs::validate_pack(*p);
    return message ? qs(*message) : QString();
}
bool PacksView::show_footer() const { return !error_.isEmpty() || change_count() > 0; }

// An operation's error comes before validation, and of the invalid packs the first in list order
// is named. With valid unsaved changes the footer is visible but this text is empty.
QString PacksView::footer_message() const {
    if (!error_.isEmpty()) return error_;
    for (const auto& p : packs_) {
        if (const auto message = kivo::packs::validate_pack(p)) {
            const std::string name = p.display_name.empty() ? std::string("Без названия")
                                                            : unicode::isolate_outside_text(p.display_name);
            return qs("«" + name + "»: " + *message);
        }
    }
    return {};
}

int PacksView::image_count() const {
    const auto* p = selected_pack();
    return p ? static_cast<int>(p->images.size()) : 0;
}
QString PacksView::selected_shortcode() const {
    const auto* i = selected_image_ptr();
    return i ? qs(i->shortcode) : QString();
}
bool PacksView::selected_is_cover() const {
    const auto* p = selected_pack();
    const auto* i = selected_image_ptr();
    // The cover is recognised by its URL, not by the image's id; refresh uses the same test for
    // the image rows.
    return p && i && p->avatar_url && *p->avatar_url == i->url;
}

// Rebuilds all rows from the working state and lets set_rows find what really changed. Edits must
// end here, or the lists and the properties announced by changed() would go stale.
void PacksView::refresh() {
    std::vector<PackRow> rows;
    for (const auto& p : packs_) {
        PackRow r;
        r.key = p.key;
        r.name = qs(p.display_name);
        r.count = static_cast<int>(p.images.size());
        r.count_text = picture_count_text(p.images.size());
        // Without a chosen cover the first picture stands in for it; an empty pack has no cover
        // URL.
        const std::string cover = p.avatar_url       ? *p.avatar_url
                                  : p.images.empty() ? std::string()
                                                     : p.images.front().url;
        r.cover = pack_image_url(cover);
        r.dirty = is_dirty(p);
        r.selected = selected_ && *selected_ == p.key;
        rows.push_back(std::move(r));
    }
    list_->set_rows(std::move(rows));
    std::vector<ImageRow> images;
    if (const auto* p = selected_pack()) {
        for (const auto& i : p->images) {
            ImageRow r;
            r.key = i.id;
            r.shortcode = qs(i.shortcode);
            r.image = pack_image_url(i.url);
            r.cover = p->avatar_url && *p->avatar_url == i.url;
            r.selected = selected_image_ && *selected_image_ == i.id;
            r.valid = kivo::packs::is_valid_shortcode(i.shortcode);
            images.push_back(std::move(r));
        }
    }
    images_->set_rows(std::move(images));
    emit changed();
}

// ---- loading ----

void PacksView::load(std::optional<std::string> select) {
    load_failed_ = false;
    // The request starts while the capture is built, before the coroutine body runs. No record is
    // passed on, so a successful load replaces the working copy outright.
    view_task(this, [this, select = std::move(select), load = ops_.load()]() mutable -> ViewCoroutine {
        auto result = co_await std::move(load);
        on_packs_loaded(std::move(result), select, nullptr);
    });
}

// Installs a loaded list as both the base and the working copy. With a record, after a save, it
// first puts back the edits the room does not have. On failure the packs and the selection stay as
// they were, so unsaved work survives a failed reload.
void PacksView::on_packs_loaded(Result<std::vector<EditablePack>> result, std::optional<std::string> select,
                                std::shared_ptr<SaveRecord> record) {
    loaded_ = true;
    if (!result) {
        log::get(kLogTarget)->warn("паки: {}", log::escape_control(result.error().display()));
        load_failed_ = true;
        refresh();
        return;
    }
    load_failed_ = false;
    loaded_packs_.clear();
    for (const auto& p : *result) loaded_packs_.emplace(p.key, p);
    // The old working copy is set aside before packs_ is overwritten, as the merge below reads
    // from it.
    auto working = std::move(packs_);
    packs_ = std::move(*result);
    deleted_.clear();
    if (record) {
        // Edits the room did not take (a failed write) or made while the save ran come back over
        // the reloaded packs, under the key the save gave them.
        for (auto& p : working) {
            const auto sent = record->sent.find(p.key);
            // A pack missing from `sent` was added while the save ran, so it counts as edited. One
            // that was neither edited nor refused is skipped, and the room's version stands.
            const bool edited = sent == record->sent.end() ||
                                sent->second != nlohmann::json(kivo::packs::write_pack_content(p));
            const bool failed = record->failed.contains(p.key);
            if (!edited && !failed) continue;
            if (!failed) {
                // If "new:1" was written as "cats" and renamed meanwhile, it takes the key "cats"
                // here and replaces the reloaded pack below. If its write failed it stays "new:1"
                // and is appended, still new to the next save.
                if (const auto to = record->remap.find(p.key); to != record->remap.end()) p.key = to->second;
            }
            if (auto* there = find_pack(p.key)) {
                *there = std::move(p);
            } else {
                packs_.push_back(std::move(p));
            }
        }
        for (const auto& key : record->failed_deletions)
            if (loaded_packs_.contains(key)) {
                deleted_.insert(key);
                std::erase_if(packs_, [&](const auto& p) { return p.key == key; });
            }
        if (select && !find_pack(*select)) {
            // A new pack whose write failed keeps its temporary key.
            for (const auto& [from, to] : record->remap)
                if (to == *select && find_pack(from)) select = from;
        }
    }
    std::optional<std::string> choice;
    // A requested pack wins; with no request the current selection is kept if it still exists. A
    // request that cannot be met falls to the first pack, and an empty list selects nothing.
    if (select && find_pack(*select)) {
        choice = select;
    } else if (!select && selected_ && find_pack(*selected_)) {
        choice = selected_;
    } else if (!packs_.empty()) {
        choice = packs_.front().key;
    }
    select_pack(choice);
}

// ---- selecting and editing ----

void PacksView::select_pack(const QString& key) { select_pack(std::optional<std::string>(key.toStdString())); }

// Changing the pack drops the image selection, which belonged to the previous pack, and withdraws
// a pending delete question, so a confirmation cannot carry over to another pack.
void PacksView::select_pack(std::optional<std::string> key) {
    selected_ = std::move(key);
    selected_image_.reset();
    confirm_delete_ = false;
    refresh();
}

void PacksView::add_pack() {
    // The counter is shared with uploaded images, so a number is not reused between the two. The
    // "new:" key is local; save derives the real one from the name.
    const auto n = ++next_temp_id_;
    packs_.push_back(kivo::packs::new_editable_pack("new:" + std::to_string(n), kNewPackName));
    select_pack(packs_.back().key);
}

// Choosing the selected image again clears the selection.
void PacksView::toggle_image(const QString& id) {
    const auto key = id.toStdString();
    select_image(selected_image_ == key ? std::nullopt : std::optional<std::string>(key));
}

void PacksView::select_image(std::optional<std::string> id) {
    selected_image_ = std::move(id);
    refresh();
}

void PacksView::set_usage(int index) {
    if (auto* p = selected_pack()) p->usage = usage_of(index);
    refresh();
}

void PacksView::set_name(const QString& text) {
    if (auto* p = selected_pack()) p->display_name = text.toStdString();
    refresh();
}

// The text is stored as typed, even when invalid. refresh then marks the row, which lets the user
// pass through unfinished input.
void PacksView::set_shortcode(const QString& text) {
    auto* p = selected_pack();
    if (p != nullptr && selected_image_) {
        for (auto& i : p->images)
            if (i.id == *selected_image_) i.shortcode = text.toStdString();
    }
    refresh();
}

void PacksView::toggle_cover() {
    auto* p = selected_pack();
    const auto* i = selected_image_ptr();
    if (p == nullptr || i == nullptr) return;
    if (p->avatar_url && *p->avatar_url == i->url) {
        p->avatar_url.reset();
    } else {
        p->avatar_url = i->url;
    }
    refresh();
}

void PacksView::remove_image() {
    auto* p = selected_pack();
    if (p == nullptr || !selected_image_) return;
    // The selection is reset after the erase because the predicate reads it.
    std::erase_if(p->images, [&](const auto& i) { return i.id == *selected_image_; });
    selected_image_.reset();
    refresh();
}

void PacksView::ask_delete_pack() {
    // Deleting is refused while a save runs, since the save works from its own copy of the
    // deletions.
    if (saving_ || selected_pack() == nullptr) return;
    confirm_delete_ = true;
    refresh();
}

void PacksView::cancel_delete_pack() {
    confirm_delete_ = false;
    refresh();
}

void PacksView::delete_selected_pack() {
    if (saving_) return;
    const auto* p = selected_pack();
    if (p == nullptr) return;
    // The key is copied because `p` points into packs_ and is invalid after the erase.
    const auto key = p->key;
    // Only a pack the room knows needs a delete request; a new one just disappears.
    if (loaded_packs_.contains(key)) deleted_.insert(key);
    std::erase_if(packs_, [&](const auto& x) { return x.key == key; });
    select_pack(packs_.empty() ? std::nullopt : std::optional<std::string>(packs_.front().key));
}

// ---- uploading ----

void PacksView::upload_urls(const QList<QUrl>& urls) {
    std::vector<std::filesystem::path> paths;
    // URLs that are not local files are skipped without a message.
    for (const auto& url : urls)
        if (url.isLocalFile()) paths.emplace_back(url.toLocalFile().toStdString());
    upload_images(std::move(paths));
}

void PacksView::upload_images(std::vector<std::filesystem::path> paths) {
    if (saving_ || !selected_ || selected_pack() == nullptr || paths.empty()) return;
    // The target is fixed now, so selecting another pack during the upload does not redirect the
    // pictures.
    const std::string target = *selected_;
    error_.clear();
    // The whole batch is counted up front, which keeps can_save false until the last file has
    // finished or failed.
    uploads_pending_ += paths.size();
    refresh();
    // Not tied to the view: a batch finishes in the room even after the dialog closes.
    auto alive = std::make_shared<QPointer<PacksView>>(this);
    view_task(QCoreApplication::instance(),
              [alive, target, paths = std::move(paths), upload = ops_.upload]() -> ViewCoroutine {
                  std::vector<std::string> failed;
                  for (const auto& path : paths) {
                      const auto name = QString::fromStdString(path.filename().string()).toStdString();
                      // Files go up one after another, so pictures join the pack in the given
                      // order. A failure is noted and the loop goes on. The view may vanish during
                      // this wait, hence the check of `alive` after it.
                      auto result = co_await upload(path);
                      bool ok = false;
                      if (*alive) (*alive)->add_uploaded_image(result, target, ok);
                      if (!ok) failed.push_back(name);
                  }
                  if (*alive && !failed.empty()) {
                      (*alive)->error_ = qs(kAddFailed + join(failed));
                      (*alive)->refresh();
                  }
              });
}

void PacksView::add_uploaded_image(const Result<backend::UploadedPackImage>& result, const std::string& target,
                                   bool& ok) {
    // Success and failure both settle one pending file; otherwise a failed upload would block
    // saving for good.
    if (uploads_pending_ > 0) --uploads_pending_;
    if (!result) {
        log::get(kLogTarget)->warn("пак: {}", log::escape_control(result.error().display()));
        ok = false;
        refresh();
        return;
    }
    ok = true;
    const auto n = ++next_temp_id_;
    // The pack may have been deleted during the upload. The picture is then dropped, but `ok`
    // remains true because the upload itself worked.
    if (auto* pack = find_pack(target)) {
        // Taken shortcodes are gathered anew per picture, so earlier files of the same batch are
        // included.
        std::set<std::string> taken;
        for (const auto& i : pack->images) taken.insert(i.shortcode);
        EditableImage image;
        image.id = "up:" + std::to_string(n);
        image.shortcode = kivo::packs::shortcode_from_file_name(result->file_name, taken);
        image.url = result->url;
        image.info = result->info;
        pack->images.push_back(std::move(image));
    }
    refresh();
}

// ---- saving and discarding ----

void PacksView::save() {
    // The button's state is the layout's; the rule is checked here again.
    if (!can_save()) return;
    saving_ = true;
    error_.clear();
    auto record = std::make_shared<SaveRecord>();
    // The save works from copies from here on, since the user may go on editing while it runs.
    const std::vector<std::string> deletions(deleted_.begin(), deleted_.end());
    std::set<std::string> taken;
    // Keys being deleted are left out, so a new pack may take one over in the same save. This
    // relies on the deletions being sent before the writes.
    for (const auto& [key, pack] : loaded_packs_)
        if (!deleted_.contains(key)) taken.insert(key);
    std::vector<std::pair<std::string, EditablePack>> changed;  // working key, pack to write
    for (const auto& p : packs_) {
        // Unchanged packs are recorded too, so the reload can tell whether any was edited during
        // the save.
        record->sent.emplace(p.key, nlohmann::json(kivo::packs::write_pack_content(p)));
        if (loaded_packs_.contains(p.key)) {
            if (is_dirty(p)) changed.emplace_back(p.key, p);
            continue;
        }
        auto copy = p;
        // Each new key joins `taken` at once, so two new packs with the same name are not offered
        // the same key. The pack in packs_ keeps its temporary key for now.
        copy.key = kivo::packs::slug_from_name(p.display_name, taken);
        taken.insert(copy.key);
        record->remap.emplace(p.key, copy.key);
        changed.emplace_back(p.key, std::move(copy));
    }
    std::optional<std::string> select = selected_;
    if (select) {
        if (const auto to = record->remap.find(*select); to != record->remap.end()) select = to->second;
    }
    std::map<std::string, std::string> names;
    // Deleted packs have left packs_, so their names for an error message come from the loaded
    // copy.
    for (const auto& [key, pack] : loaded_packs_) names.emplace(key, pack.display_name);
    refresh();

    auto alive = std::make_shared<QPointer<PacksView>>(this);
    view_task(QCoreApplication::instance(),
              [alive, ops = ops_, deletions, changed = std::move(changed), select, names, record]() -> ViewCoroutine {
                  std::vector<std::string> failures;
                  // One failure does not stop the rest: it is recorded and the next operation
                  // runs. Failures are kept by working key for the merge and by name for the
                  // message.
                  for (const auto& key : deletions) {
                      auto done = co_await ops.remove(key);
                      if (done) continue;
                      const auto name = names.find(key);
                      failures.push_back(name != names.end() ? name->second : key);
                      record->failed_deletions.insert(key);
                  }
                  for (const auto& [working_key, pack] : changed) {
                      auto done = co_await ops.save(pack);
                      if (done) continue;
                      failures.push_back(pack.display_name);
                      record->failed.insert(working_key);
                  }
                  if (*alive) (*alive)->on_packs_saved(std::move(failures), select, record);
              });
}

// Reloads even when something failed, because part of the save may have reached the room. The
// record goes along so that on_packs_loaded can restore what was refused.
void PacksView::on_packs_saved(std::vector<std::string> failures, std::optional<std::string> select,
                               std::shared_ptr<SaveRecord> record) {
    saving_ = false;
    if (!failures.empty()) {
        error_ = qs(kSaveFailed + join(failures));
    } else {
        notice_ = qs(kPacksSaved);
    }
    refresh();
    load_failed_ = false;
    view_task(this, [this, select, record, load = ops_.load()]() mutable -> ViewCoroutine {
        auto result = co_await std::move(load);
        on_packs_loaded(std::move(result), select, record);
    });
}

// Restores the base, which brings back deleted packs and drops new ones. The map is ordered by
// key, so the packs are sorted by lower-cased name for display; equal names keep key order. A
// selected new pack no longer exists, and the first pack is chosen instead.
void PacksView::discard() {
    if (saving_) return;
    packs_.clear();
    for (const auto& [key, pack] : loaded_packs_) packs_.push_back(pack);
    std::stable_sort(packs_.begin(), packs_.end(),
                     [](const auto& a, const auto& b) { return lower(a.display_name) < lower(b.display_name); });
    deleted_.clear();
    error_.clear();
    std::optional<std::string> choice;
    if (selected_ && find_pack(*selected_)) {
        choice = selected_;
    } else if (!packs_.empty()) {
        choice = packs_.front().key;
    }
    select_pack(choice);
}

// Returns true when the key was used, which is the case for Escape alone.
bool PacksView::on_key_down(int qt_key) {
    if (qt_key != Qt::Key_Escape) return false;
    close();
    return true;
}

}  // namespace kivo::ui::packs
