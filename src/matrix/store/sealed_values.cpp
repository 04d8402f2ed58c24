/*
 * Opens batches of sealed JSON values in parallel, and builds the JSON text that room rows are
 * sealed from.
 */
#include "matrix/store/sealed_values.h"

#include <optional>

#include "matrix/core/json.h"
#include "matrix/store/store_error.h"

namespace mx::store {

kivo::Result<std::vector<nlohmann::ordered_json>> open_values(const StoreCipher& cipher, std::string_view table,
                                                              const std::vector<SealedValue>& values,
                                                              std::string_view not_json) {
    // Sized up front, so each thread writes only to its own index and nothing is reallocated under
    // the others.
    std::vector<nlohmann::ordered_json> out(values.size());
    // Per value: empty while fine, else what went wrong (kept apart so the threads share nothing).
    std::vector<std::optional<kivo::Error>> failed(values.size());
    for_each_parallel(values.size(), [&](std::size_t i) {
        auto plain = cipher.open(table, values[i].row_key, values[i].sealed);
        if (!plain) {
            failed[i] = plain.error();
            return;
        }
        auto j = parse_stored_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        if (!j) {
            failed[i] = store_error(std::string(not_json));
            return;
        }
        out[i] = std::move(*j);
    });
    // Scanned by index, not by time: if values 3 and 7 both fail, the error is that of 3,
    // whichever thread finished first.
    for (auto& f : failed)
        if (f) return std::unexpected(std::move(*f));
    return out;
}

std::string dump_room_record(const std::string& room_id, const nlohmann::ordered_json& record,
                             std::optional<std::size_t> recent) {
    std::string s = "{\"room_id\":";
    // Dumped as a JSON string so that quotes and control characters in the id are escaped.
    dump_compact_to(nlohmann::ordered_json(room_id), s);
    // A count of 0 is still written; only an absent one leaves the field out.
    if (recent) s += ",\"recent\":" + std::to_string(*recent);
    s += ",\"record\":";
    dump_compact_to(record, s);
    s += '}';
    return s;
}

}  // namespace mx::store
