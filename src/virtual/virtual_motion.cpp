/*
 * Models one motor feed as acceleration, cruise and deceleration, and answers how long it lasts
 * and how far it has moved at a given time. The constructor turns the period tables into
 * cumulative start times in ticks; the queries only read these, converting to or from seconds. A
 * zero period marks the whole profile as stalled, which gives an infinite duration and no
 * movement.
 */
#include "virtual/virtual_motion.h"

#include <algorithm>
#include <limits>

#include "virtual/virtual_physics.h"

namespace lumivex {
namespace {

// Position within a phase: step index plus the fraction of the current step's period.
double stepsWithin(const std::vector<double>& times, const std::vector<double>& periods,
                   double ticks) {
    // With periods {4, 2} and times {0, 4, 6}, tick 5 lies in step 1, half done, giving 1.5.
    auto it = std::upper_bound(times.begin(), times.end(), ticks);
    auto k = static_cast<std::size_t>(std::max<std::ptrdiff_t>(it - times.begin() - 1, 0));
    if (k >= periods.size()) {
        return static_cast<double>(periods.size());
    }
    return static_cast<double>(k) + std::min((ticks - times[k]) / periods[k], 1.0);
}

}  // namespace

FeedProfile::FeedProfile(std::span<const uint16_t> acceleration,
                         std::span<const uint16_t> deceleration, long steps)
    : steps_(std::max(steps, 0L)) {
    // The time vectors stay empty here, so both queries must test for zero steps before calling
    // back().
    if (steps_ == 0) {
        return;
    }
    // An entry beyond the table's end reads as 0 and so stalls the feed.
    auto entry = [](std::span<const uint16_t> table, long k) -> double {
        return k < static_cast<long>(table.size()) ? table[static_cast<std::size_t>(k)] : 0.0;
    };
    // An odd step goes to acceleration: 5 steps split 3 and 2 when the table limit allows.
    const long up = std::min<long>(kTableEntries, (steps_ + 1) / 2);
    const long down = std::min<long>(kTableEntries, steps_ - up);
    cruiseSteps_ = steps_ - up - down;
    double elapsed = 0;
    for (long k = 0; k < up; ++k) {
        double period = entry(acceleration, k);
        stalls_ = stalls_ || period <= 0;
        accelerationTimes_.push_back(elapsed);
        accelerationPeriods_.push_back(period);
        elapsed += period;
    }
    // The closing total makes back() the phase's duration, even for a phase without steps.
    accelerationTimes_.push_back(elapsed);
    cruisePeriod_ = entry(acceleration, up - 1);
    elapsed = 0;
    // The deceleration table is played backwards, so a short feed uses its first entries and ends
    // on entry 0.
    for (long k = down - 1; k >= 0; --k) {
        double period = entry(deceleration, k);
        stalls_ = stalls_ || period <= 0;
        decelerationTimes_.push_back(elapsed);
        decelerationPeriods_.push_back(period);
        elapsed += period;
    }
    decelerationTimes_.push_back(elapsed);
}

double FeedProfile::duration() const {
    if (stalls_) {
        return std::numeric_limits<double>::infinity();
    }
    if (steps_ == 0) {
        return 0.0;
    }
    double ticks = accelerationTimes_.back() + static_cast<double>(cruiseSteps_) * cruisePeriod_ +
                   decelerationTimes_.back();
    return ticks * VirtualPhysics::kFeedTickSeconds;
}

double FeedProfile::stepsAt(double elapsed) const {
    if (stalls_ || steps_ == 0 || elapsed <= 0) {
        return 0.0;
    }
    double ticks = elapsed / VirtualPhysics::kFeedTickSeconds;
    const double up = accelerationTimes_.back();
    if (ticks < up) {
        return stepsWithin(accelerationTimes_, accelerationPeriods_, ticks);
    }
    double done = static_cast<double>(accelerationPeriods_.size());
    ticks -= up;
    const double cruise = static_cast<double>(cruiseSteps_) * cruisePeriod_;
    // Passing this test implies a non-zero cruise period, so the division is defined.
    if (ticks < cruise) {
        return done + ticks / cruisePeriod_;
    }
    done += static_cast<double>(cruiseSteps_);
    ticks -= cruise;
    if (ticks < decelerationTimes_.back()) {
        return done + stepsWithin(decelerationTimes_, decelerationPeriods_, ticks);
    }
    return static_cast<double>(steps_);
}

}  // namespace lumivex
