/*
 * Presents a room's timeline to Qt views as a list model. Entries sit in rows_ in library order,
 * and the view sees them reversed, so list row 0 is the last entry. Changes come in through reset
 * or apply_batch, which picks plain inserts, removals and updates or a keyed diff, and wraps each
 * edit of rows_ in the matching Qt begin and end calls. Views then pull values through data, which
 * draws on cached body HTML, poll choices, reader profiles, the audio player and link previews.
 * Setters for that side state signal just the roles it feeds.
 */
#include "ui/room/timeline_model.h"

#include <algorithm>
#include <unordered_set>

#include <QColor>
#include <QImage>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "media/audio_playback.h"
#include "media/link_preview_store.h"
#include "shell/labels.h"
#include "ui/components/keyed_diff.h"
#include "ui/components/theme.h"
#include "ui/room/media_url.h"
#include "ui/room/message_actions.h"
#include "ui/room/timeline_rules.h"

namespace kivo::ui::room {

namespace {

using content::MessageContent;
using content::MessageEntry;
using content::TimelineEntry;

// Beyond this many moves in one keyed diff a reset is cheaper than row-by-row signals.
constexpr std::size_t kMaxMoves = 256;

// The size is passed along because a string_view need not end in a zero byte.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Null both for a row that is not a message and for a message row whose entry pointer is null, so
// callers need one check for the two cases.
const MessageEntry* message_of(const TimelineEntry& row) {
    const auto* m = std::get_if<TimelineEntry::Message>(&row.kind);
    return m != nullptr ? m->entry.get() : nullptr;
}

// The three kinds that carry formatted text share one body type; null tells the caller that the
// content has no such body. The result points into the content passed in and lives no longer than
// it.
const content::SharedBody* body_of(const MessageContent& c) {
    if (const auto* t = std::get_if<MessageContent::Text>(&c.kind)) return &t->body;
    if (const auto* e = std::get_if<MessageContent::Emote>(&c.kind)) return &e->body;
    if (const auto* n = std::get_if<MessageContent::Notice>(&c.kind)) return &n->body;
    return nullptr;
}

// Two entries often share one body, so the pointers are compared first and the text only when they
// differ. Two null bodies are equal; a null and a set one are not.
bool same_body(const content::SharedBody& a, const content::SharedBody& b) { return a == b || (a && b && *a == *b); }

bool same_content(const MessageContent& a, const MessageContent& b) {
    // Must come first: equal indexes are what make the dereferenced body_of(b) and the std::get on
    // b below valid.
    if (a.kind.index() != b.kind.index()) return false;
    if (const auto* body = body_of(a)) return same_body(*body, *body_of(b));
    return std::visit(
        [&](const auto& x) {
            using K = std::decay_t<decltype(x)>;
            const auto& y = std::get<K>(b.kind);
            if constexpr (std::is_same_v<K, MessageContent::Image> || std::is_same_v<K, MessageContent::Video>) {
                return x.media == y.media;
            } else if constexpr (std::is_same_v<K, MessageContent::File>) {
                return x.file == y.file;
            } else if constexpr (std::is_same_v<K, MessageContent::Audio>) {
                return x.audio == y.audio;
            } else if constexpr (std::is_same_v<K, MessageContent::Poll>) {
                return x.poll == y.poll;
            } else if constexpr (std::is_same_v<K, MessageContent::Location> ||
                                 std::is_same_v<K, MessageContent::Unsupported>) {
                return x.text == y.text;
            } else {
                // Kinds without a payload compared above are equal as soon as their indexes match.
                return true;
            }
        },
        a.kind);
}

// The roles that differ between two versions of one item; empty when nothing does.
QList<int> changed_roles(const TimelineEntry& before, const TimelineEntry& after) {
    using R = TimelineModel;
    // A row that turns into another kind invalidates what a delegate has read, so the whole span
    // of roles is reported. The loop relies on the role values from KindRole to LastRole being
    // consecutive.
    if (before.kind.index() != after.kind.index()) {
        QList<int> all;
        for (int r = R::KindRole; r <= R::LastRole; ++r) all.push_back(r);
        return all;
    }
    QList<int> roles;
    if (const auto* a = std::get_if<TimelineEntry::DaySeparator>(&before.kind)) {
        if (a->time != std::get<TimelineEntry::DaySeparator>(after.kind).time) roles.push_back(R::DayLabelRole);
        return roles;
    }
    if (const auto* a = std::get_if<TimelineEntry::StateLine>(&before.kind)) {
        const auto& b = std::get<TimelineEntry::StateLine>(after.kind);
        if (a->name != b.name) roles.push_back(R::StateNameRole);
        if (a->text != b.text) roles.push_back(R::StateTextRole);
        return roles;
    }
    const auto* a = message_of(before);
    const auto* b = message_of(after);
    // Both null means a row with no message data, such as a hidden one, and nothing to report. If
    // just one side has an entry, the old row is recast as Hidden, so the recursive call sees two
    // different kinds and returns the full set of roles.
    if (a == nullptr || b == nullptr) {
        if ((a == nullptr) != (b == nullptr))
            return changed_roles(TimelineEntry{before.id, TimelineEntry::Hidden{}}, after);
        return roles;
    }
    if (a->sender_id != b->sender_id) roles << R::SenderIdRole;
    if (a->sender_name != b->sender_name) roles << R::SenderNameRole;
    if (a->sender_avatar != b->sender_avatar) roles << R::AvatarRole;
    // The clock text and the raw number are both derived from the one timestamp, so they are
    // reported together.
    if (a->timestamp != b->timestamp) roles << R::TimeRole << R::TimestampRole;
    if (!same_content(a->content, b->content)) {
        // Roles for kinds the row does not have are listed too, since a change of content kind
        // must empty the old kind's role as well as fill the new one.
        roles << R::BodyKindRole << R::BodyHtmlRole << R::MediaRole << R::FileRole << R::AudioRole << R::LocationRole
              << R::PollRole << R::UnsupportedRole << R::SummaryRole << R::LinkPreviewRole;
    } else if (a->edited != b->edited ||
               (a->sender_name != b->sender_name && std::holds_alternative<MessageContent::Emote>(b->content.kind))) {
        // The HTML is built from more than the body: the edited flag goes into it, and an emote's
        // text is prefixed with the sender's name. Either can change while the content stays
        // equal.
        roles << R::BodyHtmlRole;
    }
    if (a->reactions != b->reactions) roles << R::ReactionsRole;
    if (a->reply != b->reply) roles << R::ReplyRole;
    if (a->send_state != b->send_state) roles << R::SendStateRole;
    if (a->edited != b->edited) roles << R::EditedRole;
    if (a->highlight != b->highlight) roles << R::HighlightRole;
    // The receipt line is worded from the same readers, so it goes stale whenever the list does.
    if (a->readers != b->readers || a->read_times != b->read_times) roles << R::ReadersRole << R::ReceiptLineRole;
    if (a->event_id != b->event_id) roles << R::EventIdRole;
    if (a->can_edit != b->can_edit) roles << R::CanEditRole;
    if (a->is_own != b->is_own) roles << R::IsOwnRole;
    // Whether a poll may be ended follows its event id (an echo the server took) and its sender.
    if ((a->event_id != b->event_id || a->is_own != b->is_own) &&
        std::holds_alternative<MessageContent::Poll>(b->content.kind) && !roles.contains(R::PollRole))
        roles << R::PollRole;
    return roles;
}

// The numbers are positions in the entry's variant, so reordering its alternatives or inserting
// one changes the names here without a compile error. An index past 4 reads as hidden.
QString kind_name(const TimelineEntry& row) {
    switch (row.kind.index()) {
        case 0: return QStringLiteral("day");
        case 1: return QStringLiteral("unread");
        case 2: return QStringLiteral("start");
        case 3: return QStringLiteral("state");
        case 4: return QStringLiteral("message");
        default: return QStringLiteral("hidden");
    }
}

QString body_kind_name(const MessageContent& c) {
    // A sticker is stored as an image with a flag, so it has to be picked out before the table
    // lookup, which would call it an image.
    if (const auto* image = std::get_if<MessageContent::Image>(&c.kind))
        return image->media.is_sticker ? QStringLiteral("sticker") : QStringLiteral("image");
    // Indexed by the content variant's position: a new alternative needs its name here at the same
    // place, or the lookup reads the wrong name or runs past the end.
    static const char* const kNames[] = {"text",  "emote",    "notice", "image",    "video",         "file",
                                         "audio", "location", "poll",   "redacted", "undecryptable", "unsupported"};
    return QString::fromLatin1(kNames[c.kind.index()]);
}

QString send_state_name(const content::SendState& s) {
    switch (s.kind) {
        case content::SendState::Kind::Sent: return QStringLiteral("sent");
        case content::SendState::Kind::Sending: return QStringLiteral("sending");
        case content::SendState::Kind::Failed: return QStringLiteral("failed");
    }
    // Reached just for a value outside the enumerators; the switch has no default, so a compiler
    // can warn when a new state is added.
    return QStringLiteral("sent");
}

QVariant media_map(const content::MediaContent& m) {
    // The display size is worked out here from the media's own width and height and the sticker
    // flag, so delegates can lay the row out before the picture has loaded.
    const auto size = media_display_size(m.width, m.height, m.is_sticker);
    QVariantMap map;
    map[QStringLiteral("url")] = media_image_url(m.source, m.thumbnail, MediaImageBucket::Picture);
    map[QStringLiteral("width")] = static_cast<double>(size.width);
    map[QStringLiteral("height")] = static_cast<double>(size.height);
    map[QStringLiteral("radius")] = static_cast<double>(size.radius);
    map[QStringLiteral("name")] = qs(m.name.view());
    map[QStringLiteral("caption")] = m.caption ? qs(m.caption->view()) : QString();
    map[QStringLiteral("sticker")] = m.is_sticker;
    return map;
}

// The file card's badge: the extension in capitals when it is at most 4 bytes of UTF-8, else "FILE".
QString file_badge(std::string_view name) {
    // The last dot counts: "a.tar.gz" gives "GZ". "photo.jpeg" gives "JPEG", exactly 4 bytes,
    // while "notes.torrent" falls back to "FILE". The limit is in bytes, so a three-letter
    // Cyrillic extension, 6 bytes long, falls back too.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return QStringLiteral("FILE");
    const QString extension = qs(name.substr(dot + 1)).toUpper();
    return extension.toUtf8().size() <= 4 ? extension : QStringLiteral("FILE");
}

QVariant file_map(const content::FileContent& f) {
    QVariantMap map;
    map[QStringLiteral("name")] = qs(f.name.view());
    map[QStringLiteral("badge")] = file_badge(f.name.view());
    map[QStringLiteral("size")] = f.size ? qs(format_file_size(*f.size)) : QString();
    map[QStringLiteral("caption")] = f.caption ? qs(f.caption->view()) : QString();
    return map;
}

// The player's key of a clip: the text of its mxc address.
std::string audio_key(const content::AudioContent& a) {
    // An empty key means the source gave no reference; audio_map then matches it with no clip.
    const auto ref = media_ref_of(a.source, std::nullopt);
    return ref ? ref->source.uri : std::string();
}

QVariant audio_map(const content::AudioContent& a, const media::audio::AudioPlayback* player) {
    // The empty-key checks below keep a clip without an address from being taken for the current
    // or an unplayable one. Without a player the card is drawn from the clip's announced duration
    // alone.
    const std::string key = audio_key(a);
    const auto card = audio_card(player != nullptr && !key.empty() && player->clip() == key,
                                 player != nullptr && !key.empty() && player->is_unplayable(qs(key)),
                                 player != nullptr ? AudioPlayerState{player->playing(), player->loading(),
                                                                      player->position(), player->duration()}
                                                   : AudioPlayerState{},
                                 a.duration_ms);
    QVariantMap map;
    map[QStringLiteral("name")] = qs(a.name.view());
    map[QStringLiteral("durationMs")] = a.duration_ms ? static_cast<double>(*a.duration_ms) : 0.0;
    map[QStringLiteral("caption")] = a.caption ? qs(a.caption->view()) : QString();
    map[QStringLiteral("status")] = card.status;
    map[QStringLiteral("failed")] = card.failed;
    map[QStringLiteral("current")] = card.current;
    map[QStringLiteral("playing")] = card.playing;
    map[QStringLiteral("loading")] = card.loading;
    map[QStringLiteral("progress")] = card.progress;
    return map;
}

// What the poll card draws, computed once per card: the tally with this view's own choice, the
// winners once ended, and whether the own user may end it (and is asked to confirm).
QVariant poll_map(const content::PollContent& p, std::string_view own_user_id,
                  const std::optional<std::set<std::string>>& shown, bool can_end, bool confirming) {
    // When shown is set, the tally is taken with that choice for the own user, so the card can
    // reflect a selection kept in poll_choices_.
    const auto tally = poll_tally(p, shown, own_user_id);
    // A set, because one user may pick several answers and must count once in the total. If Ann
    // picks A and B and Bob picks A, the votes are 2 and 1 but the total is 2.
    std::set<std::string_view> voters;
    std::size_t top = 0;
    for (const auto& [answer, users] : tally) {
        voters.insert(users.begin(), users.end());
        top = std::max(top, users.size());
    }
    // At least 1, so a poll nobody has voted in gives shares of 0 instead of dividing by zero.
    // Shares are per voter, not per vote: with 2 voters and votes of 2 and 1 they are 1.0 and 0.5,
    // adding up to more than 1.
    const double denominator = static_cast<double>(std::max<std::size_t>(voters.size(), 1));
    QVariantList answers;
    for (const auto& a : p.answers) {
        QVariantMap answer;
        const auto found = tally.find(a.id);
        const std::size_t votes = found == tally.end() ? 0 : found->second.size();
        // A local choice wins over the tallied votes, even when it is an empty set, which shows
        // nothing chosen. Without one, the own user is looked up among the answer's voters.
        const bool chosen = shown ? shown->contains(a.id)
                                  : found != tally.end() && std::find(found->second.begin(), found->second.end(),
                                                                      own_user_id) != found->second.end();
        QStringList who;
        if (found != tally.end())
            for (const auto& u : found->second) who.push_back(qs(u));
        answer[QStringLiteral("id")] = qs(a.id);
        answer[QStringLiteral("text")] = qs(a.text);
        answer[QStringLiteral("votes")] = static_cast<int>(votes);
        answer[QStringLiteral("share")] = static_cast<double>(static_cast<float>(votes) /
                                                              static_cast<float>(denominator));
        answer[QStringLiteral("chosen")] = chosen;
        // Answers tied for the top are all winners. The check for votes above zero matters when
        // nobody voted, since top is then 0 and would match each answer.
        answer[QStringLiteral("winner")] = p.ended && votes > 0 && votes == top;
        answer[QStringLiteral("voters")] = who;
        answer[QStringLiteral("votesText")] = qs(vote_count_text(votes));
        answers.push_back(answer);
    }
    QVariantMap map;
    map[QStringLiteral("question")] = qs(p.question);
    map[QStringLiteral("answers")] = answers;
    map[QStringLiteral("total")] = static_cast<int>(voters.size());
    map[QStringLiteral("ended")] = p.ended;
    map[QStringLiteral("disclosed")] = p.disclosed;
    map[QStringLiteral("maxSelections")] = static_cast<double>(p.max_selections);
    map[QStringLiteral("status")] = qs(poll_status_text(p));
    map[QStringLiteral("canEnd")] = can_end;
    // A pending confirmation is dropped from the card once the poll can no longer be ended, even
    // if its id is still held.
    map[QStringLiteral("confirming")] = can_end && confirming;
    return map;
}

QVariant reactions_list(const std::vector<content::ReactionGroup>& groups) {
    QVariantList list;
    for (const auto& g : groups) {
        QVariantMap chip;
        chip[QStringLiteral("key")] = qs(g.key.view());
        chip[QStringLiteral("count")] = static_cast<double>(g.count);
        chip[QStringLiteral("own")] = g.own;
        QStringList senders;
        for (const auto& s : g.senders) senders.push_back(qs(s.view()));
        chip[QStringLiteral("senders")] = senders;
        list.push_back(chip);
    }
    return list;
}

// A CSS colour for the rich text engine. Tints (code, mentions, spoilers) are translucent: as plain
// #rrggbb they would lose their alpha and paint a solid block that hides the text.
std::string hex(const QColor& c) {
    // An opaque colour takes the short form. A tint with alpha 128 comes out as an alpha of 0.502,
    // three decimals, with a point as separator in any locale because plain arg markers do not use
    // it.
    if (c.alpha() == 255) return c.name(QColor::HexRgb).toStdString();
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alphaF(), 0, 'f', 3)
        .toStdString();
}

}  // namespace

