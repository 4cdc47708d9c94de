// The process-wide log: levels per subject, text lines to standard output
// and a log file, or flat entries handed to a receiver.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>

#include <pthread.h>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/Utils.h>
#include <zulta/xml_parser.h>

namespace tevaku {
namespace utils {

namespace {

const uint32_t HEADSIZE = 24;

static_assert(sizeof(LogEntry) == HEADSIZE, "LogEntry head is 24 bytes");

// Length of the text of an entry, never reading past its size.
uint32_t BoundedTextLength(LogEntry* entry) {
    uint32_t len = 0;
    char* text = entry->getText(len);
    if (!text)
        return 0;
    return static_cast<uint32_t>(strnlen(text, len));
}

LogSystem* Instance() {
    LogSystem* log = __atomic_load_n(&LogSystem::LogSingleton, __ATOMIC_ACQUIRE);
    if (log)
        return log;
    LogSystem* fresh = new LogSystem();
    LogSystem* expected = nullptr;
    if (__atomic_compare_exchange_n(&LogSystem::LogSingleton, &expected, fresh, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return fresh;
    delete fresh;  // another thread won the race
    return expected;
}

// Identical lines (same source, subject, level, type and text) are written
// at most once a second. Repeats inside that second are only counted; the
// count goes out with the next line of that text, or with the next log call
// of any text once the second is over.
//
// Lines that differ only in their numbers (the same source, subject, level,
// type and text once every word holding a digit is taken as one) are one
// kind: a kind writes a few lines at once and then one a second. The lines
// it holds back are counted; the last of them goes out with the count as
// soon as the kind may write again, with the next log call of any text.
const uint64_t REPEATWINDOWUS = 1000000;
const size_t RECENTLINES = 16;
const uint32_t KINDBURST = 3;
const uint64_t KINDINTERVALUS = 1000000;
const size_t KINDS = 64;

struct RecentLine {
    uint32_t source;
    uint8_t subject, level, type;
    std::string text;
    uint64_t lastWritten;
    uint32_t repeats;
};

struct LineKind {
    uint32_t source;
    uint8_t subject, level, type;
    std::string shape;
    uint32_t tokens;      // lines it may write now
    uint64_t refilledAt;  // time the last token was added
    uint64_t lastUsed;
    uint32_t held;        // lines held back since it last wrote
    std::string lastHeld;
};

struct Pending {
    uint32_t source;
    uint8_t subject, level, type;
    std::string text;
};

std::mutex& RecentLock() {
    static std::mutex* m = new std::mutex();
    return *m;
}

std::vector<RecentLine>& RecentLines() {
    static std::vector<RecentLine>* lines = new std::vector<RecentLine>();
    return *lines;
}

std::vector<LineKind>& LineKinds() {
    static std::vector<LineKind>* kinds = new std::vector<LineKind>();
    return *kinds;
}

// A fork waits until no thread is admitting a line, holding the lock across
// the fork, so that the child finds the lock free and the records whole.
// The child starts with no recent lines: the repeats and held lines counted
// so far are the parent's, which writes them out itself, and in the child
// they would go to the child's own receiver.
void RecentBeforeFork() { RecentLock().lock(); }
void RecentAfterForkParent() { RecentLock().unlock(); }
void RecentAfterForkChild() {
    RecentLines().clear();
    LineKinds().clear();
    RecentLock().unlock();
}
struct RecentForkHook {
    RecentForkHook() { pthread_atfork(RecentBeforeFork, RecentAfterForkParent, RecentAfterForkChild); }
} g_recentForkHook;

uint64_t MonotonicUS() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::string WithCount(const std::string& text, uint32_t repeats) {
    return text + StringFormat(" [repeated %u more time%s]", repeats, repeats == 1 ? "" : "s");
}

std::string WithHeld(const std::string& text, uint32_t held) {
    if (held == 0)
        return text;
    return text + StringFormat(" [%u similar line%s not written]", held, held == 1 ? "" : "s");
}

bool WordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The text with every word that holds a digit replaced by '#'.
std::string Shape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (!WordChar(text[i])) {
            out += text[i++];
            continue;
        }
        size_t j = i;
        bool digit = false;
        for (; j < text.size() && WordChar(text[j]); j++)
            digit = digit || (text[j] >= '0' && text[j] <= '9');
        if (digit)
            out += '#';
        else
            out.append(text, i, j - i);
        i = j;
    }
    return out;
}

// Once v holds max entries, the one used longest ago (by when) is handed to
// gone and erased.
template <class T, class When, class Gone>
void MakeRoom(std::vector<T>& v, size_t max, When when, Gone gone) {
    if (v.empty() || v.size() < max)
        return;
    auto oldest = v.begin();
    for (auto it = v.begin(); it != v.end(); ++it)
        if (when(*it) < when(*oldest))
            oldest = it;
    gone(*oldest);
    v.erase(oldest);
}

void Refill(LineKind& k, uint64_t now) {
    uint64_t add = (now - k.refilledAt) / KINDINTERVALUS;
    if (k.tokens + add >= KINDBURST) {
        k.tokens = KINDBURST;
        k.refilledAt = now;
    } else {
        k.tokens += static_cast<uint32_t>(add);
        k.refilledAt += add * KINDINTERVALUS;
    }
}

// The kind of a line, made when new (the one used longest ago makes room,
// its held-back line written out).
LineKind& KindOf(uint32_t source, uint8_t subject, uint8_t level, uint8_t type,
                 const std::string& shape, uint64_t now, std::vector<Pending>& flushed) {
    std::vector<LineKind>& kinds = LineKinds();
    for (LineKind& k : kinds)
        if (k.source == source && k.subject == subject && k.level == level && k.type == type &&
            k.shape == shape)
            return k;
    MakeRoom(kinds, KINDS, [](const LineKind& k) { return k.lastUsed; },
             [&](const LineKind& k) {
                 if (k.held)
                     flushed.push_back(Pending{k.source, k.subject, k.level, k.type,
                                               WithHeld(k.lastHeld, k.held - 1)});
             });
    kinds.push_back(LineKind{source, subject, level, type, shape, KINDBURST, now, now, 0, {}});
    return kinds.back();
}

// Decides whether this line is written now (possibly with counts appended
// to `line`) and collects the lines and counts of others that are due.
bool AdmitLine(uint32_t source, uint8_t subject, uint8_t level, uint8_t type, std::string& line,
               std::vector<Pending>& flushed) {
    std::lock_guard<std::mutex> g(RecentLock());
    std::vector<RecentLine>& recent = RecentLines();
    uint64_t now = MonotonicUS();
    for (LineKind& k : LineKinds()) {
        if (!k.held)
            continue;
        Refill(k, now);
        if (k.tokens) {
            k.tokens--;
            flushed.push_back(Pending{k.source, k.subject, k.level, k.type,
                                      WithHeld(k.lastHeld, k.held - 1)});
            k.held = 0;
            k.lastHeld.clear();
        }
    }
    RecentLine* same = nullptr;
    for (RecentLine& r : recent) {
        bool match = r.source == source && r.subject == subject && r.level == level &&
                     r.type == type && r.text == line;
        if (match) {
            same = &r;
        } else if (r.repeats && now - r.lastWritten >= REPEATWINDOWUS) {
            flushed.push_back(Pending{r.source, r.subject, r.level, r.type, WithCount(r.text, r.repeats)});
            r.repeats = 0;
            r.lastWritten = now;
        }
    }
    if (same && now - same->lastWritten < REPEATWINDOWUS) {
        same->repeats++;
        return false;
    }
    LineKind& kind = KindOf(source, subject, level, type, Shape(line), now, flushed);
    kind.lastUsed = now;
    Refill(kind, now);
    if (kind.tokens == 0) {
        kind.held++;
        kind.lastHeld = line;
        return false;
    }
    kind.tokens--;
    uint32_t held = kind.held;
    kind.held = 0;
    kind.lastHeld.clear();
    std::string text = line;
    if (same) {
        if (same->repeats)
            line = WithCount(line, same->repeats);
        same->repeats = 0;
        same->lastWritten = now;
    } else {
        // The line written longest ago makes room, its count written out.
        MakeRoom(recent, RECENTLINES, [](const RecentLine& r) { return r.lastWritten; },
                 [&](const RecentLine& r) {
                     if (r.repeats)
                         flushed.push_back(Pending{r.source, r.subject, r.level, r.type,
                                                   WithCount(r.text, r.repeats)});
                 });
        recent.push_back(RecentLine{source, subject, level, type, text, now, 0});
    }
    if (held)
        line = WithHeld(line, held);
    return true;
}

bool Write(LogSystem* log, uint32_t source, uint8_t subject, uint8_t level, uint8_t type,
           const char* text, uint32_t length);

// Formats the message and hands it on, unless it repeats a line written less
// than a second ago.
bool Emit(LogSystem* log, uint32_t source, uint8_t subject, uint8_t level, uint8_t type,
          const char* formatstring, va_list args, bool limited = true) {
    uint32_t length = 0;
    char* formatted = formatstring ? StringFormatVA(length, formatstring, args) : nullptr;
    if (!formatted || length == 0) {
        free(formatted);
        return false;
    }
    std::string line(formatted, length);
    free(formatted);
    if (!limited)
        return Write(log, source, subject, level, type, line.data(), static_cast<uint32_t>(line.size()));
    std::vector<Pending> flushed;
    bool now = AdmitLine(source, subject, level, type, line, flushed);
    for (const Pending& p : flushed)
        Write(log, p.source, p.subject, p.level, p.type, p.text.data(),
              static_cast<uint32_t>(p.text.size()));
    if (!now)
        return true;
    return Write(log, source, subject, level, type, line.data(), static_cast<uint32_t>(line.size()));
}

// Lines for a receiver that this thread logged while it holds them
// (LogSystem::HoldLines), in their order.
thread_local uint32_t t_lineHolds = 0;
thread_local std::vector<Pending> t_heldLines;
// A forked child's thread is a copy of the forking one: the lines it holds
// are the parent's, which sends them itself. (Its holds stay, for the
// releases still to come on its stack.)
struct HeldLinesForkHook {
    HeldLinesForkHook() { pthread_atfork(nullptr, nullptr, [] { t_heldLines.clear(); }); }
} g_heldLinesForkHook;

// Hands one line to the receiver or writes it out.
bool Write(LogSystem* log, uint32_t source, uint8_t subject, uint8_t level, uint8_t type,
           const char* text, uint32_t length) {
    // The receiver may be set or cleared by another thread at any time.
    LogReceiver* receiver = __atomic_load_n(&log->logReceiverObj, __ATOMIC_ACQUIRE);
    if (receiver && t_lineHolds > 0) {
        t_heldLines.push_back(Pending{source, subject, level, type, std::string(text, length)});
        return true;
    }
    if (receiver) {
        LogEntry* entry = static_cast<LogEntry*>(malloc(length + HEADSIZE + 1));
        if (!entry)
            return false;
        entry->size = length + HEADSIZE + 1;
        entry->cid = LOGENTRYID;
        entry->time = GetTimeNow();
        entry->source = source;
        entry->subject = subject;
        entry->level = level;
        entry->type = type;
        entry->reserved = 0;
        entry->setText(text, length);
        return receiver->logEntry(entry);
    }

    if (type == LOGDEBUG) {
        std::string line = PrintTimeNowString(true, true, true);
        line += " [DEBUG] ";
        line.append(text, length);
        line += '\n';
        fwrite(line.data(), 1, line.size(), stdout);
        fflush(stdout);
        return true;
    }

    const char* path = log->logfile;
    bool toFile = path && path[0];
    if (toFile || log->printToStdOut) {
        std::string line = PrintTimeNowString(true, true, true);
        line += ' ';
        line.append(text, length);
        line += '\n';
        if (toFile) {
            FILE* f = fopen(path, "ae");  // close-on-exec: no child gets it
            if (f) {
                fwrite(line.data(), 1, line.size(), f);
                fclose(f);
            }
        }
        // Each line goes out when it is made, also when the output is a
        // file or a pipe (block-buffered): a program that waits for a line
        // sees it without the writer having to end first.
        if (log->printToStdOut) {
            fwrite(line.data(), 1, line.size(), stdout);
            fflush(stdout);
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// LogEntry

char* LogEntry::getText(uint32_t& len) {
    if (size <= HEADSIZE) {
        len = 0;
        return nullptr;
    }
    len = size - HEADSIZE;
    return reinterpret_cast<char*>(this) + HEADSIZE;
}

bool LogEntry::setText(const char* text, uint32_t len) {
    if (!text || len == 0 || size <= HEADSIZE + 1 || len > size - HEADSIZE - 1)
        return false;
    char* dst = reinterpret_cast<char*>(this) + HEADSIZE;
    memcpy(dst, text, len);
    dst[len] = 0;
    return true;
}

std::string LogEntry::toJSON() {
    uint32_t n = BoundedTextLength(this);
    std::string text = n ? std::string(reinterpret_cast<char*>(this) + HEADSIZE, n) : std::string();
    return StringFormat("{ \"time\": %llu, \"level\": %u, \"source\": %u, \"subject\": %u, "
                        "\"type\": %u, \"text\": \"%s\" }",
                        static_cast<unsigned long long>(time), level, source, subject, type,
                        EncodeJSON(text).c_str());
}

std::string LogEntry::toXML() {
    uint32_t n = BoundedTextLength(this);
    std::string text = n ? std::string(reinterpret_cast<char*>(this) + HEADSIZE, n) : std::string();
    return StringFormat("<entry time=\"%llu\" level=\"%u\" source=\"%u\" subject=\"%u\" "
                        "type=\"%u\" text=\"%s\" />\n",
                        static_cast<unsigned long long>(time), level, source, subject, type,
                        toXMLStringUTF8(text).c_str());
}

// ---------------------------------------------------------------------------
// LogSystem

LogSystem* LogSystem::LogSingleton = nullptr;

LogSystem::LogSystem() : logReceiverObj(nullptr), logfile(nullptr), printToStdOut(true) {
    for (uint8_t i = 0; i < LOG_MAXCOUNT; i++) {
        logLevelVerbose[i] = 1;
        logLevelDebug[i] = 0;
    }
}

LogSystem::~LogSystem() {
    delete[] logfile;
    logfile = nullptr;
}

// The process-exit teardown's end of the log (UtilsTeardown.cpp): the log is
// taken away, so that a later log call makes a fresh one, but not freed: a
// thread the teardown cannot end (a program's own thread inside the kit
// while the process exits) may still be inside a log call on it. It stays
// reachable for the process's life.
void RetireLog();
void RetireLog() {
    LogSystem* log = __atomic_exchange_n(&LogSystem::LogSingleton, nullptr, __ATOMIC_ACQ_REL);
    if (!log)
        return;
    static std::mutex* lock = new std::mutex();
    static std::vector<LogSystem*>* retired = new std::vector<LogSystem*>();
    std::lock_guard<std::mutex> hold(*lock);
    retired->push_back(log);
}

bool LogSystem::SetLogReceiver(LogReceiver* rec) {
    __atomic_store_n(&Instance()->logReceiverObj, rec, __ATOMIC_RELEASE);
    return true;
}

bool LogSystem::SetLogLevelVerbose(uint8_t level) {
    LogSystem* log = Instance();
    for (uint8_t i = 0; i < LOG_MAXCOUNT; i++)
        log->logLevelVerbose[i] = level;
    return true;
}

bool LogSystem::SetLogLevelVerbose(uint8_t subject, uint8_t level) {
    LogSystem* log = Instance();
    if (subject >= LOG_MAXCOUNT)
        return false;
    log->logLevelVerbose[subject] = level;
    return true;
}

bool LogSystem::SetLogLevelDebug(uint8_t level) {
    LogSystem* log = Instance();
    for (uint8_t i = 0; i < LOG_MAXCOUNT; i++)
        log->logLevelDebug[i] = level;
    return true;
}

bool LogSystem::SetLogLevelDebug(uint8_t subject, uint8_t level) {
    LogSystem* log = Instance();
    if (subject >= LOG_MAXCOUNT)
        return false;
    log->logLevelDebug[subject] = level;
    return true;
}

bool LogSystem::SetLogFileOutput(const char* logfile, bool printOut) {
    LogSystem* log = Instance();
    char* old = log->logfile;
    if (logfile && logfile[0]) {
        size_t n = strlen(logfile);
        char* copy = new char[n + 1];
        memcpy(copy, logfile, n + 1);
        log->logfile = copy;
    } else {
        log->logfile = nullptr;
    }
    delete[] old;
    log->printToStdOut = printOut;
    return true;
}

bool LogSystem::LogSystemPrint(uint32_t source, uint8_t subject, uint8_t level,
                               const char* formatstring, ...) {
    LogSystem* log = Instance();
    if (subject >= LOG_MAXCOUNT)
        return false;  // outside the level tables
    if (log->logLevelVerbose[subject] < level)
        return true;
    va_list args;
    va_start(args, formatstring);
    bool result = Emit(log, source, subject, level, LOGPRINT, formatstring, args);
    va_end(args);
    return result;
}

bool LogSystem::LogSystemPrintWhole(uint32_t source, uint8_t subject, uint8_t level,
                                    const char* formatstring, ...) {
    LogSystem* log = Instance();
    if (subject >= LOG_MAXCOUNT)
        return false;
    if (log->logLevelVerbose[subject] < level)
        return true;
    va_list args;
    va_start(args, formatstring);
    bool result = Emit(log, source, subject, level, LOGPRINT, formatstring, args, false);
    va_end(args);
    return result;
}

void LogSystem::HoldLines() { t_lineHolds++; }

void LogSystem::ReleaseLines() {
    if (t_lineHolds == 0 || --t_lineHolds > 0 || t_heldLines.empty())
        return;
    std::vector<Pending> lines;
    lines.swap(t_heldLines);
    LogSystem* log = Instance();
    for (const Pending& p : lines)
        Write(log, p.source, p.subject, p.level, p.type, p.text.data(), static_cast<uint32_t>(p.text.size()));
}

bool LogSystem::LogSystemDebug(uint32_t source, uint8_t subject, uint8_t level,
                               const char* formatstring, ...) {
    LogSystem* log = Instance();
    if (subject >= LOG_MAXCOUNT)
        return false;
    if (log->logLevelDebug[subject] < level)
        return true;
    va_list args;
    va_start(args, formatstring);
    bool result = Emit(log, source, subject, level, LOGDEBUG, formatstring, args);
    va_end(args);
    return result;
}

}  // namespace utils
}  // namespace tevaku
