// The stepper motion of a feed in the virtual scanner: the motor accelerates through the
// acceleration table at AHB 0x1000C000 (one step period per entry), cruises at the last
// entry's period and slows down through the table at 0x10010000 read backwards, so a
// feed's duration and the carriage's position during it follow from the uploaded tables.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lumivex {

class FeedProfile {
  public:
    static constexpr int kTableEntries = 256;

    FeedProfile() = default;
    // `acceleration` and `deceleration` hold kTableEntries step periods in ticks of
    // VirtualPhysics::kFeedTickSeconds.
    FeedProfile(std::span<const uint16_t> acceleration, std::span<const uint16_t> deceleration,
                long steps);

    long steps() const { return steps_; }
    // A zero step period means the motor cannot step: it stays energised without moving.
    bool stalls() const { return stalls_; }
    // Seconds from START to the last step (infinite when stalled).
    double duration() const;
    // Steps completed `elapsed` seconds after START, with fractions between steps.
    double stepsAt(double elapsed) const;

  private:
    long steps_ = 0;
    bool stalls_ = false;
    long cruiseSteps_ = 0;
    double cruisePeriod_ = 0;
    std::vector<double> accelerationTimes_;  // ticks before step k of the acceleration
    std::vector<double> accelerationPeriods_;
    std::vector<double> decelerationTimes_;
    std::vector<double> decelerationPeriods_;
};

}  // namespace lumivex
