/*
 * Computes where an enlarged picture sits in its window and turns wheel, drag, click and key input
 * into zoom and pan. The pan is an offset from the centred position, and the input handlers pass
 * through clamp_pan whenever a moved picture could leave its limits. Pictures come from the
 * current media cache, whose change signal is forwarded so that the view reads source and layout
 * again. Saving fetches the media and writes it to a file off the UI thread.
 */
#include "ui/lightbox/lightbox.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <QDateTime>
#include <QDir>
#include <QTimeZone>

#include "core/files.h"
#include "core/result_task.h"
#include "platform/platform.h"
#include "ui/components/media_image_provider.h"

namespace kivo::ui::lightbox {
namespace {

using kivo::media::MediaCache;

constexpr double kFullSize = 4096;
constexpr double kFallbackSize = 380;
constexpr double kMarginWidth = 80;
constexpr double kMarginHeight = 120;
constexpr double kMinFittedSide = 480;
constexpr double kMaxZoom = 8;
constexpr double kWheelFactor = 1.15;
constexpr double kDoubleClickZoom = 2.5;
constexpr double kPanSlack = 40;

std::optional<kivo::media::SharedImage> cached(const kivo::media::MediaRef& media, double size) {
    const auto cache = MediaCache::current();
    if (!cache) return std::nullopt;
    return cache->lookup(media, size, 1.0);
}

}  // namespace

// Half of what overflows the window, plus the slack: base 1000 at zoom 2 in a 1200 window gives
// 400 + 40 = 440. At zoom 1 it gives -100 + 40, raised to 0, so the picture stays centred. The
// result must not be negative, because clamp_pan uses it as both ends of a range.
double pan_limit(double base, double zoom, double viewport) {
    return std::max((base * zoom - viewport) * 0.5 + kPanSlack, 0.0);
}

// Fits the picture into the window less its margins, enlarging it only when its longer side is
// under 480. For 1200 × 800 in a 1000 × 720 window, 920 × 600 is available; the factors are 1,
// 0.767 and 0.75, so the base is 900 × 600 with its corner at (50, 60). A 240 × 120 picture is
// doubled if there is room. A window smaller than the margins or an empty picture gives a zero
// base, which avoids a division by zero or a negative size.
LightboxLayout lightbox_layout(QSizeF viewport, QSizeF natural, double zoom, QPointF pan) {
    const QSizeF available(viewport.width() - kMarginWidth, viewport.height() - kMarginHeight);
    QSizeF base(0, 0);
    if (available.width() >= 0 && available.height() >= 0 && natural.width() > 0 && natural.height() > 0) {
        const double fit = std::min({std::max(kMinFittedSide / std::max(natural.width(), natural.height()), 1.0),
                                     available.width() / natural.width(), available.height() / natural.height()});
        base = natural * fit;
    }
    const QSizeF shown = base * zoom;
    const QPointF top_left((viewport.width() - shown.width()) * 0.5 + pan.x(),
                           (viewport.height() - shown.height()) * 0.5 + pan.y());
    return {base, shown, top_left};
}

QString lightbox_caption(std::uint64_t timestamp_ms, const QString& file_name) {
    static const char* months[] = {"января", "февраля", "марта",    "апреля",  "мая",    "июня",
                                   "июля",   "августа", "сентября", "октября", "ноября", "декабря"};
    // A value above the signed maximum would turn negative in the cast, so it is capped first.
    const qint64 ms = timestamp_ms > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())
                          ? std::numeric_limits<qint64>::max()
                          : static_cast<qint64>(timestamp_ms);
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::systemTimeZone());
    const QDate d = t.date();
    const QTime time = t.time();
    return QStringLiteral("%1 %2, %3:%4 \u00B7 %5")
        .arg(d.day())
        .arg(QString::fromUtf8(months[std::clamp(d.month(), 1, 12) - 1]))
        .arg(time.hour())
        .arg(time.minute(), 2, 10, QLatin1Char('0'))
        .arg(file_name);
}

Lightbox::Lightbox(kivo::media::MediaRef media, std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                   QString file_name, QString title, std::uint64_t timestamp, double scale_factor, QObject* parent)
    : QObject(parent),
      media_(std::move(media)),
      // A zero side cannot be fitted: it counts as absent.
      width_(width && *width > 0 ? width : std::nullopt),
      height_(height && *height > 0 ? height : std::nullopt),
      file_name_(std::move(file_name)),
      title_(std::move(title)),
      timestamp_(timestamp),
      scale_(scale_factor > 0 ? scale_factor : 1.0) {
    if (const auto cache = MediaCache::current()) {
        connect(cache.get(), &MediaCache::changed, this, &Lightbox::changed);
    }
    // The parameters are taken by value because the coroutine frame must own them across its
    // waits. The cache is looked up when the save runs, as the session may have ended since the
    // lightbox opened. A failed fetch returns its error before anything is written.
    save_ = [](kivo::media::MediaSource source, std::string path) -> QCoro::Task<Result<void>> {
        const auto cache = MediaCache::current();
        if (!cache) co_return std::unexpected(Error("нет сеанса"));
        auto loader = cache->loader();
        Runtime runtime = cache->runtime();
        kivo::media::MediaRequest request{std::move(source), std::nullopt, true};
        auto load = [loader, request]() { return loader(request); };
        auto fetched = runtime.spawn(std::move(load));
        Result<std::string> bytes = co_await std::move(fetched);
        if (!bytes) co_return std::unexpected(bytes.error());
        auto write = [data = std::move(*bytes), path]() { return kivo::write_file_atomic(path, data); };
        auto written = runtime.spawn_blocking(std::move(write));
        co_return co_await std::move(written);
    };
}

