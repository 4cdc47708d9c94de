// System information: computer name, memory, processors, OS texts, errors.
#include <zulta/Utils.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace tevaku {
namespace utils {

namespace {

char g_computerName[1024] = "";
char g_systemArchitecture[1024] = "";
char g_systemOSName[1024] = "";
// Guards the computer-name cache, so two first calls cannot both run the command and write the
// buffer at the same time.
std::mutex g_computerNameLock;

}  // namespace

const char* GetComputerName() {
    std::lock_guard<std::mutex> g(g_computerNameLock);
    // A first byte that is not zero means an earlier call succeeded. A failed command leaves the
    // buffer empty, so the next call tries again.
    if (g_computerName[0]) return g_computerName;
    std::string out;
    if (RunOSCommand("uname -n", nullptr, 1000, &out, nullptr) != 0) return "";
    // The line end that closes the command's output is not part of the name.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    strcpyavail(g_computerName, out.c_str(), sizeof(g_computerName), true);
    return g_computerName;
}

uint64_t GetProcessMemoryUsage() {
    FILE* f = fopen("/proc/self/statm", "re");
    if (!f) return 0;
    unsigned long long size = 0, resident = 0;
    // statm gives sizes in pages, total size first and resident set second. For example, 2500
    // resident pages of 4096 bytes give 10,240,000 bytes.
    int n = fscanf(f, "%llu %llu", &size, &resident);
    fclose(f);
    // Every read failure returns 0, so callers cannot tell 0 apart from unknown.
    if (n != 2) return 0;
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return 0;
    return (uint64_t)resident * (uint64_t)page;
}

uint64_t GetPeakProcessMemoryUsage() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    // Linux reports ru_maxrss in kilobytes, so it is multiplied by 1024 to give bytes.
    return (uint64_t)ru.ru_maxrss * 1024ULL;
}

uint16_t GetCPUCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0) return 0;
    // Counts beyond the range of uint16_t are clamped rather than wrapped.
    if (n > 65535) return 0xFFFF;
    return (uint16_t)n;
}

uint16_t GetCPUArchitecture() { return OSCPU_AMD64; }

uint64_t GetCPUSpeed() {
    FILE* f = fopen("/proc/cpuinfo", "re");
    if (!f) return 0;
    char line[1024];
    uint64_t result = 0;
    while (fgets(line, sizeof(line), f)) {
        // Only the first "cpu MHz" line is used, and the loop stops there even if it cannot be
        // parsed. For example, "cpu MHz : 2400.000" gives 2,400,000,000.
        if (strncmp(line, "cpu MHz", 7) != 0) continue;
        const char* colon = strchr(line, ':');
        if (colon) {
            char* end = nullptr;
            double mhz = strtod(colon + 1, &end);
            // If end equals colon + 1, no number was parsed and result stays 0.
            if (end != colon + 1 && mhz > 0) result = (uint64_t)(mhz * 1000000.0);
        }
        break;
    }
    fclose(f);
    return result;
}

uint64_t GetSystemMemorySize() {
    struct sysinfo si;
    if (sysinfo(&si) != 0) return 0;
    // sysinfo counts memory in units of mem_unit bytes, so the product is in bytes.
    return (uint64_t)si.totalram * (uint64_t)si.mem_unit;
}

bool GetSystemMemoryUsage(uint64_t& totalRAM, uint64_t& freeRAM) {
    struct sysinfo si;
    if (sysinfo(&si) != 0) return false;
    totalRAM = (uint64_t)si.totalram * (uint64_t)si.mem_unit;
    freeRAM = (uint64_t)si.freeram * (uint64_t)si.mem_unit;
    return true;
}

const char* GetSystemArchitecture() { return g_systemArchitecture; }

const char* GetSystemOSName() { return g_systemOSName; }

bool GetSystemOSVersion(uint16_t& major, uint16_t& minor, uint16_t& build, char* text,
                        uint16_t textSize) {
    major = minor = build = 0;
    if (text && textSize > 0) text[0] = 0;
    return true;
}

bool GetSocketError(int error, char* errorString, uint16_t errorStringMaxSize,
                    bool* isRecoverable) {
    // Buffers smaller than 128 bytes are refused, and errorString is left untouched.
    if (!errorString || errorStringMaxSize < 128) return false;
    const char* text = (error == ENETDOWN) ? "Cannot initialise socket" : strerror(error);
    strcpyavail(errorString, text ? text : "", errorStringMaxSize, true);
    // Every error is reported as not recoverable.
    if (isRecoverable) *isRecoverable = false;
    return true;
}

int GetLastOSErrorNumber() { return errno; }

std::string GetLastOSErrorMessage() {
    // The message holds only the number, not the text from strerror.
    return StringFormat("Error number: %u", (unsigned)GetLastOSErrorNumber());
}

}  // namespace utils
}  // namespace tevaku
