// Test helper: collects the text of every log line while it lives (the log
// receiver is set on construction and cleared on destruction).
#ifndef ZULTA_TESTS_LOG_COLLECTOR_H
#define ZULTA_TESTS_LOG_COLLECTOR_H

#include <cstdlib>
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
        lines.push_back(text ? std::string(text) : std::string());
        free(entry);
        return true;
    }
    // Lines that contain part.
    int count(const std::string& part) const {
        int n = 0;
        for (const std::string& l : lines)
            n += l.find(part) != std::string::npos;
        return n;
    }

    std::vector<std::string> lines;
};

#endif  // ZULTA_TESTS_LOG_COLLECTOR_H
