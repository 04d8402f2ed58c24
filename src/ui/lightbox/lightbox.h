#pragma once
// The full-window viewer of a message's image: fitted over a dark backdrop, zoomed by wheel and
// double click about the pointer, dragged when zoomed, with the sender, time and file name on top, a
// save button and a close button. The state and its arithmetic live here; Lightbox.qml draws it.
#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include "core/error.h"
#include "core/view_task.h"
#include "media/media_cache.h"

namespace kivo::ui::lightbox {

struct LightboxLayout {
    QSizeF base;   // fitted size at zoom 1
    QSizeF shown;  // base x zoom
    QPointF top_left;
};

// Pure layout of the picture in a viewport; natural size in logical pixels.
LightboxLayout lightbox_layout(QSizeF viewport, QSizeF natural, double zoom, QPointF pan);
double pan_limit(double base, double zoom, double viewport);
// "5 января, 9:05 · a.jpg" in the local time zone.
QString lightbox_caption(std::uint64_t timestamp_ms, const QString& file_name);

class Lightbox : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(LightboxController)
    QML_UNCREATABLE("created by the room view")
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString caption READ caption CONSTANT)
    Q_PROPERTY(QString imageSource READ image_source NOTIFY changed)
    Q_PROPERTY(double imageX READ image_x NOTIFY changed)
    Q_PROPERTY(double imageY READ image_y NOTIFY changed)
    Q_PROPERTY(double imageWidth READ image_width NOTIFY changed)
    Q_PROPERTY(double imageHeight READ image_height NOTIFY changed)
    Q_PROPERTY(bool zoomed READ zoomed NOTIFY changed)
    Q_PROPERTY(double zoom READ zoom NOTIFY changed)
    Q_PROPERTY(QString file_name READ file_name CONSTANT)
public:
    using SaveMedia = std::function<QCoro::Task<Result<void>>(kivo::media::MediaSource, std::string path)>;

    Lightbox(kivo::media::MediaRef media, std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
             QString file_name, QString title, std::uint64_t timestamp, double scale_factor = 1.0,
             QObject* parent = nullptr);

    QString title() const { return title_; }
    QString caption() const { return lightbox_caption(timestamp_, file_name_); }
    QString file_name() const { return file_name_; }
    QString image_source() const;
    double image_x() const { return layout().top_left.x(); }
    double image_y() const { return layout().top_left.y(); }
    double image_width() const { return layout().shown.width(); }
    double image_height() const { return layout().shown.height(); }
    bool zoomed() const { return zoom_ > 1.01; }
    double zoom() const { return zoom_; }
    QPointF pan() const { return pan_; }

    Q_INVOKABLE void set_viewport(double width, double height);
    // Input, in viewport coordinates. `steps` of the wheel: lines / 3 or pixels / 40.
    Q_INVOKABLE void wheel(double steps, double x, double y);
    Q_INVOKABLE void press_on_image(double x, double y);
    Q_INVOKABLE void move(double x, double y);
    Q_INVOKABLE void release();
    Q_INVOKABLE void double_click(double x, double y);
    Q_INVOKABLE void click();
    // True when the key closed the viewer (Escape, Space).
    Q_INVOKABLE bool key(int qt_key);
    Q_INVOKABLE void close_clicked() { emit close_requested(); }
    // After the platform's save dialog chose a path (an empty one is a cancel).
    Q_INVOKABLE void save_to(const QString& path);
    Q_INVOKABLE QString suggested_save_folder() const;
    Q_INVOKABLE QUrl save_folder_url() const { return QUrl::fromLocalFile(suggested_save_folder()); }
    Q_INVOKABLE QUrl suggested_file_url() const {
        return QUrl::fromLocalFile(suggested_save_folder() + "/" + file_name_);
    }
    Q_INVOKABLE void save_to_url(const QUrl& url) { save_to(url.isLocalFile() ? url.toLocalFile() : QString()); }

    void set_save_for_tests(SaveMedia save) { save_ = std::move(save); }

signals:
    void changed();
    void close_requested();
    void notice(const QString& text);

private:
    QSizeF natural() const;
    LightboxLayout layout() const;
    void zoom_about(double next, QPointF point);
    void clamp_pan(double zoom);

    kivo::media::MediaRef media_;
    std::optional<std::uint32_t> width_;
    std::optional<std::uint32_t> height_;
    QString file_name_;
    QString title_;
    std::uint64_t timestamp_;
    double scale_ = 1.0;
    QPointF pan_;
    QSizeF viewport_{1280, 820};
    bool dragging_ = false;
    QPointF drag_start_;
    QPointF pan_at_drag_start_;
    double zoom_ = 1.0;
    bool pressed_on_image_ = false;
    SaveMedia save_;
    kivo::ViewTask save_task_;
};

}  // namespace kivo::ui::lightbox
