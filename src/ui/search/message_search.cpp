/*
 * Runs message searches for a panel: the typed text is parsed into a query, a request goes to a
 * blocking search on the run time, and the page that comes back fills the hits model. First pages,
 * further pages and refreshes after an index change share one task and one path, from
 * build_request through start_search to apply_page. The generation number is raised before each
 * search, and a page is applied only while its number is still current. Status texts are computed
 * from the stored state on each read, so changes to it end in changed().
 */
#include "ui/search/message_search.h"

#include <algorithm>
#include <exception>

#include <QDateTime>
#include <QStringList>
#include <qcoro/qcorotimer.h>

#include "ui/components/qt_text.h"

namespace kivo::ui::search {

namespace ks = kivo::search;

namespace {

// Operand (shown in a monospace font) and description of each row of the syntax help.
constexpr std::pair<const char*, const char*> kSyntaxRows[] = {
    {"\"точная фраза\"", "слова подряд"},
    {"слов*", "начало слова"},
    {"-слово", "исключить"},
    {"from:гость", "от кого"},
    {"before:2025-03-01", "раньше даты"},
    {"after:2025-01", "позже даты"},
};

}  // namespace

MessageSearch::MessageSearch(Runtime runtime, std::shared_ptr<ks::SearchIndex> index,
                             std::shared_ptr<session::StatusWatches> status, std::optional<std::string> room_scope,
                             MessageSearchOptions options, QObject* parent)
    : QObject(parent),
      runtime_(std::move(runtime)),
      index_(std::move(index)),
      status_(std::move(status)),
      room_scope_(std::move(room_scope)),
      options_(std::move(options)),
      model_(new SearchHitsModel(this)) {
    // A search function given in the options is kept; the index search is only the default.
    if (!options_.search)
        options_.search = [](ks::SearchRequest request, std::shared_ptr<ks::SearchIndex> index) {
            return ks::search_blocking(std::move(request), std::move(index));
        };
    // Without status watches the panel still searches, but it does not refresh itself when the
    // index changes.
    if (!status_) return;
    // The revision current now counts as seen: creating a panel searches nothing.
    auto receiver = status_->index_revision.subscribe();
    (void)receiver.try_next();
    revision_task_.start([this, receiver = std::move(receiver)]() mutable -> ViewCoroutine {
        while (co_await receiver.next()) {
            co_await QCoro::sleepFor(options_.refresh_delay);
            // Every change during the wait is covered by this one pass.
            (void)receiver.try_next();
            refresh();
        }
    });
}

MessageSearch::~MessageSearch() = default;

QString MessageSearch::query_text() const { return qs(query_text_); }

// A refused operator blocks the whole query. A kind filter is enough without text only inside one
// room; across rooms the query itself must be active.
bool MessageSearch::searchable() const {
    if (!query_.refused_operators.empty()) return false;
    return query_.is_active() || (kinds_ != 0 && room_scope_.has_value());
}

void MessageSearch::set_query(const QString& text) { set_query(text.toStdString()); }

void MessageSearch::set_query(std::string text) {
    // Setting the same text again keeps the loaded pages and the selection instead of starting
    // over.
    if (text == query_text_) return;
    query_text_ = std::move(text);
    run_query();
}

// Does not search again: the new list counts from the next request built and the next page
// applied.
void MessageSearch::set_known_rooms(std::vector<std::pair<std::string, std::string>> rooms) {
    known_rooms_ = std::move(rooms);
}

void MessageSearch::run_query() {
    ++generation_;
    query_ = ks::parse_search_query(query_text_);
    if (searchable()) {
        // The old hits stay on screen until the first page of the new search lands.
        loading_ = true;
        start_search(build_request(0, kPageSize), PageUse::First);
        emit changed();
        return;
    }
    // A page still on its way carries an older generation and is dropped.
    ++generation_;
    clear_results();
}

void MessageSearch::clear_results() {
    model_->replace({});
    next_offset_.reset();
    total_ = 0;
    total_capped_ = false;
    correction_.reset();
    selected_.reset();
    model_->set_selected(selected_);
    // Cleared here because the dropped page of an abandoned search returns from apply_page before
    // it touches the flag.
    loading_ = false;
    emit changed();
}

ks::SearchRequest MessageSearch::build_request(std::uint64_t offset, std::uint64_t limit) const {
    ks::SearchRequest request;
    request.query = query_;
    // A panel bound to a room ignores room filters in the text. Otherwise the filters are matched
    // against the known room names, and without filters room_ids keeps its default.
    if (room_scope_) {
        request.room_ids = std::vector<std::string>{*room_scope_};
    } else if (!query_.room_filters.empty()) {
        std::vector<std::string> ids;
        for (const auto& [id, name] : known_rooms_)
            if (ks::room_name_matches(query_.room_filters, name)) ids.push_back(id);
        request.room_ids = std::move(ids);
    }
    request.limit = limit;
    request.offset = offset;
    request.kinds = kinds_;
    request.by_relevance = by_relevance_;
    return request;
}

void MessageSearch::start_search(ks::SearchRequest request, PageUse use) {
    // Taken at the start and carried through the wait and the job, so apply_page can tell whether
    // another search or a clear came in between.
    const std::uint64_t generation = generation_;
    search_task_.start([this, request = std::move(request), generation, use]() mutable -> ViewCoroutine {
        // Fast typing replaces this task during the wait: one search, for the text typed last.
        if (use == PageUse::First) co_await QCoro::sleepFor(options_.debounce);
        ks::SearchPage page;
        try {
            // The job holds its own copy of the function, the request and the index pointer, so
            // the worker does not read the panel's members and the index lives until the job ends.
            auto job = [search = options_.search, request = std::move(request), index = index_]() mutable {
                if (!index) return ks::SearchPage{};
                return search(std::move(request), std::move(index));
            };
            page = co_await runtime_.spawn_blocking(std::move(job));
        } catch (const std::exception&) {
            // A failed job is the empty page.
            page = {};
        }
        // Failed jobs come through here too, so a failed first page or further page still ends the
        // loading state.
        apply_page(std::move(page), generation, use);
    });
}

// A search across rooms keeps only hits from rooms in the known list; an empty list drops them
// all. A panel bound to one room skips the check.
std::vector<ks::SearchHit> MessageSearch::keep_known_rooms(std::vector<ks::SearchHit> hits) const {
    if (room_scope_) return hits;
    std::erase_if(hits, [&](const ks::SearchHit& hit) {
        return std::none_of(known_rooms_.begin(), known_rooms_.end(),
                            [&](const auto& room) { return room.first == hit.stored_message.room_id; });
    });
    return hits;
}

void MessageSearch::apply_page(ks::SearchPage page, std::uint64_t generation, PageUse use) {
    // A stale page leaves everything as it is, loading_ included, since the flag may already
    // belong to a newer search.
    if (generation != generation_) return;
    auto hits = keep_known_rooms(std::move(page.hits));
    // The offset comes from the page and not from the hits kept: if three hits were filtered out,
    // the next page still starts where the search left off.
    next_offset_ = page.next_offset;
    // A further page only adds hits; the total, the correction and the selection stay as they
    // were.
    if (use == PageUse::More) {
        model_->append(std::move(hits));
        loading_ = false;
        emit changed();
        return;
    }
    // The total is never below the hits listed: a reported 0 with 5 hits kept gives 5.
    total_ = std::max<std::uint64_t>(page.total, hits.size());
    total_capped_ = page.total_capped;
    correction_ = std::move(page.correction);
    model_->replace(std::move(hits));
    // A new query drops the selection. A refresh keeps it, and has no flag to clear because it
    // never sets loading_.
    if (use == PageUse::First) {
        selected_.reset();
        loading_ = false;
    }
    model_->set_selected(selected_);
    emit changed();
}

void MessageSearch::load_more() {
    // The loading test keeps repeated calls from asking for the same offset twice.
    if (!next_offset_ || loading_) return;
    // Raising the number also discards a refresh still under way, whose replaced list would not
    // fit the page being added.
    ++generation_;
    loading_ = true;
    start_search(build_request(*next_offset_, kPageSize), PageUse::More);
    emit changed();
}

void MessageSearch::refresh() {
    if (!searchable() || loading_) return;
    ++generation_;
    // Asks for as many hits as are listed now, and at least one page, so pages already loaded are
    // not lost when the list is replaced.
    const auto limit = std::max<std::uint64_t>(model_->hits().size(), kPageSize);
    start_search(build_request(0, limit), PageUse::Refresh);
}

// A mask of 0 counts as no kind chosen, so with no active query it clears the results.
void MessageSearch::set_kinds(int mask) {
    kinds_ = static_cast<std::uint32_t>(mask);
    run_query();
}

void MessageSearch::toggle_sort() {
    by_relevance_ = !by_relevance_;
    // The search starts over from the first page, because an offset in one order means nothing in
    // the other.
    run_query();
}

std::optional<ks::SearchHit> MessageSearch::step(std::int64_t step) {
    const auto& hits = model_->hits();
    if (hits.empty()) return std::nullopt;
    const auto n = static_cast<std::int64_t>(hits.size());
    std::int64_t at = -1;
    if (selected_)
        for (std::int64_t i = 0; i < n; ++i)
            if (hits[static_cast<std::size_t>(i)].stored_message.event_id == *selected_) {
                at = i;
                break;
            }
    // With three hits and the second selected, a step of 1 goes to the third, and one more returns
    // nothing and keeps the selection. With no selection, or one not in the list, a positive step
    // starts at the first hit and any other at the last.
    const std::int64_t next = at < 0 ? (step > 0 ? 0 : n - 1) : at + step;
    if (next < 0 || next >= n) return std::nullopt;
    auto hit = hits[static_cast<std::size_t>(next)];
    selected_ = hit.stored_message.event_id;
    model_->set_selected(selected_);
    emit changed();
    return hit;
}

QString MessageSearch::step_selection(int step_by) {
    const auto hit = step(step_by);
    return hit ? qs(hit->stored_message.event_id) : QString();
}

// The id is not checked against the hits; if it is not among them, the next step starts from an
// end of the list.
void MessageSearch::select(const QString& event_id) {
    selected_ = event_id.toStdString();
    model_->set_selected(selected_);
    emit changed();
}

QString MessageSearch::count_text() const {
    if (total_ == 0) return {};
    // A capped total is a lower bound and gets a plus sign: 1000 becomes "1000+".
    return QString::number(total_) + (total_capped_ ? QStringLiteral("+") : QString());
}

QString MessageSearch::correction_text() const { return correction_ ? qs(*correction_) : QString(); }

QString MessageSearch::selected_text() const { return selected_ ? qs(*selected_) : QString(); }

QString MessageSearch::refusal() const {
    if (query_.refused_operators.empty()) return {};
    // Only the first refused operator is named. From "-from:гость" mid drops the minus, section
    // keeps "from", and the colon is put back, giving "from:".
    return QStringLiteral("Исключить отправителя или чат нельзя: уберите «-» перед «%1»")
        .arg(qs(query_.refused_operators.front()).mid(1).section(':', 0, 0) + QStringLiteral(":"));
}

QString MessageSearch::empty_text() const {
    // Empty here because refusal() has the text for this case.
    if (!query_.refused_operators.empty()) return {};
    return searchable() ? QStringLiteral("Сообщений не найдено") : QStringLiteral("Введите хотя бы две буквы");
}

QString MessageSearch::status_line() const {
    QStringList parts;
    if (searchable()) {
        // A known total wins over the loading text, so the old count stays while a new search
        // runs.
        if (total_ > 0) parts << QStringLiteral("Найдено: ") + count_text();
        else if (loading_) parts << QStringLiteral("Ищем…");
        else parts << QStringLiteral("Ничего не найдено");
    }
    if (room_scope_ && status_) {
        std::optional<ks::CrawlState> crawl;
        {
            // The state is copied under the lock, and the text is built after the lock is
            // released.
            std::lock_guard lock(status_->crawl_states_mutex);
            if (auto it = status_->crawl_states.find(*room_scope_); it != status_->crawl_states.end())
                crawl = it->second;
        }
        // A room with no crawl state yet counts as unfinished; the date appears only once an
        // oldest time is known.
        if (!crawl || !crawl->complete) {
            if (crawl && crawl->oldest_ts)
                parts << QStringLiteral("история проиндексирована до ") +
                             QDateTime::fromMSecsSinceEpoch(*crawl->oldest_ts).toString(QStringLiteral("dd.MM.yyyy"));
            else parts << QStringLiteral("индексируем историю");
        }
        // Shown for a finished crawl as well, since messages may remain undecrypted after it.
        if (crawl && crawl->undecrypted > 0)
            parts << QStringLiteral("не расшифровано: ") + QString::number(crawl->undecrypted);
    }
    return parts.join(QStringLiteral(" · "));
}

QVariantList MessageSearch::kind_tabs() const {
    QVariantList out;
    // The mask goes out as an int, the form set_kinds takes.
    for (const auto& tab : kKindTabs)
        out.push_back(QVariantMap{{"label", QString::fromUtf8(tab.label)}, {"mask", static_cast<int>(tab.mask)}});
    return out;
}

QVariantList MessageSearch::syntax_help() const {
    QVariantList out;
    for (const auto& [operand, description] : kSyntaxRows)
        out.push_back(
            QVariantMap{{"operand", QString::fromUtf8(operand)}, {"description", QString::fromUtf8(description)}});
    return out;
}

}  // namespace kivo::ui::search
