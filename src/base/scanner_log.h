// The scanner log: one timestamped UTF-8 line per driver event in
// $XDG_STATE_HOME/Logs/Lumivex/scanner.log (default ~/.local/state/...).
// Timestamps are taken on the calling thread; the file is written by one writer thread,
// so lines from any one thread keep their order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace lumivex {

// A log file larger than this when it is opened is deleted and started afresh.
inline constexpr std::uintmax_t kScannerLogSizeLimit = 5'000'000;

// ISO 8601 UTC, whole seconds, e.g. 2026-12-15T03:15:54Z.
std::string formatLogTimestamp(std::chrono::system_clock::time_point time);

// The log's location for the current user.
std::filesystem::path scannerLogPath();

// A log file with its serial writer. The process uses one (below); tests make their own.
class ScannerLogFile {
  public:
    ScannerLogFile() = default;
    ~ScannerLogFile();
    ScannerLogFile(const ScannerLogFile&) = delete;
    ScannerLogFile& operator=(const ScannerLogFile&) = delete;

    // Opens `path` for appending unless a file is already open: creates the folder, deletes
    // a file over the size limit, creates an empty one when none exists. Failure leaves the
    // log closed, and later lines are dropped. Returns whether a file is open.
    bool open(const std::filesystem::path& path);
    bool isOpen() const;
    // Takes the timestamp now and queues "<timestamp> <message>\n" for the writer.
    void write(const std::string& message);
    void writeAt(std::chrono::system_clock::time_point time, const std::string& message);
    // Waits until every queued line is in the file.
    void flush();

  private:
    void writerLoop();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<std::string> queue_;
    std::FILE* file_ = nullptr;
    bool writing_ = false;
    bool stopping_ = false;
    std::thread writer_;
};

// Opens the process's log (once) and installs the hook that writes to it.
void startScannerLog();
// The hook installed by startScannerLog.
void logLine(const std::string& message);
// Waits until the process's log has written every line queued so far.
void flushScannerLog();

}  // namespace lumivex
