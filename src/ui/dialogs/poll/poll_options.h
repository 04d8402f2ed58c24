#pragma once
// The answer rows of the poll composer: 2 to 20 rows, each with an id that is never reused and
// the placeholder number it got when it was added. UI thread.
#include <cstdint>
#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace kivo::ui::dialogs {

inline constexpr int kMinPollOptions = 2;
inline constexpr int kMaxPollOptions = 20;
inline constexpr int kMaxPollText = 340;  // characters (code points), as typed

// Code points of the text as typed.
int character_count(const QString& text);
// Whether the text holds something besides Unicode white space.
bool filled(const QString& text);

class PollOptions : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the poll composer")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { IdRole = Qt::UserRole + 1, PlaceholderRole, TextRole, TooLongRole };

    struct Option {
        std::uint32_t id = 0;
        int number = 0;  // of the placeholder
        QString text;
    };

    explicit PollOptions(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(rows_.size()); }
    const std::vector<Option>& rows() const { return rows_; }
    // The new row's id, or 0 at the limit.
    std::uint32_t add();
    bool remove(std::uint32_t id);
    void set_text(std::uint32_t id, const QString& text);
    // The row's position, or -1.
    int position(std::uint32_t id) const;

signals:
    void countChanged();

private:
    std::vector<Option> rows_;
    std::uint32_t next_id_ = 0;
};

}  // namespace kivo::ui::dialogs
