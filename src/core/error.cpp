#include "core/error.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace kivo {

bool is_disk_full(const Error& error) {
    // sqlite3_errstr(SQLITE_FULL), and the system's own texts as the file layer writes them.
    static const std::vector<std::string> kinds = {
        "database or disk is full",
        std::generic_category().message(ENOSPC),
#ifdef EDQUOT
        std::generic_category().message(EDQUOT),
#endif
    };
    for (const auto& text : error.chain())
        for (const auto& kind : kinds)
            if (text.find(kind) != std::string::npos) return true;
    return false;
}

}  // namespace kivo
