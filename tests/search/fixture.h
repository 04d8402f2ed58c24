#pragma once
// Shared helpers of the search tests: a fake key store, a private temp folder, log capture.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "search/index.h"
#include "search/log.h"
#include "search/writer.h"

namespace kivo::search::testing {

// Seals data with an owner tag; another owner's blob does not open. `available` false models a
// locked or unreachable keyring.
struct FakeKeyStore {
    std::string owner = "me";
    bool available = true;

    ProtectFn fn() {
        return [this](std::span<const std::uint8_t> data, bool protect) -> Result<std::vector<std::uint8_t>> {
            if (!available) return fail("keyring locked");
            const std::string tag = "sealed-by:" + owner + ":";
            if (protect) {
                std::vector<std::uint8_t> out(tag.begin(), tag.end());
                for (auto b : data) out.push_back(b ^ 0x5A);
                return out;
            }
            if (data.size() < tag.size() || !std::equal(tag.begin(), tag.end(), data.begin()))
                return fail("not our data");
            std::vector<std::uint8_t> out;
            for (std::size_t i = tag.size(); i < data.size(); ++i) out.push_back(data[i] ^ 0x5A);
            return out;
        };
    }
};

#include "support/temp_dir.h"

// Collects what the index logs while it lives.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        sink_->set_pattern("%l %v");
        logger_ = index_log();
        old_level_ = logger_->level();
        logger_->set_level(spdlog::level::trace);
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_->set_level(old_level_);
    }
    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    std::string all() const {
        std::string out;
        for (auto& l : lines()) out += l;
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum old_level_;
};

inline Key32 test_key(std::uint8_t seed) {
    Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
    return k;
}

// An open in-memory index under a fixed key.
inline std::shared_ptr<SearchIndex> memory_index(std::uint8_t seed = 1) {
    auto index = std::make_shared<SearchIndex>(std::nullopt, test_key(seed));
    index->open_or_reset();
    return index;
}

// A plain text message as the write path takes it.
inline IndexEntry text_entry(std::string event, std::string body, std::int64_t ts = 1000, std::string sender = "@ann:x",
                             std::string name = "Анна") {
    IndexEntry e;
    e.event_id = std::move(event);
    e.sender_id = std::move(sender);
    e.sender_name = std::move(name);
    e.ts = ts;
    e.content = EntryContent::text;
    e.body = std::move(body);
    return e;
}

}  // namespace kivo::search::testing
