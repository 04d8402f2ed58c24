#pragma once
// tools/homeserver started for one test: on an ephemeral loopback port, stopped with the test.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "support/line_process.h"

namespace kivo::interop {

class Homeserver {
public:
    static Result<std::unique_ptr<Homeserver>> start(const std::filesystem::path& binary,
                                                     const std::filesystem::path& log_file,
                                                     const std::vector<std::string>& extra_args = {});

    const std::string& base_url() const { return base_url_; }
    const std::string& server_name() const { return server_name_; }

    // A JSON request to the server; `token` goes in the Authorization header when given.
    Result<nlohmann::ordered_json> request(const std::string& method, const std::string& path,
                                           const nlohmann::ordered_json& body = nullptr,
                                           const std::string& token = {});

    std::string log_tail(std::size_t max_lines = 40) const { return process_->log_tail(max_lines); }

private:
    Homeserver() = default;

    std::unique_ptr<LineProcess> process_;
    std::string base_url_;
    std::string server_name_;
    std::string host_;
    int port_ = 0;
};

}  // namespace kivo::interop
