// InterruptWatch: turns Ctrl-C (SIGINT), SIGTERM and SIGHUP into a cancel request.
//
// A signal may arrive while the driver is anywhere, inside a USB transfer or holding a
// lock, so the handler does only what is safe there: it records the signal in an atomic and
// writes one byte to a pipe. A thread of its own waits on that pipe and makes the request
// (the job's cancel, the status line) in ordinary code. The scanner is then released by the
// job as after the "Cancel" button; dying on the spot would leave the carriage in the film
// area, where this scanner cannot be sent home by software, so a second Ctrl-C does not
// kill the program either (SIGQUIT, Ctrl-\, still does).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace lumivex::cli {

class InterruptWatch {
  public:
    // Installs the handlers; `onSignal` runs on the watch's thread for every signal caught.
    // One watch at a time per process.
    explicit InterruptWatch(std::function<void(int signal)> onSignal);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // The first signal caught, 0 when none.
    int signal() const;

  private:
    void watch();

    std::function<void(int)> onSignal_;
    int readEnd_ = -1;
    int writeEnd_ = -1;
    std::thread thread_;
};

}  // namespace lumivex::cli