// Fractions are cut, not rounded, and minutes do not roll over into hours: 75.9 gives "1:15" and
// 3605 gives "60:05". Negative values and NaN fail the comparison and give "0:00".
QString clip_time(double seconds) {
    const auto whole = seconds > 0 ? static_cast<std::uint64_t>(seconds) : std::uint64_t{0};
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

// Works out a clip's card from plain values. The player's state describes one clip, so it is used
// just when this card is the current one. Playing at 30 of 120 seconds gives progress 0.25 and
// "0:30 / 2:00"; an idle clip announced as 125000 ms shows "2:05".
AudioCard audio_card(bool current, bool failed, const AudioPlayerState& player,
                     std::optional<std::uint64_t> duration_ms) {
    AudioCard card;
    card.current = current;
    card.failed = failed;
    card.playing = current && player.playing;
    card.loading = current && player.loading;
    const double position = current ? player.position : 0;
    double length = 0;
    // The length the player reports is preferred to the announced one, which is in milliseconds
    // and serves until the player knows better. A length of 0 means unknown.
    if (current && player.duration > 0) length = player.duration;
    else if (duration_ms) length = static_cast<double>(*duration_ms) / 1000;
    const bool shows_progress = current && length > 0;
    // Capped at 1 because the position can run past a length that was only announced. The flag
    // also guards the division, since it requires a length above 0.
    card.progress = shows_progress ? std::min(position / length, 1.0) : 0;
    // The order is the priority: a failure hides loading, and loading hides the time.
    if (failed) card.status = QStringLiteral("Формат не поддерживается");
    else if (card.loading) card.status = QStringLiteral("Загрузка…");
    else if (current) card.status = clip_time(position) + (shows_progress ? " / " + clip_time(length) : QString());
    else card.status = length > 0 ? clip_time(length) : QStringLiteral("Аудио");
    return card;
}

TimelineModel::TimelineModel(QObject* parent) : QAbstractListModel(parent) {
    // The theme may be missing; body_style then supplies fixed colours and fonts.
    if (auto* theme = Theme::instance()) connect(theme, &Theme::changed, this, &TimelineModel::refresh_theme);
}

void TimelineModel::set_audio_player(media::audio::AudioPlayback* player) {
    // Setting the same player again would otherwise connect the signal a second time and refresh
    // each card twice.
    if (audio_player_ == player) return;
    if (audio_player_) disconnect(audio_player_, nullptr, this, nullptr);
    audio_player_ = player;
    // Cleared before the new player is asked, so that removing the player leaves no clip
    // remembered.
    shown_clip_.clear();
    if (player) {
        shown_clip_ = player->clip().value_or("");
        connect(player, &media::audio::AudioPlayback::changed, this, &TimelineModel::on_audio_changed);
    }
    // Every card may show another clip's state now.
    refresh_audio(std::nullopt);
}

void TimelineModel::on_audio_changed() {
    // Only the clip that was playing and the one that plays now can have changed on the cards.
    std::set<std::string> keys{shown_clip_};
    // The old key was saved in the set before this line overwrites it. When the clip itself is
    // unchanged, both keys are equal and the set holds just one.
    shown_clip_ = audio_player_ ? audio_player_->clip().value_or("") : std::string();
    keys.insert(shown_clip_);
    // An empty string stands for no clip; left in, it would match audio rows whose source gives no
    // address.
    keys.erase(std::string());
    refresh_audio(keys);
}

// Without a value, each audio row is refreshed; an empty set refreshes none. The rows are matched
// by clip address, so a clip posted twice updates both of its cards.
void TimelineModel::refresh_audio(const std::optional<std::set<std::string>>& keys) {
    if (keys && keys->empty()) return;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const auto* m = message_of(rows_[i]);
        const auto* a = m != nullptr ? std::get_if<MessageContent::Audio>(&m->content.kind) : nullptr;
        if (a == nullptr || (keys && !keys->contains(audio_key(a->audio)))) continue;
        const auto at = index(list_row(i));
        emit dataChanged(at, at, {AudioRole});
    }
}

