// Test control: keeps the bodies of client requests under chosen path prefixes exactly as they
// arrived, so a test can check what a client sent rather than what the server made of it.
#include "server.h"

namespace hs {

void record_request(Model& m, const std::string& method, const std::string& path, const std::string& decoded_path,
                    const std::string& query, const std::string& body) {
  // The prefix may name ids as written or encoded; the record keeps the path as it arrived.
  for (const auto& prefix : m.record_prefixes)
    if (path.compare(0, prefix.size(), prefix) == 0 || decoded_path.compare(0, prefix.size(), prefix) == 0) {
      m.recorded.push_back({{"method", method}, {"path", path}, {"query", query}, {"body", body}});
      return;
    }
}

void register_test_record(Server& s) {
  s.route("POST", "/_test/record", false, [](Ctx& c) {
    json body = c.body();
    if (!body.contains("path_prefix") || !body["path_prefix"].is_string() ||
        body["path_prefix"].get<std::string>().empty())
      fail(400, "M_MISSING_PARAM", "Missing path_prefix.");
    c.m.record_prefixes.push_back(body["path_prefix"].get<std::string>());
    return Reply{};
  });
  // Hands over what was recorded since the last call and forgets it.
  s.route("GET", "/_test/recorded", false, [](Ctx& c) {
    json requests = std::move(c.m.recorded);
    c.m.recorded = json::array();
    return Reply{200, {{"requests", requests}}};
  });
}

}  // namespace hs
