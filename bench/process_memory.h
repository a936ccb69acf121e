// Resident-memory readings of this process, for benchmarks that report peak memory.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace lumivex::bench {

// A figure of /proc/self/status ("VmRSS", "VmHWM"), in bytes; 0 when unavailable.
inline std::size_t statusBytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stoull(line.substr(key.size() + 1)) * 1024;
        }
    }
    return 0;
}

// Lets the next VmHWM reading start from the current resident set.
inline void resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

}  // namespace lumivex::bench
