#pragma once
// A child process spoken to in lines: we write lines to its stdin and read lines from its stdout,
// each read bounded by a deadline. Its stderr goes to a log file kept for diagnosis. The child is
// killed when the object goes away; closing its stdin first lets well-behaved children exit alone.
#include <QProcess>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace kivo::interop {

class LineProcess {
public:
    // Starts `program` with `args` in `workdir`; stderr is appended to `log_file`.
    static Result<std::unique_ptr<LineProcess>> start(const std::string& program, const std::vector<std::string>& args,
                                                      const std::filesystem::path& workdir,
                                                      const std::filesystem::path& log_file);
    ~LineProcess();
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    Result<void> write_line(const std::string& line);
    // The next stdout line (without its newline), or an error when the deadline passes or the child ends.
    Result<std::string> read_line(std::chrono::steady_clock::time_point deadline);

    // Closes stdin, waits up to `grace` for the child to end, then kills it.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

    const std::filesystem::path& log_file() const { return log_file_; }
    // The last `max_lines` lines of the child's stderr log.
    std::string log_tail(std::size_t max_lines = 40) const;

private:
    LineProcess() = default;

    std::unique_ptr<QProcess> process_;
    std::filesystem::path log_file_;
    std::string program_;
};

}  // namespace kivo::interop
