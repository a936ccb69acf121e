#include "base/openmp_wait_policy.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace lumivex {

void restartWithPassiveOpenMpWait(char** argv) {
    if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT")) {
        return;
    }
    // Set before the exec so the restarted program finds it and does not restart again.
    if (::setenv("OMP_WAIT_POLICY", "PASSIVE", 0) != 0) {
        return;
    }
    ::execv("/proc/self/exe", argv);
    logWarning("Could not restart with sleeping OpenMP threads: ", std::strerror(errno));
}

}  // namespace lumivex
