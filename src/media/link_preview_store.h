#pragma once
// The process-wide memory of link cards: for each address asked about, whether its preview is being
// fetched, failed, or is ready. At most one fetch per address; results come back on the UI thread and
// observers are told through `changed`.
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <QObject>

#include "core/runtime.h"
#include "media/link_preview.h"

namespace kivo::media::link_card {

struct Loading {};
struct Failed {};
using LinkPreviewState = std::variant<Loading, Failed, LinkPreview>;

class LinkPreviewStore : public QObject {
    Q_OBJECT
public:
    using Fetch = std::function<std::optional<LinkPreview>(const std::string& url)>;

    static constexpr std::size_t kMaxEntries = 600;

    // Creates the store on first call; later calls change nothing. Lives until the process ends.
    static void ensure(Runtime handle);
    static LinkPreviewStore* instance();

    static std::optional<LinkPreview> get(const std::string& url);
    // Schedules a fetch for an address not yet in the store, after the current update, never while drawing.
    static void request(const std::string& url);

    void preview(const std::string& url);
    const std::optional<std::string>& last_ready() const { return last_ready_; }
    std::size_t size() const { return entries_.size(); }
    const LinkPreviewState* state(const std::string& url) const;

    // Tests replace the network fetch; it runs on the blocking pool.
    void set_fetch_for_tests(Fetch fetch) { fetch_ = std::move(fetch); }
    static void reset_for_tests();

signals:
    void changed();

private:
    explicit LinkPreviewStore(Runtime handle);
    void record(const std::string& url, std::optional<LinkPreview> preview);

    Runtime runtime_;
    std::optional<std::string> last_ready_;
    std::unordered_map<std::string, LinkPreviewState> entries_;
    Fetch fetch_;
};

}  // namespace kivo::media::link_card
