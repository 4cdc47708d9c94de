// Test helper: collects the text of every log line while it lives (the log
// receiver is set on construction and cleared on destruction). Lines may
// come from any thread, also while count reads them; `lines` itself is for
// reading once the threads that log are done.
#ifndef ZULTA_TESTS_LOG_COLLECTOR_H
#define ZULTA_TESTS_LOG_COLLECTOR_H

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <zulta/Utils.h>

struct LogCollector : tevaku::utils::LogReceiver {
    LogCollector() { tevaku::utils::LogSystem::SetLogReceiver(this); }
    ~LogCollector() { tevaku::utils::LogSystem::SetLogReceiver(nullptr); }
    LogCollector(const LogCollector&) = delete;
    LogCollector& operator=(const LogCollector&) = delete;

    bool logEntry(tevaku::utils::LogEntry* entry) override {
        uint32_t len = 0;
        char* text = entry->getText(len);
        {
            std::lock_guard<std::mutex> hold(lock);
            lines.push_back(text ? std::string(text) : std::string());
        }
        free(entry);
        return true;
    }
    // Lines that contain part.
    int count(const std::string& part) const {
        std::lock_guard<std::mutex> hold(lock);
        int n = 0;
        for (const std::string& l : lines)
            n += l.find(part) != std::string::npos;
        return n;
    }

    std::vector<std::string> lines;
    mutable std::mutex lock;
};

#endif  // ZULTA_TESTS_LOG_COLLECTOR_H