int TimelineModel::rowCount(const QModelIndex& parent) const {
    // A flat list has no children, so a valid parent must report 0.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// The reversal between storage and view: with 5 rows, library index 4 is list row 0 and index 0 is
// list row 4. It depends on the current size, so a result is stale after an insert or removal.
int TimelineModel::list_row(std::size_t library_index) const {
    return static_cast<int>(rows_.size()) - 1 - static_cast<int>(library_index);
}

// The inverse of list_row. The arithmetic is unsigned, so the row must lie within the list; data
// checks the index before calling this.
std::size_t TimelineModel::library_index(int list_row) const {
    return rows_.size() - 1 - static_cast<std::size_t>(list_row);
}

// Built on first use and kept until refresh_theme drops it, so drawing many rows converts the
// colours once. The returned reference is valid until then.
const BodyStyle& TimelineModel::body_style() const {
    if (style_) return *style_;
    BodyStyle s;
    if (const auto* t = Theme::instance()) {
        // The values are matched to the style's fields by position and are all strings, so two
        // swapped entries would still compile. The fallback below follows the same order.
        s = {hex(t->text()),       hex(t->text_secondary()),  hex(t->text_muted()),       hex(t->accent()),
             hex(t->code_bg()),    hex(t->accent_soft()),     hex(t->mark_soft()),        hex(t->text_strong()),
             hex(t->text_muted()), t->uiFont().toStdString(), t->monoFont().toStdString()};
    } else {
        s = {"#1f1f1f", "#555555", "#888888", "#2f6fdf", "#f0f0f0",      "#dde8fb",
             "#fdeecc", "#3a2a00", "#888888", "Onest",   "IBM Plex Mono"};
    }
    style_ = std::move(s);
    return *style_;
}

// Returns the row's HTML from a cache keyed by the body's address. An entry is reused only if the
// body, the spoiler state, the edited flag and the emote prefix all match; otherwise it is
// rendered again and overwritten. Content without a body gives an empty string.
QString TimelineModel::body_html_of(const TimelineEntry& row, const MessageEntry& message) const {
    const auto* body = body_of(message.content);
    if (body == nullptr || !*body) return {};
    const bool revealed = revealed_.contains(row.id.view());
    std::string prefix;
    if (std::holds_alternative<MessageContent::Emote>(message.content.kind)) {
        prefix = "* " + message.sender_name.str() + " ";
    }
    auto& cached = bodies_[body->get()];
    // An address alone proves nothing, since a new body can be allocated where a freed one was.
    // The weak pointer settles it: it locks to null for the freed body and so cannot equal the new
    // one.
    if (cached.body.lock() == *body && cached.revealed == revealed && cached.edited == message.edited &&
        cached.prefix == prefix) {
        return cached.html;
    }
    // Keeps the cache from growing with bodies that are gone. With 100 rows the sweep starts above
    // 264 entries, and it removes just those whose body has expired, so rows still in use keep
    // their HTML.
    if (bodies_.size() > 2 * rows_.size() + 64) {
        std::erase_if(bodies_, [](const auto& e) { return e.second.body.expired(); });
    }
    // Looked up again because the sweep may have erased the entry that cached refers to: one made
    // a moment ago has no body yet and counts as expired.
    auto& slot = bodies_[body->get()];
    slot.body = *body;
    slot.revealed = revealed;
    slot.edited = message.edited;
    slot.prefix = prefix;
    slot.html = qs(body_html(**body, body_style(), prefix, message.edited, revealed));
    return slot.html;
}

QVariant TimelineModel::data(const QModelIndex& index, int role) const {
    // Views can ask with an index that is invalid or no longer in range; those get an empty value
    // before any arithmetic on the row.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const std::size_t at = library_index(index.row());
    const auto& row = rows_[at];
    // These roles can be answered for rows of any kind. The ones in the second switch need a
    // message and give an empty value without one.
    switch (role) {
        case KindRole: return kind_name(row);
        case ItemIdRole: return qs(row.id.view());
        case StartsGroupRole: return starts_message_group(rows_, at);
        case DayLabelRole: {
            const auto* day = std::get_if<TimelineEntry::DaySeparator>(&row.kind);
            return day != nullptr ? qs(labels::day_label(static_cast<std::int64_t>(day->time))) : QString();
        }
        case StateNameRole: {
            const auto* line = std::get_if<TimelineEntry::StateLine>(&row.kind);
            return line != nullptr ? qs(line->name.view()) : QString();
        }
        case StateTextRole: {
            const auto* line = std::get_if<TimelineEntry::StateLine>(&row.kind);
            return line != nullptr ? qs(line->text.view()) : QString();
        }
        default: break;
    }
    const auto* m = message_of(row);
    if (m == nullptr) return {};
    switch (role) {
        case SenderIdRole: return qs(m->sender_id.view());
        case SenderNameRole: return qs(m->sender_name.view());
        case AvatarRole:
            return m->sender_avatar ? media_image_url(content::MediaSource(m->sender_avatar->str()), std::nullopt,
                                                      MediaImageBucket::Avatar)
                                    : QString();
        case TimeRole: return qs(labels::clock_time(static_cast<std::int64_t>(m->timestamp)));
        // A double because script code in views has no 64-bit integer; whole numbers stay exact up
        // to 2^53.
        case TimestampRole: return static_cast<double>(m->timestamp);
        case BodyKindRole: return body_kind_name(m->content);
        case BodyHtmlRole: return body_html_of(row, *m);
        case MediaRole: {
            if (const auto* i = std::get_if<MessageContent::Image>(&m->content.kind)) return media_map(i->media);
            if (const auto* v = std::get_if<MessageContent::Video>(&m->content.kind)) return media_map(v->media);
            return {};
        }
        case FileRole: {
            const auto* f = std::get_if<MessageContent::File>(&m->content.kind);
            return f != nullptr ? file_map(f->file) : QVariant();
        }
        case AudioRole: {
            const auto* a = std::get_if<MessageContent::Audio>(&m->content.kind);
            return a != nullptr ? audio_map(a->audio, audio_player_.data()) : QVariant();
        }
        case LocationRole: {
            const auto* l = std::get_if<MessageContent::Location>(&m->content.kind);
            return l != nullptr ? qs(l->text.view()) : QString();
        }
        case PollRole: {
            const auto* p = std::get_if<MessageContent::Poll>(&m->content.kind);
            if (p == nullptr) return {};
            const auto shown = poll_choices_.find(row.id.str());
            // An own poll without an event id is still a local echo, so there is nothing on the
            // server to end yet.
            const bool can_end = !p->poll.ended && m->is_own && m->event_id.has_value();
            return poll_map(p->poll, own_user_id_,
                            shown == poll_choices_.end() ? std::nullopt : std::optional(shown->second), can_end,
                            poll_end_confirm_ == row.id.str());
        }
        case UnsupportedRole: {
            const auto* u = std::get_if<MessageContent::Unsupported>(&m->content.kind);
            return u != nullptr ? qs(u->text.view()) : QString();
        }
        case ReactionsRole: return reactions_list(m->reactions);
        case ReplyRole: {
            if (!m->reply) return {};
            QVariantMap reply;
            reply[QStringLiteral("eventId")] = qs(m->reply->event_id.view());
            reply[QStringLiteral("senderId")] = qs(m->reply->sender_id.view());
            reply[QStringLiteral("senderName")] = qs(m->reply->sender_name.view());
            reply[QStringLiteral("text")] = qs(m->reply->text.view());
            return reply;
        }
        case SendStateRole: return send_state_name(m->send_state);
        case EditedRole: return m->edited;
        case HighlightRole: return m->highlight;
        // The reader list and the receipt line are computed on each read rather than stored, so a
        // new profile map needs a signal but no rebuilding of rows.
        case ReadersRole: return readers_of(*m);
        case ReceiptLineRole: return receipt_line_of(*m);
        case LinkPreviewRole: return link_preview_of(row, *m);
        case SummaryRole: return qs(message_summary_text(m->content));
        case EventIdRole: return m->event_id ? qs(m->event_id->view()) : QString();
        case CanEditRole: return m->can_edit;
        case IsOwnRole: return m->is_own;
        default: return {};
    }
}

// Delegates bind to these names, so renaming one breaks them at run time, and a role left out here
// cannot be reached by name.
QHash<int, QByteArray> TimelineModel::roleNames() const {
    return {
        {KindRole, "kind"},
        {ItemIdRole, "itemId"},
        {StartsGroupRole, "startsGroup"},
        {DayLabelRole, "dayLabel"},
        {StateNameRole, "stateName"},
        {StateTextRole, "stateText"},
        {SenderIdRole, "senderId"},
        {SenderNameRole, "senderName"},
        {AvatarRole, "avatar"},
        {TimeRole, "time"},
        {TimestampRole, "timestamp"},
        {BodyKindRole, "bodyKind"},
        {BodyHtmlRole, "bodyHtml"},
        {MediaRole, "media"},
        {FileRole, "file"},
        {AudioRole, "audio"},
        {LocationRole, "location"},
        {PollRole, "poll"},
        {UnsupportedRole, "unsupported"},
        {ReactionsRole, "reactions"},
        {ReplyRole, "reply"},
        {SendStateRole, "sendState"},
        {EditedRole, "edited"},
        {HighlightRole, "highlight"},
        {ReadersRole, "readers"},
        {EventIdRole, "eventId"},
        {CanEditRole, "canEdit"},
        {IsOwnRole, "isOwn"},
        {SummaryRole, "summary"},
        {ReceiptLineRole, "receiptLine"},
        {LinkPreviewRole, "linkPreview"},
    };
}

// Gives a library index, not a list row; callers that signal a view pass it through list_row. The
// index holds only until rows are next inserted, removed or moved.
std::optional<std::size_t> TimelineModel::find(std::string_view item_id) const {
    // Newest first: the rows looked for (echoes, replies, the menu's row) are mostly recent.
    for (std::size_t i = rows_.size(); i > 0; --i) {
        if (rows_[i - 1].id == item_id) return i - 1;
    }
    return std::nullopt;
}

const content::MessageEntry* TimelineModel::message(std::string_view item_id) const {
    const auto row = find(item_id);
    if (!row) return nullptr;
    const auto* m = std::get_if<content::TimelineEntry::Message>(&rows_[*row].kind);
    // A message row may carry a null entry, which is reported the same way as an unknown id. The
    // pointer belongs to the row, so it should not be kept across a change to the list.
    return m && m->entry ? m->entry.get() : nullptr;
}

int TimelineModel::row_of(const QString& item_id) const {
    const auto at = find(item_id.toStdString());
    return at ? list_row(*at) : -1;
}

// Searches by the server's event id, which differs from the item id that row_of takes. Messages
// without one, such as unsent echoes, are passed over.
int TimelineModel::row_of_event(const QString& event_id) const {
    const auto id = event_id.toStdString();
    for (std::size_t i = rows_.size(); i > 0; --i) {
        const auto* m = message_of(rows_[i - 1]);
        if (m != nullptr && m->event_id && *m->event_id == id) return list_row(i - 1);
    }
    return -1;
}

void TimelineModel::reveal_spoilers(const QString& item_id) {
    const auto id = item_id.toStdString();
    // A second reveal of the same item changes nothing and sends no signal. The id is kept even if
    // no such row is loaded, so the spoilers are open when it arrives; reset forgets it.
    if (!revealed_.insert(id).second) return;
    if (const auto at = find(id)) {
        const auto r = index(list_row(*at));
        emit dataChanged(r, r, {BodyHtmlRole});
    }
}

void TimelineModel::set_direct_chat(bool direct) {
    if (direct == direct_chat_) return;
    direct_chat_ = direct;
    // Only the wording of the receipt line depends on this flag. The range is skipped for an empty
    // list, where there is no first or last row to name.
    if (!rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {ReceiptLineRole});
}

void TimelineModel::set_member_profiles(std::map<std::string, MemberProfile> profiles) {
    profiles_ = std::move(profiles);
    if (!rows_.empty()) {
        // Names and avatars reach the view through these two roles alone; sender names on messages
        // come from the entries themselves.
        emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {ReadersRole, ReceiptLineRole});
    }
}

