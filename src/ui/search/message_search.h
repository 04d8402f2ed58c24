#pragma once
// The state behind a message search box: the typed text and its parsed query, the kind filter and
// the order, the hits received so far in pages of 40, and the selection. Searches run on the
// blocking pool; a page that arrives after the user moved on (an older generation) is dropped.
// The global panel has no room scope; an in-room panel searches only its room.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "core/runtime.h"
#include "core/view_task.h"
#include "search/search.h"
#include "session/services.h"
#include "ui/search/search_hits_model.h"

namespace kivo::ui::search {

inline constexpr std::uint64_t kPageSize = 40;

// One search on the blocking pool; the program runs `search_blocking`.
using SearchFn =
    std::function<kivo::search::SearchPage(kivo::search::SearchRequest, std::shared_ptr<kivo::search::SearchIndex>)>;

struct MessageSearchOptions {
    std::chrono::milliseconds debounce{160};
    std::chrono::milliseconds refresh_delay{2000};
    SearchFn search;  // none: search_blocking
};

// The kind tabs: label and mask, in order.
struct KindTab {
    const char* label;
    std::uint32_t mask;
};
inline constexpr KindTab kKindTabs[] = {{"Всё", 0}, {"Файлы", 0x18}, {"Медиа", 6}, {"Ссылки", 0x20}};

class MessageSearch : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("created by its host view")

    Q_PROPERTY(kivo::ui::search::SearchHitsModel* hits READ hits_model CONSTANT)
    Q_PROPERTY(QString queryText READ query_text NOTIFY changed)
    Q_PROPERTY(bool searchable READ searchable NOTIFY changed)
    Q_PROPERTY(int kinds READ kinds NOTIFY changed)
    Q_PROPERTY(bool byRelevance READ by_relevance NOTIFY changed)
    Q_PROPERTY(int hitCount READ hit_count NOTIFY changed)
    Q_PROPERTY(QString countText READ count_text NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool hasMore READ has_more NOTIFY changed)
    Q_PROPERTY(QString correction READ correction_text NOTIFY changed)
    Q_PROPERTY(QString selected READ selected_text NOTIFY changed)
    Q_PROPERTY(QString refusal READ refusal NOTIFY changed)
    Q_PROPERTY(QString statusLine READ status_line NOTIFY changed)
    Q_PROPERTY(QString emptyText READ empty_text NOTIFY changed)
    Q_PROPERTY(QVariantList kindTabs READ kind_tabs CONSTANT)
    Q_PROPERTY(QVariantList syntaxHelp READ syntax_help CONSTANT)

public:
    MessageSearch(Runtime runtime, std::shared_ptr<kivo::search::SearchIndex> index,
                  std::shared_ptr<session::StatusWatches> status, std::optional<std::string> room_scope,
                  MessageSearchOptions options = {}, QObject* parent = nullptr);
    ~MessageSearch() override;

    Q_INVOKABLE void set_query(const QString& text);
    Q_INVOKABLE void load_more();
    Q_INVOKABLE void set_kinds(int mask);
    Q_INVOKABLE void toggle_sort();
    // The event id of the hit moved to; empty when the step leads past an end or there are no hits.
    Q_INVOKABLE QString step_selection(int step);
    // A click on a hit: it becomes the selection.
    Q_INVOKABLE void select(const QString& event_id);

    // The main view's rooms (id, display name): hits of other rooms are not shown, "in:" matches
    // these names. Starts no search.
    void set_known_rooms(std::vector<std::pair<std::string, std::string>> rooms);
    void set_query(std::string text);
    std::optional<kivo::search::SearchHit> step(std::int64_t step);

    SearchHitsModel* hits_model() const { return model_; }
    QString query_text() const;
    bool searchable() const;
    int kinds() const { return static_cast<int>(kinds_); }
    bool by_relevance() const { return by_relevance_; }
    int hit_count() const { return static_cast<int>(model_->hits().size()); }
    QString count_text() const;
    bool loading() const { return loading_; }
    bool has_more() const { return next_offset_.has_value(); }
    QString correction_text() const;
    QString selected_text() const;
    QString refusal() const;
    // The in-room status: the result count (or "searching", "nothing found") and how far the
    // room's history is indexed, joined with " · ".
    QString status_line() const;
    // The global panel's line under "Сообщения" when no hit is shown.
    QString empty_text() const;
    QVariantList kind_tabs() const;
    QVariantList syntax_help() const;

    const kivo::search::SearchQuery& query() const { return query_; }
    const std::optional<std::string>& room_scope() const { return room_scope_; }
    const std::vector<kivo::search::SearchHit>& hits() const { return model_->hits(); }
    std::uint64_t total() const { return total_; }
    bool total_capped() const { return total_capped_; }
    const std::optional<std::uint64_t>& next_offset() const { return next_offset_; }
    const std::optional<std::string>& correction() const { return correction_; }
    const std::optional<std::string>& selected() const { return selected_; }
    std::uint64_t generation() const { return generation_; }
    kivo::search::SearchRequest build_request(std::uint64_t offset, std::uint64_t limit) const;

signals:
    void changed();

private:
    enum class PageUse { First, More, Refresh };
    void run_query();
    void refresh();
    void start_search(kivo::search::SearchRequest request, PageUse use);
    void apply_page(kivo::search::SearchPage page, std::uint64_t generation, PageUse use);
    std::vector<kivo::search::SearchHit> keep_known_rooms(std::vector<kivo::search::SearchHit> hits) const;
    void clear_results();

    Runtime runtime_;
    std::shared_ptr<kivo::search::SearchIndex> index_;
    std::shared_ptr<session::StatusWatches> status_;
    std::optional<std::string> room_scope_;
    MessageSearchOptions options_;
    SearchHitsModel* model_;

    std::string query_text_;
    kivo::search::SearchQuery query_;
    std::uint32_t kinds_ = 0;
    bool by_relevance_ = false;
    std::vector<std::pair<std::string, std::string>> known_rooms_;
    std::uint64_t total_ = 0;
    bool total_capped_ = false;
    std::optional<std::uint64_t> next_offset_;
    std::optional<std::string> correction_;
    std::optional<std::string> selected_;
    std::uint64_t generation_ = 0;
    bool loading_ = false;
    ViewTask search_task_;
    ViewTask revision_task_;
};

}  // namespace kivo::ui::search
