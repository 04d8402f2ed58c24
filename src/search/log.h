#pragma once
// The logger of the search index (target "kivo::search::index").
#include <spdlog/spdlog.h>

#include <memory>

#include "core/log.h"

namespace kivo::search {

inline std::shared_ptr<spdlog::logger> index_log() { return kivo::log::get("kivo::search::index"); }

}  // namespace kivo::search