// The sender is never among the readers shown under their own message.
QVariant TimelineModel::readers_of(const MessageEntry& m) const {
    QVariantList readers;
    for (const auto& r : m.readers) {
        if (r == m.sender_id) continue;
        QVariantMap reader;
        reader[QStringLiteral("userId")] = qs(r.view());
        // A reader without a known profile still appears, under a name made from the user id and
        // with no avatar.
        const auto profile = profiles_.find(r.str());
        if (profile != profiles_.end()) {
            reader[QStringLiteral("name")] = qs(profile->second.display_name);
            reader[QStringLiteral("avatar")] = profile->second.avatar_url
                                                   ? media_image_url(content::MediaSource(*profile->second.avatar_url),
                                                                     std::nullopt, MediaImageBucket::Avatar)
                                                   : QString();
        } else {
            reader[QStringLiteral("name")] = qs(reader_fallback_name(r.view()));
            reader[QStringLiteral("avatar")] = QString();
        }
        readers.push_back(reader);
    }
    return readers;
}

// Follows the same rule as readers_of, leaving out the sender, so the line and the list agree. If
// the sender is the only reader, the line is empty.
QString TimelineModel::receipt_line_of(const MessageEntry& m) const {
    std::vector<std::string> names;
    names.reserve(m.readers.size());
    for (const auto& r : m.readers) {
        if (r == m.sender_id) continue;
        const auto profile = profiles_.find(r.str());
        names.push_back(profile != profiles_.end() ? profile->second.display_name : reader_fallback_name(r.view()));
    }
    return names.empty() ? QString() : qs(receipt_line(names, direct_chat_));
}

