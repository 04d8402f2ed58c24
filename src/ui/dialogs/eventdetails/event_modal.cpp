/*
 * Presents one EventDetails value, either a list of readers or an event's source, to QML. The
 * constructor builds the reader rows once and the source getters read the const details_, so those
 * properties can stay CONSTANT. Accessors probe the variant with get_if and return an empty value,
 * or do nothing, when the other alternative is held. Opening a profile and closing leave as
 * signals; copied_ is the only state that changes after construction.
 */
#include "ui/dialogs/eventdetails/event_modal.h"

#include <utility>

#include <QClipboard>
#include <QGuiApplication>
#include <QVariantMap>

#include "media/media_ref.h"
#include "ui/components/media_image_provider.h"
#include "ui/components/qt_text.h"

namespace kivo::ui::dialogs {

std::string decryption_note(const room::EventSourceDetails& source) {
    if (!source.decrypted) return {};
    // The algorithm the event itself named, never an assumed one.
    if (source.algorithm.empty()) return "Расшифровано";
    return "Расшифровано · " + source.algorithm;
}

EventModal::EventModal(room::EventDetails details, labels::Now now, QObject* parent)
    : QObject(parent), details_(std::move(details)) {
    // Reads details_, since the parameter has been moved from. Rows keep the vector's order:
    // open_reader takes a row's index and looks up the same person there.
    if (const auto* rows = std::get_if<std::vector<room::ReaderRow>>(&details_)) {
        for (const auto& r : *rows) {
            QString avatar;
            if (r.avatar_url && !r.avatar_url->empty()) {
                media::MediaRef ref;
                ref.source.uri = *r.avatar_url;
                avatar = media_image_url(ref, MediaImageBucket::Avatar);
            }
            const QString time = r.read_at ? qs(labels::receipt_time_label(static_cast<std::int64_t>(*r.read_at), now))
                                           : QString();
            readers_.push_back(QVariantMap{
                {"userId", qs(r.user_id)}, {"name", qs(r.display_name)}, {"avatar", avatar}, {"time", time}});
        }
    }
}

EventModal::Mode EventModal::mode() const {
    return std::holds_alternative<room::EventSourceDetails>(details_) ? Mode::Source : Mode::Readers;
}

QString EventModal::event_id() const {
    const auto* source = std::get_if<room::EventSourceDetails>(&details_);
    return source ? qs(source->event_id) : QString();
}

QString EventModal::json() const {
    const auto* source = std::get_if<room::EventSourceDetails>(&details_);
    return source ? qs(source->json) : QString();
}

QString EventModal::decryption_note_text() const {
    const auto* source = std::get_if<room::EventSourceDetails>(&details_);
    return source ? qs(decryption_note(*source)) : QString();
}

void EventModal::copy_source() {
    const auto* source = std::get_if<room::EventSourceDetails>(&details_);
    if (!source) return;
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(qs(source->json));
    // A repeated call fills the clipboard again, but copied_ is never reset, so copiedChanged
    // fires at most once.
    if (!copied_) {
        copied_ = true;
        emit copiedChanged();
    }
}

void EventModal::open_reader(int index) {
    const auto* rows = std::get_if<std::vector<room::ReaderRow>>(&details_);
    if (!rows || index < 0 || static_cast<std::size_t>(index) >= rows->size()) return;
    const auto& r = (*rows)[static_cast<std::size_t>(index)];
    // Passes on the stored avatar URL, not the image provider URL that readers_ carries.
    emit showProfile(qs(r.user_id), qs(r.display_name), r.avatar_url ? qs(*r.avatar_url) : QString());
}

void EventModal::close() { emit closed(); }

}  // namespace kivo::ui::dialogs
