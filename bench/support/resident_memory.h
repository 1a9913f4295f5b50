// The resident memory of a process (this one by default), as the kernel reports it.
#pragma once

#include <fstream>
#include <string>

namespace hushwren::bench {

// A field of /proc/PID/status in kilobytes ("self": this process): by default VmRSS, all resident
// pages; "RssAnon:" only the process's own memory, without mapped files (such as a database read
// through a memory map, whose pages the system can drop). 0 when it cannot be read.
inline long residentKilobytes(const std::string& pid = "self", const std::string& field = "VmRSS:") {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return 0;
}

}  // namespace hushwren::bench
