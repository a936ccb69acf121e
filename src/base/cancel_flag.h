// CancelFlag: the one piece of state a scan job shares with the thread that asks it to
// stop. The image reading checks it under its lock before every bulk request.
#pragma once

#include <mutex>

namespace lumivex {

class CancelFlag {
  public:
    void set(bool value = true) {
        std::lock_guard lock(mutex_);
        set_ = value;
    }
    bool isSet() const {
        std::lock_guard lock(mutex_);
        return set_;
    }

  private:
    mutable std::mutex mutex_;
    bool set_ = false;
};

}  // namespace lumivex
