#pragma once
// The logger of the search index (target "kivo::search::index").
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "core/error.h"

#if __has_include("core/log.h")
#include "core/log.h"
#define KIVO_SEARCH_HAVE_CORE_LOG 1
#endif

namespace kivo::search {

inline std::shared_ptr<spdlog::logger> index_log() {
#ifdef KIVO_SEARCH_HAVE_CORE_LOG
    return kivo::log::get("kivo::search::index");
#else
    static std::shared_ptr<spdlog::logger> logger = [] {
        if (auto existing = spdlog::get("kivo::search::index")) return existing;
        auto made = std::make_shared<spdlog::logger>("kivo::search::index",
                                                     spdlog::default_logger()->sinks().begin(),
                                                     spdlog::default_logger()->sinks().end());
        made->set_level(spdlog::level::warn);
        spdlog::register_logger(made);
        return made;
    }();
    return logger;
#endif
}

}  // namespace kivo::search
