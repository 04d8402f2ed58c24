/*
 * Launches the homeserver binary as a child process, learns from its first output line where it
 * listens, and then sends it JSON requests over HTTP. The host and port that request() uses are
 * set by start(), which hands out an object only once that line has been read and checked.
 * Failures of launch, transport, HTTP status or JSON parsing come back as error results with the
 * method and path or the offending text.
 */
#include "support/homeserver.h"

#include <httplib.h>

#include <chrono>
#include <regex>

namespace kivo::interop {

using json = nlohmann::ordered_json;

Result<std::unique_ptr<Homeserver>> Homeserver::start(const std::filesystem::path& binary,
                                                      const std::filesystem::path& log_file,
                                                      const std::vector<std::string>& extra_args) {
    if (!std::filesystem::exists(binary)) return fail("the test homeserver is not built: " + binary.string());
    // Port 0 lets the system pick a free port, so the real one is known only from the line the
    // process prints.
    std::vector<std::string> args = {"--bind", "127.0.0.1", "--port", "0", "--log-requests"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto process = LineProcess::start(binary.string(), args, binary.parent_path(), log_file);
    if (!process) return std::unexpected(process.error());
    std::unique_ptr<Homeserver> self(new Homeserver);
    self->process_ = std::move(*process);

    auto line = self->process_->read_line(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    if (!line) return std::unexpected(std::move(line.error()).context("the homeserver printed no address"));
    // With exceptions off, bad JSON gives a discarded value, which is_object() below rejects.
    json hello = json::parse(*line, nullptr, false);
    if (!hello.is_object() || !hello.contains("base_url") || !hello["base_url"].is_string()) {
        return fail("the homeserver's first line is not its address: " + *line);
    }
    self->base_url_ = hello["base_url"].get<std::string>();
    self->server_name_ = hello.value("server_name", std::string("localhost"));
    static const std::regex loopback(R"(^http://(127\.\d{1,3}\.\d{1,3}\.\d{1,3}):(\d{1,5})$)");
    std::smatch m;
    if (!std::regex_match(self->base_url_, m, loopback)) {
        return fail("the homeserver is not on a loopback address: " + self->base_url_);
    }
    self->host_ = m[1].str();
    self->port_ = std::stoi(m[2].str());
    return self;
}

Result<json> Homeserver::request(const std::string& method, const std::string& path, const json& body,
                                 const std::string& token) {
    httplib::Client http(host_, port_);
    http.set_connection_timeout(5);
    http.set_read_timeout(30);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    const std::string payload = body.is_null() ? std::string() : body.dump();
    auto send = [&]() -> httplib::Result {
        if (method == "GET") return http.Get(path, headers);
        if (method == "POST") return http.Post(path, headers, payload, "application/json");
        if (method == "PUT") return http.Put(path, headers, payload, "application/json");
        // Only DELETE gets here, because the check below runs before send() is called.
        return http.Delete(path, headers, payload, "application/json");
    };
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE") {
        return fail("unsupported method " + method);
    }
    httplib::Result res = send();
    const std::string what = method + " " + path;
    if (!res) return fail(what + ": " + httplib::to_string(res.error()));
    // Parsed without throwing, so an error status with a plain-text body is still reported by its
    // status. A 2xx answer with an empty body fails as not JSON.
    json answer = json::parse(res->body, nullptr, false);
    if (res->status < 200 || res->status >= 300) {
        return fail(what + ": HTTP " + std::to_string(res->status) + " " + res->body);
    }
    if (answer.is_discarded()) return fail(what + ": the answer is not JSON");
    return answer;
}

}  // namespace kivo::interop
