/*
 * Turns the state of the open room into what the side column shows: a ranked member list, counts,
 * a subtitle and the links that apply. Setting a room connects its signals to refresh, which
 * rebuilds the member lines and emits changed so the derived properties are read again. The
 * timeline is watched too: a state line not seen before starts a short timer, and its timeout asks
 * the room to load its members. The attachments panel is created on demand for the current room
 * and is dropped when the room changes.
 */
#include "ui/roomsettings/room_info.h"

#include <algorithm>

#include "shell/labels.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/qt_text.h"

namespace kivo::ui::roomsettings {

namespace {

// Ranks above 2 get a null string, so those lines carry no badge. The bound must match the staff
// test in member_lines, which also counts ranks up to 2 as staff.
QString badge_of(backend::MemberRank rank) {
    switch (rank) {
        case 0: return QStringLiteral("Создатель");
        case 1: return QStringLiteral("Админ");
        case 2: return QStringLiteral("Модер");
        default: return {};
    }
}

// Digits grouped by three with no-break spaces.
QString grouped(std::uint64_t n) {
    const QString digits = QString::number(n);
    QString out;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        // A space goes in wherever the digits still to come are a multiple of three: 1234567 gets
        // one before the 2 (six left) and one before the 5 (three left). The i > 0 test keeps 123
        // from starting with a space.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += QChar(0x00A0);
        out += digits[i];
    }
    return out;
}

}  // namespace

std::vector<MemberLine> member_lines(const std::vector<backend::RoomMemberEntry>& members, bool direct,
                                     const std::string& own_user_id) {
    // The cut is made in the order given, before the sort, so the caller's order decides who is
    // among those shown in a larger room.
    const std::size_t shown = std::min(members.size(), kShownMembers);
    std::vector<const backend::RoomMemberEntry*> sorted;
    std::vector<std::string> keys;
    sorted.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) sorted.push_back(&members[i]);
    // Names compare lower-cased, byte by byte as UTF-8 (Latin before Cyrillic).
    const auto key = [](const backend::RoomMemberEntry* m) { return qs(m->name).toLower().toStdString(); };
    // The sort works on pointers into the caller's list, so no entry is copied. Names that differ
    // only in case, such as "Anna" and "anna", have equal keys and keep their given order.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const auto* a, const auto* b) {
        if (a->rank != b->rank) return a->rank < b->rank;
        return key(a) < key(b);
    });
    const auto line = [&](const backend::RoomMemberEntry& m) {
        MemberLine l;
        l.user_id = qs(m.user_id);
        l.plain_name = qs(m.name);
        l.name = m.user_id == own_user_id ? QStringLiteral("%1 (вы)").arg(l.plain_name) : l.plain_name;
        l.avatar_url = m.avatar_url ? qs(*m.avatar_url) : QString();
        if (!direct) l.badge = badge_of(m.rank);
        return l;
    };
    std::vector<MemberLine> out;
    const auto title = [&](const char* text) {
        MemberLine l;
        l.title = QString::fromUtf8(text);
        out.push_back(std::move(l));
    };
    if (direct) {
        title("Участники");
        for (const auto* m : sorted) out.push_back(line(*m));
        return out;
    }
    // This relies on the sort by rank: the first member above rank 2 splits the list in two. Ranks
    // 0, 2, 50, 50 give two staff lines and two others; with no staff the split is at the start.
    const auto first_other = std::find_if(sorted.begin(), sorted.end(), [](const auto* m) { return m->rank > 2; });
    const bool staff = first_other != sorted.begin();
    if (staff) {
        title("Администрация");
        for (auto it = sorted.begin(); it != first_other; ++it) out.push_back(line(**it));
    }
    // A group without members gets no title, so a room of staff only ends after its first group,
    // and an empty list gives no lines.
    if (first_other != sorted.end()) {
        title(staff ? "Остальные" : "Участники");
        for (auto it = first_other; it != sorted.end(); ++it) out.push_back(line(**it));
    }
    return out;
}