// A set replaces the choice shown for the poll, and an empty set is still a choice: nothing
// selected. Passing no value drops the override, and the card falls back to the tallied votes.
void TimelineModel::set_poll_choices(const std::string& item_id, std::optional<std::set<std::string>> choices) {
    if (choices) {
        poll_choices_[item_id] = std::move(*choices);
    } else if (poll_choices_.erase(item_id) == 0) {
        // There was no override to drop, so the card looks the same and needs no signal.
        return;
    }
    if (const auto at = find(item_id)) {
        const auto r = index(list_row(*at));
        emit dataChanged(r, r, {PollRole});
    }
}

void TimelineModel::set_poll_end_confirm(std::string item_id) {
    if (item_id == poll_end_confirm_) return;
    // After the swap the member holds the new id and the argument the old one. Both cards must
    // redraw, one to drop the question and one to show it, and data already reads the new value
    // when the signals run.
    std::swap(item_id, poll_end_confirm_);
    // The braces copy both strings, so the loop is unaffected if a handler of the signal changes
    // the member.
    for (const auto& id : {item_id, poll_end_confirm_}) {
        if (id.empty()) continue;
        if (const auto at = find(id)) {
            const auto r = index(list_row(*at));
            emit dataChanged(r, r, {PollRole});
        }
    }
}

std::optional<std::set<std::string>> TimelineModel::poll_choices(const std::string& item_id) const {
    const auto it = poll_choices_.find(item_id);
    return it == poll_choices_.end() ? std::nullopt : std::optional(it->second);
}

void TimelineModel::set_link_previews(bool on) {
    if (on == link_previews_) return;
    link_previews_ = on;
    // Rows waiting from before the switch are forgotten: after turning off, a late answer finds
    // nobody to update, and after turning on, the redraw registers them afresh.
    waiting_previews_.clear();
    if (auto* store = media::link_card::LinkPreviewStore::instance(); store && on) {
        // The connection is not undone when previews are turned off, so turning them on again
        // would double it without the unique flag.
        connect(store, &media::link_card::LinkPreviewStore::changed, this, &TimelineModel::on_preview_ready,
                Qt::UniqueConnection);
    }
    if (!rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {LinkPreviewRole});
}

