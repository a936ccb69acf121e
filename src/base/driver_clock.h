// DriverClock: the time source of every driver wait and poll. Hardware uses the
// monotonic system clock; the virtual scanner and the tests use VirtualClock, whose
// sleep advances time at once, so minutes of scanner time pass in microseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace lumivex {

class DriverClock {
  public:
    virtual ~DriverClock() = default;
    // Monotonic seconds since an arbitrary origin.
    virtual double now() = 0;
    virtual void sleep(double seconds) = 0;
};

class SystemClock final : public DriverClock {
  public:
    double now() override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override {
        if (seconds > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        }
    }
};

// Time that moves only when someone sleeps or advances it. Safe to read from any thread.
class VirtualClock final : public DriverClock {
  public:
    explicit VirtualClock(double start = 0.0) : now_(start) {}
    double now() override { return now_.load(); }
    void sleep(double seconds) override { advance(seconds); }
    void advance(double seconds) {
        if (seconds > 0) {
            now_.fetch_add(seconds);
        }
    }

  private:
    std::atomic<double> now_;
};

}  // namespace lumivex
