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
    void SetUp() override {
        LinkPreviewStore::reset_for_tests();
        LinkPreviewStore::ensure(owner_.handle());
        store_ = LinkPreviewStore::instance();
        store_->set_fetch_for_tests([this](const std::string& url) -> std::optional<LinkPreview> {
            ++fetches_;
            if (url.find("bad") != std::string::npos) return std::nullopt;
            if (url.find("throws") != std::string::npos) throw std::runtime_error("boom");
            return LinkPreview{url, "site", "title " + url, std::nullopt, nullptr};
        });
    }
    void TearDown() override { LinkPreviewStore::reset_for_tests(); }

    kivo::RuntimeOwner owner_;
    LinkPreviewStore* store_ = nullptr;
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
    QCoreApplication::processEvents();
    EXPECT_EQ(fetches_.load(), 1);
    EXPECT_EQ(store_->last_ready(), "https://a.org/");
    EXPECT_GE(notified, 2);  // loading, then ready
}

TEST_F(Store, FailuresAndThrowingFetchesAreFinal) {
    store_->preview("https://bad.org/");
    store_->preview("https://throws.org/");
    ASSERT_TRUE(kivo::test::wait_until([&] {
        const auto* a = store_->state("https://bad.org/");
        const auto* b = store_->state("https://throws.org/");
        return a && b && std::holds_alternative<Failed>(*a) && std::holds_alternative<Failed>(*b);
    }));
    EXPECT_EQ(store_->last_ready(), std::nullopt);
    store_->preview("https://bad.org/");
    QCoreApplication::processEvents();
    EXPECT_EQ(fetches_.load(), 2);
}

TEST_F(Store, MoreThanSixHundredEntriesEmptyTheMapAndLateResultsAreStillRecorded) {
    std::atomic<bool> release{false};
    store_->set_fetch_for_tests([&release](const std::string& url) -> std::optional<LinkPreview> {
        if (url == "https://x0.org/") {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::nullopt;
    });
    for (int i = 0; i <= 600; ++i) store_->preview("https://x" + std::to_string(i) + ".org/");
    EXPECT_EQ(store_->size(), 601u);
    store_->preview("https://new.org/");
    EXPECT_EQ(store_->size(), 1u);
    ASSERT_NE(store_->state("https://new.org/"), nullptr);
    EXPECT_EQ(store_->state("https://x0.org/"), nullptr);
    // The fetch of an emptied entry still finishes and is written back.
    release = true;
    ASSERT_TRUE(kivo::test::wait_until([&] {
        const auto* s = store_->state("https://x0.org/");
        return s && std::holds_alternative<Failed>(*s);
    }));
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
