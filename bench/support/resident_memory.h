// The resident memory of a process (this one by default), as the kernel reports it.
#pragma once

#include <fstream>
#include <string>

namespace hushwren::bench {

// VmRSS of /proc/PID/status in kilobytes ("self": this process); 0 when it cannot be read.
inline long residentKilobytes(const std::string& pid = "self") {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace hushwren::bench
