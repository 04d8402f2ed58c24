#pragma once
// The room's pinned messages as the bar above the timeline shows them: the pinned list, which one
// is shown (the newest first, a click steps to the older one) and a preview of each, asked once.
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "core/runtime.h"
#include "core/view_task.h"

namespace mx {
class Timeline;
}

namespace kivo::ui::room {

inline constexpr const char* kPreviewUnavailable = "Сообщение недоступно";

struct PinnedPreview {
    std::string sender;  // empty when no preview could be built
    std::string text;
    friend bool operator==(const PinnedPreview&, const PinnedPreview&) = default;
};

class RoomPins : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the room view")

    Q_PROPERTY(int count READ count NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString sender READ sender NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(int segments READ segments NOTIFY changed)
    Q_PROPERTY(int activeSegment READ active_segment NOTIFY changed)

public:
    RoomPins(Runtime runtime, QObject* parent);

    // The room's pinned list as the watcher sent it; a new id's preview is read from `timeline`
    // (none: no previews are asked).
    void set_pinned(std::vector<std::string> ids, const std::shared_ptr<mx::Timeline>& timeline);
    // The bar's click: the next older pinned message, from the oldest back to the newest.
    Q_INVOKABLE void step_pinned_bar();

    int count() const { return static_cast<int>(ids_.size()); }
    QString title() const;
    QString sender() const;
    QString text() const;
    int segments() const;
    int active_segment() const;

    const std::vector<std::string>& ids() const { return ids_; }
    bool is_pinned(const std::string& event_id) const;
    std::size_t index() const { return index_; }
    const std::map<std::string, PinnedPreview>& previews() const { return previews_; }
    // Preview loads still running.
    std::size_t task_count() {
        tasks_.prune();
        return tasks_.size();
    }

signals:
    void changed();

private:
    const PinnedPreview* shown_preview() const;

    Runtime runtime_;
    std::vector<std::string> ids_;
    std::size_t index_ = 0;
    std::map<std::string, PinnedPreview> previews_;
    std::set<std::string> asked_;
    ViewTaskList tasks_;
};

}  // namespace kivo::ui::room
