/*
 * Callers format their lines and queue them under a mutex, and a background thread takes them off
 * in order and writes them. Opening the file starts that thread, and destruction lets it empty the
 * queue before the file is closed.
 */
#include "base/scanner_log.h"

#include <cstdlib>
#include <ctime>
#include <system_error>

#include "base/log.h"

namespace lumivex {

std::string formatLogTimestamp(std::chrono::system_clock::time_point time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::filesystem::path scannerLogPath() {
    std::filesystem::path base;
    // A variable that is set but empty counts as unset.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".local" / "state";
    } else {
        base = std::filesystem::temp_directory_path();
    }
    return base / "Logs" / "Lumivex" / "scanner.log";
}

ScannerLogFile::~ScannerLogFile() {
    {
        // Setting the flag under the mutex keeps the writer from missing the wake-up between
        // testing its condition and going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) {
        // The writer uses file_ without the lock, so it must have ended before the file is closed.
        writer_.join();
    }
    if (file_) {
        std::fclose(file_);
    }
}

bool ScannerLogFile::open(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    if (file_) {
        return true;
    }
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    auto size = std::filesystem::file_size(path, ignored);
    // For a missing file the size call sets the error and returns the largest possible value, so
    // the error has to be tested first.
    if (!ignored && size > kScannerLogSizeLimit) {
        std::filesystem::remove(path, ignored);
    }
    // Append mode creates the file when it is missing and writes at its end.
    file_ = std::fopen(path.c_str(), "a");
    if (file_ && !writer_.joinable()) {
        writer_ = std::thread([this] { writerLoop(); });
    }
    return file_ != nullptr;
}

bool ScannerLogFile::isOpen() const {
    std::lock_guard lock(mutex_);
    return file_ != nullptr;
}

void ScannerLogFile::write(const std::string& message) {
    writeAt(std::chrono::system_clock::now(), message);
}

void ScannerLogFile::writeAt(std::chrono::system_clock::time_point time,
                             const std::string& message) {
    std::string line = formatLogTimestamp(time);
    line += ' ';
    line += message;
    line += '\n';
    {
        std::lock_guard lock(mutex_);
        // Lines logged before a successful open are dropped, so the queue cannot grow without a
        // writer.
        if (!file_) {
            return;
        }
        queue_.push_back(std::move(line));
    }
    wake_.notify_one();
}

void ScannerLogFile::flush() {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void ScannerLogFile::writerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        while (!queue_.empty()) {
            std::string line = std::move(queue_.front());
            queue_.pop_front();
            // The line has left the queue but is not yet in the file; without this flag flush()
            // could return too early.
            writing_ = true;
            // Threads that log need not wait for the disk while the line is written.
            lock.unlock();
            std::fwrite(line.data(), 1, line.size(), file_);
            std::fflush(file_);
            lock.lock();
            writing_ = false;
        }
        drained_.notify_all();
        // Tested only once the queue is empty, so lines queued before shutdown are still written.
        if (stopping_) {
            return;
        }
    }
}

namespace {
ScannerLogFile& processLog() {
    static ScannerLogFile log;
    return log;
}
}  // namespace

void startScannerLog() {
    // Opened before the hook is installed, so that the first hooked line finds an open file.
    processLog().open(scannerLogPath());
    setLogHook(logLine);
}

void logLine(const std::string& message) {
    processLog().write(message);
}

void flushScannerLog() {
    processLog().flush();
}

}  // namespace lumivex