QString member_total(std::uint64_t room_count, std::size_t loaded) {
    // The larger number wins, so the total is never below the list already loaded: a room count of
    // 0 with 12 members loaded gives 12.
    return grouped(std::max<std::uint64_t>(room_count, loaded));
}

QString more_members(std::uint64_t room_count, std::size_t loaded, bool direct) {
    const std::uint64_t total = std::max<std::uint64_t>(room_count, loaded);
    const std::uint64_t shown = std::min<std::uint64_t>(loaded, kShownMembers);
    // Nothing loaded yet gives no text. The last test also keeps the subtraction below from
    // wrapping: a count of 1250 with 400 loaded shows 300 and leaves 950.
    if (direct || loaded == 0 || total <= shown) return {};
    return QStringLiteral("Ещё ") + qs(labels::member_count_label(total - shown));
}

// ---- the member list

int MemberLineModel::rowCount(const QModelIndex& parent) const {
    // The list is flat, so a valid parent, which would be a row, has no children.
    return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant MemberLineModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& l = lines_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Title: return l.title;
        case UserId: return l.user_id;
        case Name: return l.name;
        case PlainName: return l.plain_name;
        case Avatar: {
            // Without an address the role stays an empty string, and no image URL is built from an
            // empty source.
            if (l.avatar_url.isEmpty()) return QString();
            media::MediaRef ref;
            ref.source.uri = l.avatar_url.toStdString();
            return media_image_url(ref, MediaImageBucket::Avatar);
        }
        case Badge: return l.badge;
        default: return {};
    }
}

QHash<int, QByteArray> MemberLineModel::roleNames() const {
    return {{Title, "title"},         {UserId, "userId"}, {Name, "name"},
            {PlainName, "plainName"}, {Avatar, "avatar"}, {Badge, "badge"}};
}

void MemberLineModel::set_lines(std::vector<MemberLine> lines) {
    // refresh also runs for changes that leave the members alone; an equal list returns here, so
    // attached views are not reset for nothing.
    if (lines == lines_) return;
    beginResetModel();
    lines_ = std::move(lines);
    endResetModel();
}

// ---- the panel

RoomInfo::RoomInfo(QObject* parent) : QObject(parent), lines_(new MemberLineModel(this)) {
    // A burst of member events loads the list once.
    members_reload_.setSingleShot(true);
    // Starting a running QTimer restarts it, so the wait counts from the last event: state lines
    // at 0 and 200 ms load the list once, at 450 ms.
    members_reload_.setInterval(250);
    connect(&members_reload_, &QTimer::timeout, this, [this] {
        if (room_) room_->load_members();
    });
}

RoomInfo::~RoomInfo() = default;

// The old room is let go completely before the new one is connected, since the seen ids, the timer
// and the attachments all belong to one room. A null room is allowed and leaves the column empty.
void RoomInfo::set_room(room::RoomView* room) {
    if (room == room_) return;
    if (room_) disconnect(room_, nullptr, this, nullptr);
    room_ = room;
    // The deleter calls deleteLater, so the panel goes once control is back in the event loop, and
    // a call still running inside it can finish.
    attachments_.reset();
    state_lines_.clear();
    // A reload still pending for the old room would otherwise fire on the new one.
    members_reload_.stop();
    if (timeline_) disconnect(timeline_, nullptr, this, nullptr);
    timeline_ = room_ ? room_->timeline() : nullptr;
    if (room_) {
        connect(room_, &room::RoomView::membersChanged, this, &RoomInfo::refresh);
        connect(room_, &room::RoomView::rightsChanged, this, &RoomInfo::refresh);
        connect(room_, &room::RoomView::roomChanged, this, &RoomInfo::refresh);
    }
    if (timeline_) {
        // Members come and go and rename themselves while the room is open: each such change is a
        // state line in the timeline, and a new one loads the list again.
        note_state_lines(0, timeline_->rowCount() - 1, false);
        // The rows already present were noted above without a reload, so setting a room does not
        // start the timer; state lines inserted from here on do.
        connect(timeline_, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex&, int first, int last) { note_state_lines(first, last, true); });
        // After a reset every row is looked at again, but ids already in the set do not count as
        // new. An empty timeline passes -1 as the last row, and the loop does not run.
        connect(timeline_, &QAbstractItemModel::modelReset, this,
                [this] { note_state_lines(0, timeline_ ? timeline_->rowCount() - 1 : -1, true); });
    }
    refresh();
    emit attachmentsChanged();
}