// Looked up on each draw of a text row; an address not asked about yet is asked for after this draw.
QVariant TimelineModel::link_preview_of(const TimelineEntry& row, const MessageEntry& m) const {
    using media::link_card::LinkPreviewStore;
    if (!link_previews_) return {};
    const auto* body = body_of(m.content);
    if (body == nullptr || !*body) return {};
    const auto url = preview_link(**body);
    if (!url) return {};
    // A preview already fetched is used at once, with no waiting and no request.
    if (const auto preview = LinkPreviewStore::get(*url)) {
        QVariantMap card;
        card[QStringLiteral("url")] = qs(preview->url);
        card[QStringLiteral("siteName")] = qs(preview->site_name);
        card[QStringLiteral("title")] = qs(preview->title);
        card[QStringLiteral("description")] = preview->description ? qs(*preview->description) : QString();
        // Delegates get an image value in either case; hasImage tells them whether there is
        // something to draw.
        card[QStringLiteral("image")] = preview->image ? QVariant(*preview->image) : QVariant(QImage());
        card[QStringLiteral("hasImage")] = preview->image && !preview->image->isNull();
        return card;
    }
    auto* store = LinkPreviewStore::instance();
    if (store == nullptr) return {};
    const auto* state = store->state(*url);
    // A failed address is neither waited for nor asked for again, so redrawing the row does not
    // repeat the request.
    if (state != nullptr && std::holds_alternative<media::link_card::Failed>(*state)) return {};
    // Noted before the request, so the answer finds the row. Ids are kept instead of indexes
    // because rows can move in the meantime, and a set keeps repeated draws from adding the same
    // row twice.
    waiting_previews_[*url].insert(row.id.str());
    // A known state that has not failed means the address was asked for earlier; this row then
    // just joins the ones waiting.
    if (state == nullptr) LinkPreviewStore::request(*url);
    return {};
}

void TimelineModel::on_preview_ready() {
    const auto* store = media::link_card::LinkPreviewStore::instance();
    if (store == nullptr || !store->last_ready()) return;
    const auto waiting = waiting_previews_.find(*store->last_ready());
    if (waiting == waiting_previews_.end()) return;
    // The ids are taken out and the entry erased before signalling: a view may read the preview
    // role inside dataChanged, and link_preview_of can then change the map of waiting rows.
    const auto ids = std::move(waiting->second);
    waiting_previews_.erase(waiting);
    for (const auto& id : ids) {
        if (const auto at = find(id)) {
            const auto r = index(list_row(*at));
            emit dataChanged(r, r, {LinkPreviewRole});
        }
    }
}

// Remembers which row carries the receipts by item id rather than by index, so rows shifting
// around it raise no signal. An empty id means there is no such row. It runs after the rows have
// changed, when the ids can be looked up again.
void TimelineModel::settle_receipts() {
    const auto row = receipts_row(rows_);
    const QString id = row ? qs(rows_[row->index].id.view()) : QString();
    if (id == receipts_item_id_) return;
    receipts_item_id_ = id;
    emit receiptsItemChanged();
}

void TimelineModel::refresh_theme() {
    // The cached HTML has the old colours written into it, so dropping the style alone would leave
    // the bodies in the old theme. Both must go before the signal makes views read again.
    style_.reset();
    bodies_.clear();
    if (rows_.empty()) return;
    emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {BodyHtmlRole});
}

void TimelineModel::reset(std::vector<TimelineEntry> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    // What was kept for the old rows goes inside the reset, before endResetModel lets views read
    // the new ones.
    revealed_.clear();
    waiting_previews_.clear();
    bodies_.clear();
    endResetModel();
    // After endResetModel, so a listener that looks up the new receipts row finds the model
    // settled.
    settle_receipts();
}

// Notes the first row from this point on that is not hidden, and whether it starts a sender group.
// Edits call it before changing rows_, since that row's answer may depend on the rows ahead of it.
// Hidden rows are skipped as they are not drawn. With no such row, the default value is returned.
TimelineModel::Border TimelineModel::border_at(std::size_t from) const {
    for (std::size_t j = from; j < rows_.size(); ++j) {
        if (!std::holds_alternative<TimelineEntry::Hidden>(rows_[j].kind)) {
            return {j, starts_message_group(rows_, j), true};
        }
    }
    return {};
}

// The second half of border_at: finds the noted row at its new place, shift rows further on, and
// signals it only if its group start really changed. Removing 3 rows ahead of it means a shift of
// -3.
void TimelineModel::settle_border(const Border& before, std::ptrdiff_t shift) {
    if (!before.valid) return;
    const auto at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(before.index) + shift);
    if (at >= rows_.size() || starts_message_group(rows_, at) == before.starts) return;
    const auto r = index(list_row(at));
    emit dataChanged(r, r, {StartsGroupRole});
}

// Removes library rows from start up to but not including end. Reversal swaps the bounds: of 10
// rows, removing 2 to 5 takes library rows 2, 3 and 4, which are list rows 7, 6 and 5, so Qt is
// told 5 to 7.
void TimelineModel::remove_range(std::size_t start, std::size_t end) {
    if (start >= end) return;
    const auto border = border_at(end);
    const int size = static_cast<int>(rows_.size());
    beginRemoveRows({}, size - static_cast<int>(end), size - static_cast<int>(start) - 1);
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(start), rows_.begin() + static_cast<std::ptrdiff_t>(end));
    endRemoveRows();
    settle_border(border, -static_cast<std::ptrdiff_t>(end - start));
}

// Inserts before library index at. With 10 rows, two entries at index 10 become list rows 0 and 1,
// the newest end, while at index 0 they become list rows 10 and 11.
void TimelineModel::insert_block(std::size_t at, std::vector<TimelineEntry> entries) {
    if (entries.empty()) return;
    const auto border = border_at(at);
    const int size = static_cast<int>(rows_.size());
    const int n = static_cast<int>(entries.size());
    beginInsertRows({}, size - static_cast<int>(at), size - static_cast<int>(at) + n - 1);
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(entries.begin()),
                 std::make_move_iterator(entries.end()));
    endInsertRows();
    settle_border(border, n);
}

void TimelineModel::update_row(std::size_t i, TimelineEntry now) {
    // Compared before the assignment below overwrites the old entry. The group starts of this row
    // and of the next shown one are noted for the same reason.
    auto roles = changed_roles(rows_[i], now);
    const bool starts_before = starts_message_group(rows_, i);
    const auto border = border_at(i + 1);
    rows_[i] = std::move(now);
    // A new sender can change where a group begins, which changed_roles cannot see because it
    // compares two entries without their neighbours. The role may be listed already if the kind
    // changed.
    if (starts_message_group(rows_, i) != starts_before && !roles.contains(StartsGroupRole)) {
        roles.push_back(StartsGroupRole);
    }
    if (!roles.empty()) {
        const auto r = index(list_row(i));
        emit dataChanged(r, r, roles);
    }
    settle_border(border, 0);
}

void TimelineModel::replace_in_place(std::size_t at, const std::vector<TimelineEntry>& entries) {
    // For entries whose ids already match the rows at these places, so that delegates stay alive
    // and just the differing roles are sent.
    for (std::size_t k = 0; k < entries.size(); ++k) update_row(at + k, entries[k]);
}

