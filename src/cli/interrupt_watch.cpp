#include "cli/interrupt_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>

namespace lumivex::cli {
namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

// Shared with the handler, which may touch nothing but lock-free atomics and write().
std::atomic<int> gPipe{-1};
std::atomic<int> gFirstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

struct sigaction gPrevious[kSignals.size()];

extern "C" void onCancelSignal(int signal) {
    const int savedErrno = errno;
    int none = 0;
    gFirstSignal.compare_exchange_strong(none, signal);
    const int fd = gPipe.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        // A full pipe already holds a wake-up for the watch; nothing is lost.
        [[maybe_unused]] auto written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    // The handler must never block on a full pipe.
    ::fcntl(writeEnd_, F_SETFL, ::fcntl(writeEnd_, F_GETFL) | O_NONBLOCK);
    gFirstSignal.store(0);
    gPipe.store(writeEnd_);
    thread_ = std::thread([this] { watch(); });

    struct sigaction action {};
    action.sa_handler = onCancelSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls (USB transfers, file writes) resume: the job stops at its
    // next progress call, not at whatever call the signal happened to interrupt.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        ::sigaction(kSignals[i], &action, &gPrevious[i]);
    }
}

InterruptWatch::~InterruptWatch() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        ::sigaction(kSignals[i], &gPrevious[i], nullptr);
    }
    // Byte 0 is no signal: it tells the watch to end.
    const unsigned char stop = 0;
    while (::write(writeEnd_, &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    gPipe.store(-1);
    ::close(readEnd_);
    ::close(writeEnd_);
}

int InterruptWatch::signal() const {
    return gFirstSignal.load();
}

void InterruptWatch::watch() {
    while (true) {
        unsigned char byte = 0;
        const ssize_t n = ::read(readEnd_, &byte, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || byte == 0) {
            return;
        }
        if (onSignal_) {
            onSignal_(byte);
        }
    }
}

}  // namespace lumivex::cli
