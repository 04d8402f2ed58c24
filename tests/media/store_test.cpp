/*
 * Drives the process-wide link preview store with a replaced fetch function, so outcomes depend
 * only on the address asked for. Asking for a preview starts a fetch on another thread, and its
 * result reaches the store through the Qt event loop. The tests therefore wait until a state
 * appears before they check it. The store is reset around each test, since entries left behind
 * would suppress later fetches.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "core/runtime.h"
#include "media/link_preview_store.h"
#include "support/qt_wait.h"

using kivo::media::LinkPreview;
using kivo::media::link_card::Failed;
using kivo::media::link_card::LinkPreviewStore;
using kivo::media::link_card::Loading;

namespace {

class Store : public ::testing::Test {
protected:
    // The order matters: drop the old store, create one on this fixture's runtime, then replace
    // its fetch before any address is requested.
    void SetUp() override {
        LinkPreviewStore::reset_for_tests();
        LinkPreviewStore::ensure(owner_.handle());
        store_ = LinkPreviewStore::instance();
        store_->set_fetch_for_tests([this](const std::string& url) -> std::optional<LinkPreview> {
            // Counted before the outcome is chosen, so failing and throwing fetches count as well.
            ++fetches_;
            if (url.find("bad") != std::string::npos) return std::nullopt;
            if (url.find("throws") != std::string::npos) throw std::runtime_error("boom");
            return LinkPreview{url, "site", "title " + url, std::nullopt, nullptr};
        });
    }
    // Runs before the members are destroyed, while the counter used by the fetch function still
    // exists.
    void TearDown() override { LinkPreviewStore::reset_for_tests(); }

    kivo::RuntimeOwner owner_;
    LinkPreviewStore* store_ = nullptr;
    // Atomic because fetches increment it off the test's thread.
    std::atomic<int> fetches_{0};
};

}  // namespace

TEST_F(Store, OneFetchPerAddressAndResultsComeBackToObservers) {
    int notified = 0;
    QObject::connect(store_, &LinkPreviewStore::changed, [&] { ++notified; });
    LinkPreviewStore::request("https://a.org/");
    LinkPreviewStore::request("https://a.org/");  // before the deferred start: still one fetch
    EXPECT_EQ(store_->size(), 0u);                // nothing starts while drawing
    ASSERT_TRUE(kivo::test::wait_until([&] { return LinkPreviewStore::get("https://a.org/").has_value(); }));
    LinkPreviewStore::request("https://a.org/");
    store_->preview("https://a.org/");
    // Gives a wrongly queued second start the chance to run before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(fetches_.load(), 1);
    EXPECT_EQ(store_->last_ready(), "https://a.org/");
    // A lower bound, so extra notifications do not fail the test.
    EXPECT_GE(notified, 2);  // loading, then ready
}

TEST_F(Store, FailuresAndThrowingFetchesAreFinal) {
    store_->preview("https://bad.org/");
    store_->preview("https://throws.org/");
    ASSERT_TRUE(kivo::test::wait_until([&] {
        const auto* a = store_->state("https://bad.org/");
        const auto* b = store_->state("https://throws.org/");
        // state() returns null for an address without an entry, so both pointers are tested before
        // they are read.
        return a && b && std::holds_alternative<Failed>(*a) && std::holds_alternative<Failed>(*b);
    }));
    EXPECT_EQ(store_->last_ready(), std::nullopt);
    store_->preview("https://bad.org/");
    QCoreApplication::processEvents();
    // One fetch for each of the two addresses: a failed entry is kept and asking again does not
    // retry it.
    EXPECT_EQ(fetches_.load(), 2);
}

// Past 600 entries the finished ones go; a fetch still running keeps its entry, so its address is
// not fetched a second time meanwhile, and its result is still written back.
TEST_F(Store, MoreThanSixHundredEntriesDropTheFinishedOnesButNotRunningFetches) {
    std::atomic<bool> release{false};
    std::atomic<int> held_fetches{0};
    // Replaces the fixture's fetch. The one for x0 blocks until released, and the others fail at
    // once.
    store_->set_fetch_for_tests([&](const std::string& url) -> std::optional<LinkPreview> {
        if (url == "https://x0.org/") {
            ++held_fetches;
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::nullopt;
    });
    for (int i = 0; i <= 600; ++i) store_->preview("https://x" + std::to_string(i) + ".org/");
    // The loop runs from 0 to 600, which makes 601 entries. preview() adds its entry at once,
    // unlike request() in the first test.
    EXPECT_EQ(store_->size(), 601u);
    const auto failed = [&](const std::string& url) {
        const auto* s = store_->state(url);
        return s && std::holds_alternative<Failed>(*s);
    };
    ASSERT_TRUE(kivo::test::wait_until([&] {
        // Starts at 1 because x0 is still held and cannot finish yet.
        for (int i = 1; i <= 600; ++i)
            if (!failed("https://x" + std::to_string(i) + ".org/")) return false;
        return true;
    }));
    store_->preview("https://new.org/");
    // The new address finds 601 entries, over the limit. The 600 finished ones go, and x0 and the
    // new one remain.
    EXPECT_EQ(store_->size(), 2u);
    ASSERT_NE(store_->state("https://new.org/"), nullptr);
    const auto* held = store_->state("https://x0.org/");
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(std::holds_alternative<Loading>(*held));
    EXPECT_EQ(store_->state("https://x1.org/"), nullptr);

    store_->preview("https://x0.org/");  // asked again while its fetch runs: no second fetch
    // Ends the wait inside the held fetch, whose empty result then turns the kept entry from
    // Loading to Failed.
    release = true;
    ASSERT_TRUE(kivo::test::wait_until([&] { return failed("https://x0.org/"); }));
    EXPECT_EQ(held_fetches.load(), 1);
}

int main(int argc, char** argv) {
    // Deferred starts and results need the Qt event loop, so the application object comes before
    // the tests.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