// Forwards the keyed diff's steps in library order to the list's reversed rows.
struct TimelineSink {
    TimelineModel& m;
    std::size_t size() const { return m.rows_.size(); }
    void begin_remove(std::size_t first, std::size_t last) {
        const int n = static_cast<int>(size());
        m.beginRemoveRows({}, n - 1 - static_cast<int>(last), n - 1 - static_cast<int>(first));
    }
    void end_remove() { m.endRemoveRows(); }
    void begin_move(std::size_t from, std::size_t to) {
        const int n = static_cast<int>(size());
        const int source = n - 1 - static_cast<int>(from);
        const int final_row = n - 1 - static_cast<int>(to);
        // Qt counts the destination before the move: one further when moving down the list.
        m.beginMoveRows({}, source, source, {}, final_row < source ? final_row : final_row + 1);
    }
    void end_move() { m.endMoveRows(); }
    void begin_insert(std::size_t first, std::size_t last) {
        const int n = static_cast<int>(size());
        m.beginInsertRows({}, n - static_cast<int>(first),
                          n - static_cast<int>(first) + static_cast<int>(last - first));
    }
    void end_insert() { m.endInsertRows(); }
    void update(std::size_t i, TimelineEntry&& now) {
        auto roles = changed_roles(m.rows_[i], now);
        // Stored before the signal, since views read the row while it runs.
        m.rows_[i] = std::move(now);
        if (roles.empty()) return;
        const auto r = m.index(m.list_row(i));
        emit m.dataChanged(r, r, roles);
    }
    void begin_reset() { m.beginResetModel(); }
    void end_reset() { m.endResetModel(); }
};

// Mirrors the keyed diff of a window of rows onto the model's rows at an offset: the model's rows stay
// whole and current at every signal (views read them while the signals run).
struct WindowSink {
    TimelineModel& m;
    std::size_t lo;
    const std::vector<TimelineEntry>& window;
    std::size_t size() const { return m.rows_.size(); }
    // Turns a position within the window into a list row: lo is added first, then the order is
    // reversed using the whole model's size.
    int row(std::size_t i) const { return static_cast<int>(size()) - 1 - static_cast<int>(lo + i); }
    std::size_t pending_first = 0;
    std::size_t pending_last = 0;
    std::size_t move_from = 0;
    std::size_t move_to = 0;
    void begin_remove(std::size_t first, std::size_t last) {
        // The bounds are kept because the end call gets no arguments, and the model's own rows
        // must not change until Qt has been told.
        pending_first = first;
        pending_last = last;
        m.beginRemoveRows({}, row(last), row(first));
    }
    void end_remove() {
        const auto b = m.rows_.begin() + static_cast<std::ptrdiff_t>(lo);
        // The last position is inclusive, hence the extra 1 to make the end of the erased range.
        m.rows_.erase(b + static_cast<std::ptrdiff_t>(pending_first),
                      b + static_cast<std::ptrdiff_t>(pending_last) + 1);
        m.endRemoveRows();
    }
    void begin_move(std::size_t from, std::size_t to) {
        move_from = from;
        move_to = to;
        const int source = row(from);
        const int final_row = row(to);
        m.beginMoveRows({}, source, source, {}, final_row < source ? final_row : final_row + 1);
    }
    void end_move() {
        const auto b = m.rows_.begin() + static_cast<std::ptrdiff_t>(lo);
        const auto f = static_cast<std::ptrdiff_t>(move_from);
        const auto t = static_cast<std::ptrdiff_t>(move_to);
        // A rotation moves one row and shifts those in between by one. In A B C D, moving 3 to 1
        // gives A D B C, and moving 0 to 2 gives B C A D.
        if (move_to < move_from) std::rotate(b + t, b + f, b + f + 1);
        else std::rotate(b + f, b + f + 1, b + t + 1);
        m.endMoveRows();
    }
    void begin_insert(std::size_t first, std::size_t last) {
        pending_first = first;
        pending_last = last;
        const int n = static_cast<int>(size());
        const int at = n - static_cast<int>(lo + first);
        m.beginInsertRows({}, at, at + static_cast<int>(last - first));
    }
    void end_insert() {
        // The diff has put the new rows into the window already.
        const auto from = window.begin() + static_cast<std::ptrdiff_t>(pending_first);
        m.rows_.insert(m.rows_.begin() + static_cast<std::ptrdiff_t>(lo + pending_first), from,
                       from + static_cast<std::ptrdiff_t>(pending_last - pending_first) + 1);
        m.endInsertRows();
    }
    void update(std::size_t i, TimelineEntry&& now) {
        auto& current = m.rows_[lo + i];
        auto roles = changed_roles(current, now);
        current = std::move(now);
        if (roles.empty()) return;
        const auto r = m.index(row(i));
        emit m.dataChanged(r, r, roles);
    }
    std::size_t window_before_reset = 0;
    void begin_reset() {
        // The diff replaces the window's content before end_reset, which needs the old length to
        // know how many of the model's rows to take out.
        window_before_reset = window.size();
        m.beginResetModel();
    }
    void end_reset() {
        // The window is whole again; rows after it keep their place.
        const auto b = m.rows_.begin() + static_cast<std::ptrdiff_t>(lo);
        const auto old_end = b + static_cast<std::ptrdiff_t>(window_before_reset);
        m.rows_.erase(b, old_end);
        // The position is computed anew because the erase invalidated the iterators from before.
        m.rows_.insert(m.rows_.begin() + static_cast<std::ptrdiff_t>(lo), window.begin(), window.end());
        m.endResetModel();
    }
};

// A batch of splices touches only the rows between its lowest start and its nearest end to the
// list's end: the keyed diff runs over that window, so an echo's move costs what it moves.
void TimelineModel::keyed_apply_window(const std::vector<content::ListSplice<TimelineEntry>>& batch) {
    using Splice = content::ListSplice<TimelineEntry>::Splice;
    std::size_t lo = rows_.size();
    std::size_t tail = rows_.size();
    std::size_t size = rows_.size();
    for (const auto& edit : batch) {
        const auto& s = std::get<Splice>(edit.edit);
        // Each splice counts in the list as the earlier ones left it, so size is carried along.
        // Rows ahead of lo and the last tail rows are untouched by the batch. With 100 rows,
        // removing 97 to 98 and then inserting at 99 gives lo 97 and tail 0, a window of the last
        // 3 rows.
        lo = std::min(lo, s.start);
        tail = std::min(tail, size - s.end);
        size = size - (s.end - s.start) + s.entries.size();
    }
    const std::size_t hi = rows_.size() - tail;
    std::vector<TimelineEntry> window(rows_.begin() + static_cast<std::ptrdiff_t>(lo),
                                      rows_.begin() + static_cast<std::ptrdiff_t>(hi));
    std::vector<content::ListSplice<TimelineEntry>> shifted;
    shifted.reserve(batch.size());
    for (const auto& edit : batch) {
        const auto& s = std::get<Splice>(edit.edit);
        // Subtracting lo is right for each splice, not just the first, because no edit changes the
        // number of rows ahead of lo.
        shifted.push_back({Splice{s.entries, s.start - lo, s.end - lo}});
    }
    auto target = window;
    if (!content::apply_list_splices(shifted, target)) return;

    // Sender runs may change inside the window and on the first row after it.
    const auto next_shown = [&](std::size_t from) {
        while (from < rows_.size() && std::holds_alternative<TimelineEntry::Hidden>(rows_[from].kind)) ++from;
        return from;
    };
    std::unordered_map<std::string_view, bool> starts;
    std::vector<content::SharedString> ids;  // held, so the views stay valid while rows move
    const std::size_t after = next_shown(hi);
    // Covers the window plus the first shown row behind it, whose group start can change though
    // the row itself is not in the diff.
    for (std::size_t i = lo; i < std::min(after + 1, rows_.size()); ++i) {
        ids.push_back(rows_[i].id);
        starts.emplace(ids.back().view(), starts_message_group(rows_, i));
    }
    WindowSink sink{*this, lo, window};
    keyed_diff(
        window, std::move(target), [](const TimelineEntry& r) -> std::string_view { return r.id.view(); }, sink,
        kMaxMoves);
    // The diff has brought the window to its new length, so its end and the first shown row after
    // it must be found again.
    const std::size_t new_hi = lo + window.size();
    const std::size_t new_after = next_shown(new_hi);
    for (std::size_t i = lo; i < std::min(new_after + 1, rows_.size()); ++i) {
        const auto before = starts.find(rows_[i].id.view());
        // An id that was not there before belongs to a new row, which views read in full on
        // insertion. The others are signalled only if the answer differs from the one noted.
        if (before == starts.end() || before->second == starts_message_group(rows_, i)) continue;
        const auto r = index(list_row(i));
        emit dataChanged(r, r, {StartsGroupRole});
    }
}

