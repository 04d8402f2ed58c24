/*
 * Holds the pinned ids, the position shown in the bar and the previews loaded so far. A changed
 * list resets the position and starts a background load for ids not seen before; each finished
 * load stores its preview and emits changed, on which the bar reads its texts again. The getters
 * take their position from pinned_bar, so title, segments and preview agree on the message shown.
 */
#include "ui/room/room_pins.h"

#include <algorithm>
#include <exception>

#include "backend/room_ops.h"
#include "core/result_task.h"
#include "ui/room/room_rules.h"

namespace kivo::ui::room {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

RoomPins::RoomPins(Runtime runtime, QObject* parent) : QObject(parent), runtime_(std::move(runtime)) {}

void RoomPins::set_pinned(std::vector<std::string> ids, const std::shared_ptr<mx::Timeline>& timeline) {
    // The watcher sends on every change of the room; the bar moves only when the list does.
    if (ids == ids_) return;
    ids_ = std::move(ids);
    // The newest pin is last in the list, so three ids start at index 2.
    index_ = ids_.empty() ? 0 : ids_.size() - 1;
    emit changed();
    if (!timeline) return;
    for (const auto& id : ids_) {
        // asked_ is not cleared when a pin goes away, so an id pinned again reuses its stored
        // preview.
        if (!asked_.insert(id).second) continue;  // each id is asked once
        tasks_.start([this, id, timeline]() -> ViewCoroutine {
            // This text stays when the load gives no result or throws, so a failed load still ends
            // the loading state.
            PinnedPreview preview{{}, kPreviewUnavailable};
            try {
                auto job = [timeline, id] { return backend::quote_preview(timeline, id); };
                auto task = runtime_.spawn(std::move(job));
                auto result = co_await std::move(task);
                if (result) preview = PinnedPreview{result->sender_name, result->text};
            } catch (const std::exception&) {
            }
            previews_[id] = std::move(preview);
            emit changed();
        });
    }
}

void RoomPins::step_pinned_bar() {
    if (ids_.empty()) return;
    // Steps towards the front and wraps: with three ids the index goes 2, 1, 0, then 2 again.
    const auto shown = std::min(index_, ids_.size() - 1);
    index_ = shown == 0 ? ids_.size() - 1 : shown - 1;
    emit changed();
}

bool RoomPins::is_pinned(const std::string& event_id) const {
    return std::find(ids_.begin(), ids_.end(), event_id) != ids_.end();
}

QString RoomPins::title() const { return qs(pinned_bar(ids_.size(), index_).title); }

int RoomPins::segments() const { return static_cast<int>(pinned_bar(ids_.size(), index_).segments); }

int RoomPins::active_segment() const { return static_cast<int>(pinned_bar(ids_.size(), index_).active_segment); }

// Needs a non-empty ids_, since it indexes the list; sender and text check that first. Null means
// no preview is stored yet.
const PinnedPreview* RoomPins::shown_preview() const {
    const auto it = previews_.find(ids_[pinned_bar(ids_.size(), index_).shown]);
    return it == previews_.end() ? nullptr : &it->second;
}

QString RoomPins::sender() const {
    if (ids_.empty()) return {};
    const auto* preview = shown_preview();
    return preview ? qs(preview->sender) : QString();
}

QString RoomPins::text() const {
    if (ids_.empty()) return {};
    const auto* preview = shown_preview();
    return preview ? qs(preview->text) : QStringLiteral("Загрузка…");
}

}  // namespace kivo::ui::room