// The declared size comes first, so the layout does not shift when the picture arrives; then the
// full picture, the preview and a fixed guess. The division turns pixels into logical units: 3000
// × 2000 at scale 2 is shown as 1500 × 1000.
QSizeF Lightbox::natural() const {
    QSizeF n(1200, 800);
    if (width_ && height_) {
        n = QSizeF(*width_, *height_);
    } else if (auto picture = cached(media_, kFullSize); picture && *picture) {
        n = (*picture)->size().toSizeF();
    } else if (auto small = cached(media_, kFallbackSize); small && *small) {
        n = (*small)->size().toSizeF();
    }
    return n / scale_;
}

LightboxLayout Lightbox::layout() const { return lightbox_layout(viewport_, natural(), zoom_, pan_); }

QString Lightbox::image_source() const {
    // The preview stands in until the full picture is cached; with neither, the source is empty.
    if (cached(media_, kFullSize)) return media_image_url(media_, MediaImageBucket::Full);
    if (cached(media_, kFallbackSize)) return media_image_url(media_, MediaImageBucket::Picture);
    return {};
}

void Lightbox::set_viewport(double width, double height) {
    viewport_ = QSizeF(width, height);
    // A smaller base or a larger window can lower the pan limits, so the old offset is checked
    // again.
    clamp_pan(zoom_);
    emit changed();
}

// The zoom is a parameter because zoom_about clamps for the new value before storing it. Reading
// the layout at the old zoom is fine here, since its base does not depend on zoom.
void Lightbox::clamp_pan(double zoom) {
    const LightboxLayout l = layout();
    const double lx = pan_limit(l.base.width(), zoom, viewport_.width());
    const double ly = pan_limit(l.base.height(), zoom, viewport_.height());
    pan_ = QPointF(std::clamp(pan_.x(), -lx, lx), std::clamp(pan_.y(), -ly, ly));
}

void Lightbox::zoom_about(double next, QPointF point) {
    if (std::abs(next - zoom_) < std::numeric_limits<float>::epsilon()) return;
    const QPointF c = point - QPointF(viewport_.width() * 0.5, viewport_.height() * 0.5);
    // Keeps the picture point under the cursor in place, with c measured from the window's centre.
    // From zoom 1 to 2 with c = 100 and no pan, the new pan is 100 - 2 × 100 = -100: the point
    // moves out to 200 and back to 100. The old zoom_ is needed here, so it is replaced only
    // afterwards; clamping may still shift the point.
    pan_ = c - (next / zoom_) * (c - pan_);
    clamp_pan(next);
    zoom_ = next;
    if (zoom_ <= 1) pan_ = QPointF(0, 0);
    emit changed();
}

void Lightbox::wheel(double steps, double x, double y) {
    // The self-comparison is false only for NaN, which would otherwise pass through the clamp into
    // zoom_.
    if (steps == 0 || !(steps == steps)) return;
    const double next = std::clamp(std::pow(kWheelFactor, steps) * zoom_, 1.0, kMaxZoom);
    zoom_about(next, QPointF(x, y));
}

void Lightbox::press_on_image(double x, double y) {
    // Set even when no drag starts, so that click can tell the picture from the backdrop.
    pressed_on_image_ = true;
    if (zoom_ > 1) {
        dragging_ = true;
        drag_start_ = QPointF(x, y);
        pan_at_drag_start_ = pan_;
    }
}

void Lightbox::move(double x, double y) {
    if (!dragging_) return;
    // The offset is taken from the start of the drag, not from the last move, so a drag past the
    // limit picks the picture up at the same spot when the pointer returns.
    pan_ = QPointF(x, y) - drag_start_ + pan_at_drag_start_;
    clamp_pan(zoom_);
    emit changed();
}

void Lightbox::release() { dragging_ = false; }

void Lightbox::double_click(double x, double y) {
    // The tolerance treats a zoom barely above 1 as unzoomed: 1.005 goes to 2.5, while 3 goes back
    // to 1.
    if (zoom_ > 1.01) {
        zoom_ = 1;
        pan_ = QPointF(0, 0);
        emit changed();
    } else if (zoom_ != kDoubleClickZoom) {
        zoom_about(kDoubleClickZoom, QPointF(x, y));
    }
}

void Lightbox::click() {
    dragging_ = false;
    if (pressed_on_image_) {
        // The flag is used up by one click, so the next click on the backdrop closes the lightbox.
        pressed_on_image_ = false;
        return;
    }
    emit close_requested();
}

bool Lightbox::key(int qt_key) {
    if (qt_key == Qt::Key_Escape || qt_key == Qt::Key_Space) {
        emit close_requested();
        return true;
    }
    return false;
}

QString Lightbox::suggested_save_folder() const {
    if (const auto dir = kivo::platform::save_dialog_dir(); !dir.empty()) return QString::fromStdString(dir.string());
    return QDir::tempPath();
}

void Lightbox::save_to(const QString& path) {
    if (path.isEmpty() || !MediaCache::current()) return;
    SaveMedia save = save_;
    auto source = media_.source;
    const std::string target = path.toStdString();
    save_task_.start([this, save, source, target]() -> kivo::ViewCoroutine {
        // This value stands if save throws, so an exception also ends in a notice. A successful
        // save shows none.
        Result<void> outcome = std::unexpected(Error("сохранение прервано"));
        try {
            auto task = save(source, target);
            outcome = co_await std::move(task);
        } catch (const std::exception&) {
            // Not catch (...): a dropped view task unwinds with an exception of its own.
        }
        if (!outcome)
            emit notice(QStringLiteral("Не удалось сохранить: ") + QString::fromStdString(outcome.error().display()));
    });
}

}  // namespace kivo::ui::lightbox
