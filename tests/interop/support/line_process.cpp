/*
 * Runs a child program through QProcess with blocking waits, so no event loop has to be running.
 * start() returns an object only once the child is up; write_line() and read_line() then trade
 * lines over its stdin and stdout, while stderr goes straight to the file that log_tail() reads
 * back. stop() ends the child and releases process_, which read_line() needs, so reads belong
 * before it.
 */
#include "support/line_process.h"

#include <QStringList>

#include <algorithm>
#include <deque>
#include <fstream>

namespace kivo::interop {

Result<std::unique_ptr<LineProcess>> LineProcess::start(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::filesystem::path& workdir,
                                                        const std::filesystem::path& log_file) {
    // The constructor is private, so make_unique cannot be used here. An early return destroys
    // self, whose destructor runs stop().
    std::unique_ptr<LineProcess> self(new LineProcess);
    self->program_ = std::filesystem::path(program).filename().string();
    self->log_file_ = log_file;
    std::error_code ec;
    std::filesystem::create_directories(log_file.parent_path(), ec);

    self->process_ = std::make_unique<QProcess>();
    QStringList qargs;
    for (const auto& a : args) qargs << QString::fromStdString(a);
    self->process_->setProgram(QString::fromStdString(program));
    self->process_->setArguments(qargs);
    self->process_->setWorkingDirectory(QString::fromStdString(workdir.string()));
    self->process_->setProcessChannelMode(QProcess::SeparateChannels);
    // Append keeps the output of earlier runs that used the same path, so log_tail() can also show
    // their lines.
    self->process_->setStandardErrorFile(QString::fromStdString(log_file.string()), QIODevice::Append);
    self->process_->start();
    if (!self->process_->waitForStarted(10000)) {
        return std::unexpected(Error(self->process_->errorString().toStdString()).context("cannot start " + program));
    }
    return self;
}

LineProcess::~LineProcess() { stop(); }

Result<void> LineProcess::write_line(const std::string& line) {
    if (!process_ || process_->state() != QProcess::Running) return fail(program_ + " is not running");
    std::string data = line + "\n";
    if (process_->write(data.data(), static_cast<qint64>(data.size())) != static_cast<qint64>(data.size())) {
        return fail("cannot write to " + program_);
    }
    // write() only fills QProcess's own buffer; this wait pushes the bytes into the pipe without
    // an event loop.
    process_->waitForBytesWritten(5000);
    return {};
}

Result<std::string> LineProcess::read_line(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        // Checked before the state and the deadline, so a complete line the child printed just
        // before it ended is still delivered.
        if (process_->canReadLine()) {
            QByteArray line = process_->readLine();
            while (!line.isEmpty() && (line.back() == '\n' || line.back() == '\r')) line.chop(1);
            return line.toStdString();
        }
        if (process_->state() != QProcess::Running) {
            return fail(program_ + " ended (exit code " + std::to_string(process_->exitCode()) + ")");
        }
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0) return fail("no answer from " + program_ + " in time");
        // Waits in slices of at most a second: 2500 ms left become 1000, 1000 and 500. A wake-up
        // with only part of a line just goes round again.
        process_->waitForReadyRead(static_cast<int>(std::min<long long>(left, 1000)));
    }
}

void LineProcess::stop(std::chrono::milliseconds grace) {
    if (!process_) return;
    if (process_->state() != QProcess::NotRunning) {
        process_->closeWriteChannel();
        if (!process_->waitForFinished(static_cast<int>(grace.count()))) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    // With process_ empty, a second stop() does nothing and write_line() reports that the program
    // is not running.
    process_.reset();
}

std::string LineProcess::log_tail(std::size_t max_lines) const {
    std::ifstream in(log_file_);
    std::deque<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(std::move(line));
        // Keeps memory bounded by max_lines however long the log is; a log that cannot be opened
        // gives an empty string.
        if (lines.size() > max_lines) lines.pop_front();
    }
    std::string out;
    for (const auto& l : lines) out += "  | " + l + "\n";
    return out;
}

}  // namespace kivo::interop