void TimelineModel::keyed_apply(std::vector<TimelineEntry> target) {
    // With nothing to match against, a plain insertion gives the same result without a diff.
    if (rows_.empty()) {
        insert_block(0, std::move(target));
        return;
    }
    // Sender runs may change anywhere the diff touched: compare them by id afterwards.
    std::unordered_map<std::string_view, bool> starts;
    starts.reserve(rows_.size());
    // The ids are held here, so the views stay valid while rows move.
    std::vector<content::SharedString> ids;
    ids.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        ids.push_back(rows_[i].id);
        starts.emplace(ids.back().view(), starts_message_group(rows_, i));
    }
    TimelineSink sink{*this};
    keyed_diff(
        rows_, std::move(target), [](const TimelineEntry& r) -> std::string_view { return r.id.view(); }, sink,
        kMaxMoves);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const auto before = starts.find(rows_[i].id.view());
        if (before == starts.end() || before->second == starts_message_group(rows_, i)) continue;
        const auto r = index(list_row(i));
        emit dataChanged(r, r, {StartsGroupRole});
    }
}

// Applies the library's splices to the rows. False means the batch does not fit the rows held and
// nothing was changed. Otherwise it goes one of two ways: the keyed diff when rows may have moved,
// or direct inserts, removals and updates that merge neighbouring inserts.
bool TimelineModel::apply_batch(const std::vector<content::ListSplice<TimelineEntry>>& batch) {
    using Splice = content::ListSplice<TimelineEntry>::Splice;
    using Reset = content::ListSplice<TimelineEntry>::Reset;
    if (!content::batch_fits(batch, rows_.size())) return false;
    if (batch.empty()) return true;

    // A Reset, or an id that leaves and comes back (an echo moving to its server place), goes through
    // the keyed diff, so the row moves instead of being destroyed and made again.
    bool keyed = false;
    bool removes = false;
    bool inserts = false;
    for (const auto& edit : batch) {
        if (std::holds_alternative<Reset>(edit.edit)) keyed = true;
        const auto* s = std::get_if<Splice>(&edit.edit);
        if (s != nullptr && s->end > s->start) removes = true;
        if (s != nullptr && !s->entries.empty()) inserts = true;
    }
    // An id can leave and return only if the batch both removes and inserts, so the common
    // batches, such as a plain append, skip this scan.
    if (!keyed && removes && inserts) {
        std::vector<std::string_view> ids;
        ids.reserve(rows_.size());
        // The splices are replayed on a list of ids alone, without touching rows_, since later
        // positions refer to the list as earlier splices leave it.
        for (const auto& r : rows_) ids.push_back(r.id.view());
        std::unordered_set<std::string_view> gone;
        for (const auto& edit : batch) {
            const auto& s = std::get<Splice>(edit.edit);
            const bool in_place = s.entries.size() == s.end - s.start &&
                                  std::equal(s.entries.begin(), s.entries.end(),
                                             ids.begin() + static_cast<std::ptrdiff_t>(s.start),
                                             [](const TimelineEntry& e, std::string_view id) { return e.id == id; });
            // The same ids in the same places leave the replayed list as it is, and nothing counts
            // as having left.
            if (in_place) continue;
            for (const auto& e : s.entries) {
                // For example, an echo removed at 9 by one splice and inserted at 7 by a later one
                // is found here, and the batch is handed to the diff.
                if (gone.contains(e.id.view())) keyed = true;
            }
            for (std::size_t k = s.start; k < s.end; ++k) gone.insert(ids[k]);
            const auto first = ids.begin() + static_cast<std::ptrdiff_t>(s.start);
            const auto kept = ids.erase(first, ids.begin() + static_cast<std::ptrdiff_t>(s.end));
            std::vector<std::string_view> added;
            added.reserve(s.entries.size());
            for (const auto& e : s.entries) added.push_back(e.id.view());
            ids.insert(kept, added.begin(), added.end());
            if (keyed) break;
        }
    }
    if (keyed) {
        const bool reset = std::any_of(batch.begin(), batch.end(),
                                       [](const auto& e) { return std::holds_alternative<Reset>(e.edit); });
        if (reset) {
            // A Reset can replace the whole list, so the diff compares full lists. Working on a
            // copy leaves rows_ untouched if the splices cannot be applied.
            auto target = rows_;
            if (!content::apply_list_splices(batch, target)) return false;
            keyed_apply(std::move(target));
        } else {
            keyed_apply_window(batch);
        }
        settle_receipts();
        return true;
    }

    // Single inserts that land in or beside the block gathered so far become one insertion.
    std::size_t block_at = 0;
    std::vector<TimelineEntry> block;
    // Entries gathered so far are not in rows_ yet, so this must run before any step that uses
    // positions in rows_. The clear makes the moved-from vector empty again for the next block.
    const auto flush = [&] {
        if (!block.empty()) insert_block(block_at, std::move(block));
        block.clear();
    };
    for (const auto& edit : batch) {
        const auto& s = std::get<Splice>(edit.edit);
        if (s.start == s.end) {
            if (s.entries.empty()) continue;
            // Positions count the pending block as already inserted. Inserts at 10, 11 and 12 grow
            // one block of three at 10, and repeated inserts at 0 keep adding to its front. The
            // end of the block is included, so an append right behind it joins as well.
            if (!block.empty() && s.start >= block_at && s.start <= block_at + block.size()) {
                block.insert(block.begin() + static_cast<std::ptrdiff_t>(s.start - block_at), s.entries.begin(),
                             s.entries.end());
                continue;
            }
            flush();
            block_at = s.start;
            block = s.entries;
            continue;
        }
        flush();
        const bool in_place = s.entries.size() == s.end - s.start &&
                              std::equal(s.entries.begin(), s.entries.end(),
                                         rows_.begin() + static_cast<std::ptrdiff_t>(s.start),
                                         [](const TimelineEntry& a, const TimelineEntry& b) { return a.id == b.id; });
        if (in_place) {
            // Ids match one by one, so the rows are updated where they are instead of being
            // removed and inserted again.
            replace_in_place(s.start, s.entries);
            continue;
        }
        // The old rows go first; the new ones then take the same start, which the removal has not
        // shifted.
        remove_range(s.start, s.end);
        insert_block(s.start, s.entries);
    }
    // The last block has no later splice to push it out, and the receipts row is looked for only
    // once it is in.
    flush();
    settle_receipts();
    return true;
}

}  // namespace kivo::ui::room