void RoomInfo::note_state_lines(int first, int last, bool reload) {
    if (!room_) return;
    const auto& rows = room_->rows();
    bool fresh = false;
    // The range includes its last row. It is clamped to the entries the room holds, and the
    // timeline is checked on each pass because its guarded pointer may turn null.
    for (int i = std::max(first, 0); i <= last && timeline_ && static_cast<std::size_t>(i) < rows.size(); ++i) {
        const std::size_t at = timeline_->library_index(i);  // list rows run newest first
        if (at >= rows.size()) continue;
        const auto& row = rows[at];
        // Only state lines reach the insert, and its second value is true just for an id not yet
        // in the set, so one line cannot ask for two reloads.
        if (std::holds_alternative<content::TimelineEntry::StateLine>(row.kind) &&
            state_lines_.insert(std::string(row.id.view())).second)
            fresh = true;
    }
    if (fresh && reload) members_reload_.start();
}

void RoomInfo::refresh() {
    if (room_) lines_->set_lines(member_lines(room_->members(), room_->is_direct(), room_->own_user_id()));
    else lines_->set_lines({});
    // Emitted even when the lines stayed equal: subtitle, counts and link visibility are computed
    // from the room on each read and may have changed alone.
    emit changed();
}

// A direct chat shows the other user's id, any other room its trimmed topic; a missing value gives
// an empty string.
QString RoomInfo::subtitle() const {
    if (!room_) return {};
    const auto& entry = room_->room();
    if (entry.is_direct) return entry.dm_user_id ? qs(entry.dm_user_id->view()) : QString();
    return entry.topic ? qs(entry.topic->view()).trimmed() : QString();
}

bool RoomInfo::show_edit() const { return room_ && room_->can_edit_room() && !room_->is_direct(); }
bool RoomInfo::show_packs() const { return room_ && room_->can_manage_packs() && !room_->is_direct(); }
// A negative role count hides the link, while zero still shows it.
bool RoomInfo::show_roles() const { return room_ && room_->role_count() >= 0 && !room_->is_direct(); }
bool RoomInfo::show_invite() const { return room_ && room_->can_invite() && !room_->is_direct(); }
QString RoomInfo::role_count() const { return room_ ? QString::number(std::max(0, room_->role_count())) : QString(); }

QString RoomInfo::total() const {
    return room_ ? member_total(room_->room().member_count, room_->members().size()) : QString();
}

QString RoomInfo::more() const {
    return room_ ? more_members(room_->room().member_count, room_->members().size(), room_->is_direct()) : QString();
}

void RoomInfo::open_attachments() {
    // An open panel is kept. Without a session there is no client to build the panel's operations
    // from, so nothing opens.
    if (attachments_ || !room_ || !room_->session()) return;
    attachments_.reset(
        new AttachmentsPanel(room_attachments_ops(room_->runtime(), room_->session()->client, room_->room().room_id)));
    // The panel lists its own copies of the room's media; the viewer belongs to the room view.
    connect(attachments_.get(), &AttachmentsPanel::imageOpened, this, [this](const QString& item_id) {
        if (!room_ || !attachments_) return;
        // The first row with this id that has an entry opens in the viewer and ends the search; if
        // none matches, the click does nothing.
        for (const auto& row : attachments_->entries()->entries())
            if (row.id == item_id && row.entry) return room_->media()->open_lightbox(*row.entry);
    });
    emit attachmentsChanged();
}

void RoomInfo::close_attachments() {
    if (!attachments_) return;
    attachments_.reset();
    emit attachmentsChanged();
}

// The attachments go first, so the column is back on the information panel before the room view is
// told to close it.
void RoomInfo::close() {
    close_attachments();
    if (room_) room_->close_info_panel();
}

}  // namespace kivo::ui::roomsettings
