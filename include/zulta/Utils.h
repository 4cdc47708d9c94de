// Utils: the kit's operating-system layer (namespace tevaku::utils).
//
// The header is arranged by topic; each topic keeps its declarations
// between its own BEGIN/END markers.
#ifndef ZULTA_UTILS_H
#define ZULTA_UTILS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <string>
#include <vector>
#include <list>
#include <map>

// ==== BEGIN text helpers ====
namespace tevaku {
namespace utils {

// Search and compare.
const char* stristr(const char* str, const char* substr, uint32_t len = 0);
const char* laststrstr(const char* str1, const char* str2);
const char* laststristr(const char* str1, const char* str2);
bool TextStartsWith(const char* str, const char* start, bool caseSensitive = true);
bool TextEndsWith(const char* str, const char* end, bool caseSensitive = true);
bool GetNextLineEnd(const char* str, uint32_t size, uint32_t& len, uint32_t& crSize);

// Copy and in-place edit.
uint32_t strcpyavail(char* dst, const char* src, uint32_t maxlen, bool copyAvailable);
uint32_t TextReplaceCharsInPlace(char* str, uint32_t size, char find, char replace);
void PrintBinary(void* p, uint32_t size, bool asInt, const char* title);

// Case and trimming. Every trim here, those of the splitters and the line
// breaker included, counts only the ASCII blanks (bytes 0x01 to 0x20) as
// blank and keeps every other byte, so a multibyte character at either end
// stays whole. The Ascii forms are the same trims under their older names.
std::string TextCapitalise(const char* text);
std::string TextUppercase(const char* text);
std::string TextLowercase(const char* text);
std::string TextTrim(const char* text);
std::string TextTrimQuotes(const char* text);
std::string TextTrimAscii(const char* text);
std::string TextTrimQuotesAscii(const char* text);

// Splitting.
std::vector<std::string> TextListSplit(const char* text, const char* split, bool keepEmpty = true,
                                       bool autoTrim = false);
std::vector<std::string> TextListSplitLines(const char* text, bool keepEmpty = true,
                                            bool autoTrim = false);
std::map<std::string, std::string> TextMapSplit(const char* text, const char* outersplit,
                                                const char* innersplit);
std::multimap<std::string, std::string> TextMultiMapSplit(const char* text,
                                                          const char* outersplit,
                                                          const char* innersplit);

// Joining.
std::string TextJoin(std::vector<std::string>& list, const char* split, uint32_t start = 0,
                     uint32_t count = 0);
std::string TextJoin(std::list<std::string>& list, const char* split, uint32_t start = 0,
                     uint32_t count = 0);
std::string TextVectorConcat(std::vector<std::string> vect, const char* sep,
                             bool allowEmpty = true);
std::string TextJoin(std::map<std::string, std::string>& map, const char* innersplit,
                     const char* outersplit, bool keyquotes, bool valquotes);

// Line breaking.
std::vector<std::string> TextListBreakLines(const char* text, uint32_t maxLineLength = 80);
std::string TextListBreakLines(const char* text, uint32_t maxLineLength, const char* breakstr);

}  // namespace utils
}  // namespace tevaku
// ==== END text helpers ====

// ==== BEGIN number conversions ====
namespace tevaku {
namespace utils {

// Numbers to text (digits 0-9a-z, bases 2 to 36; result needs up to 66 bytes).
char* Int2Ascii(int64_t value, char* result, uint16_t size, uint8_t base);
char* Uint2Ascii(uint64_t value, char* result, uint16_t size, uint8_t base);
// Byte-order mark, each byte widened to 16 bits, two zero bytes; array new.
unsigned char* Ascii2UTF16LE(const char* ascii, uint32_t len, uint32_t& size);

// Text to numbers over the byte range start..end (end inclusive, 0 = to the end).
int64_t Ascii2Int64(const char* ascii, uint32_t start, uint32_t end);
uint64_t Ascii2Uint64(const char* ascii, uint32_t start, uint32_t end);
uint64_t AsciiHex2Uint64(const char* ascii, uint32_t start, uint32_t end);
int32_t Ascii2Int32(const char* ascii, uint32_t start, uint32_t end);
uint32_t Ascii2Uint32(const char* ascii, uint32_t start, uint32_t end);
uint32_t AsciiHex2Uint32(const char* ascii, uint32_t start, uint32_t end);
double Ascii2Float64(const char* ascii, uint32_t start, uint32_t end);
bool IsTextNumeric(const char* ascii, uint32_t start, uint32_t end);
// Bytes start..end inclusive as a new text (array new).
char* TextSubstringCopy(const char* ascii, uint32_t start, uint32_t end);

// JSON string contents. EncodeJSON escapes quote, backslash and control
// characters and writes each byte that starts no UTF-8 character as U+FFFD.
std::string EncodeJSON(std::string str);
std::string DecodeJSON(std::string str);
// A double as a JSON number printed with format (one double), or null for
// NaN and the infinities, which JSON cannot hold.
std::string JSONNumber(double value, const char* format = "%.6f");

// Random values from the process-wide generator.
bool SeedRandomValues(uint32_t seedvalue = 0);
double RandomValue();
double RandomValue(double max);
double RandomValue(double from, double to);
double RandomValue(double from, double to, double interval);
int64_t RandomInt(int64_t from, int64_t to);

// Byte counts for people.
std::string BytifySize(double val);
std::string BytifySizes(double val1, double val2);
std::string BytifyRate(double val);
std::string BytifyRates(double val1, double val2);

// Registry operations: this platform has no registry.
int32_t ReadRegistryDWORD(const char* key);
int64_t ReadRegistryQWORD(const char* key);
std::string ReadRegistryString(const char* key);
bool WriteRegistryDWORD(const char* key, int32_t value);
bool WriteRegistryQWORD(const char* key, int64_t value);
bool WriteRegistryString(const char* key, const char* value);
bool DeleteRegistryKey(const char* key);
bool DeleteRegistryTree(const char* key);
bool CopyRegistryTree(const char* entry, const char* newName);
bool RenameRegistryTree(const char* entry, const char* newName);

}  // namespace utils
}  // namespace tevaku
// ==== END number conversions ====

// ==== BEGIN text formatting ====
namespace tevaku {
namespace utils {

// printf-style formatting. The sized form and StringFormatVA return memory
// from vasprintf, released by the caller with free().
std::string StringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
char* StringFormat(uint32_t& size, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* StringFormatVA(uint32_t& size, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
bool StringFormatInto(char* dst, uint32_t maxsize, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Replacing in place; each returns the number of replacements.
uint32_t StringSingleReplace(std::string& text, std::string key, std::string value,
                             bool onlyFirst);
uint32_t StringMultiReplace(std::string& text, std::map<std::string, std::string>& map,
                            bool onlyFirst);
// Repeats the block between "<!-- start:name -->" and "<!-- end:name -->" once per map.
uint32_t StringScriptReplace(std::string& text, std::string name,
                             std::list<std::map<std::string, std::string>>& list);

// Indentation and structured joins.
std::string TextIndent(const char* text, const char* indent);
std::string TextUnindent(const char* text);
std::string TextJoinJSON(std::map<std::string, std::string>& map);
// TextJoinXML writes each value escaped for XML (see toXMLStringUTF8 in
// xml_parser.h) and each key as the attribute name: ASCII letters, digits,
// "_", "-", "." and the Latin-1 letters stand as they are, every other
// character (or a digit, "-" or "." first) becomes an underscore; the key
// "xmlns" is written "_xmlns" so that no reader takes it for a namespace
// declaration.
std::string TextJoinXML(std::map<std::string, std::string>& map, const char* innernodeName,
                        const char* outernodeName);

// Length (2 to 4) of the well-formed UTF-8 character of more than one byte
// that starts at p, of which at most n bytes may be read, or 0 when the byte
// there starts none: an ASCII byte, a byte that cannot start one, a sequence
// cut short, an overlong form, a surrogate or a code point past U+10FFFF.
// When codePoint is given and a character is found, it receives its value.
size_t UTF8MultiByteLength(const unsigned char* p, size_t n, uint32_t* codePoint = nullptr);
// The same for the character at text[i] (i < text.size()).
size_t UTF8MultiByteLength(const std::string& text, size_t i, uint32_t* codePoint = nullptr);
// How many of the first len bytes of text a field of max bytes keeps: len
// when it fits, else max, or fewer so that a UTF-8 character that would not
// fit whole is left out whole rather than cut.
size_t UTF8FitLength(const char* text, size_t len, size_t max);

// Command lines.
std::vector<std::string> TextCommandlineSplit(const char* cmdline);
char** SplitCommandline(const char* cmdline, int& argc);
wchar_t** SplitCommandlineW(const char* cmdline, int& argc);
bool DeleteCommandline(char** argv, int argc);
bool DeleteCommandline(wchar_t** argv, int argc);

// Small helpers.
unsigned char Hex2Char(const char* str);
unsigned char Dec2Char(const char* str);
int8_t CompareFloats(double a, double b);
int32_t CRC32(const char* addr, uint32_t length, int32_t crc);

}  // namespace utils
}  // namespace tevaku
// ==== END text formatting ====

// ==== BEGIN log ====
#include <ctime>

namespace tevaku {
namespace utils {

// Wall-clock helpers for the platform's timed waits (defined with the clock).
// CalcTimeout fills an absolute wall-clock deadline ms milliseconds from now;
// GetTime is the wall clock in microseconds since 1970-01-01.
bool CalcTimeout(timespec& timeout, uint32_t ms);
uint64_t GetTime();
// CalcMonotonicTimeout fills an absolute CLOCK_MONOTONIC deadline ms
// milliseconds from now, for waits that a step of the wall clock must not
// lengthen or cut short (pthread_mutex_clocklock, sem_clockwait).
bool CalcMonotonicTimeout(timespec& timeout, uint32_t ms);

// Log subjects; each has its own verbose and debug level.
const uint8_t LOG_NOTOPIC = 0;
const uint8_t LOG_SYSTEM = 1;
const uint8_t LOG_NETWORK = 2;
const uint8_t LOG_MEMORY = 3;
const uint8_t LOG_PROCESS = 4;
const uint8_t LOG_TOPIC5 = 5;
const uint8_t LOG_TOPIC6 = 6;
const uint8_t LOG_TOPIC7 = 7;
const uint8_t LOG_TOPIC8 = 8;
const uint8_t LOG_TOPIC9 = 9;
const uint8_t LOG_TOPIC10 = 10;
const uint8_t LOG_TOPIC11 = 11;
const uint8_t LOG_SPACE = LOG_TOPIC7;      // the component runtime's space
const uint8_t LOG_COMPONENT = LOG_TOPIC8;  // lines logged by cranks
const uint8_t LOG_MAXCOUNT = 12;

// Entry types.
const uint8_t LOGPRINT = 1;
const uint8_t LOGDEBUG = 2;

// One log message as a flat record (wire format, also carried between
// processes). Always built in malloc'ed memory of `size` bytes and released
// with free() by whoever owns it.
struct LogEntry {
    uint32_t size;    // 24 + text length + 1
    uint32_t cid;     // LOGENTRYID
    uint64_t time;    // GetTimeNow() at creation
    uint32_t source;  // sender id, 0 for the kit itself
    uint8_t subject;
    uint8_t level;
    uint8_t type;     // LOGPRINT or LOGDEBUG
    uint8_t reserved;

    // The text at offset 24; len becomes size - 24 (text plus terminator).
    // Null with len 0 when the record holds no room for a text.
    char* getText(uint32_t& len);
    // Copies len bytes and a terminator; false when they do not fit.
    bool setText(const char* text, uint32_t len);
    std::string toJSON();
    std::string toXML();
};

// Destination of log entries in place of the text lines. The receiver owns
// every entry handed to it and releases it with free().
class LogReceiver {
public:
    virtual bool logEntry(LogEntry* entry) = 0;
};

// The process-wide log. All operations are static and create the single
// instance on first use.
class LogSystem {
public:
    static LogSystem* LogSingleton;

    uint8_t logLevelVerbose[LOG_MAXCOUNT];
    uint8_t logLevelDebug[LOG_MAXCOUNT];
    LogReceiver* logReceiverObj;  // not owned
    char* logfile;                // owned, array new
    bool printToStdOut;

    LogSystem();
    ~LogSystem();

    static bool SetLogReceiver(LogReceiver* rec);
    static bool SetLogLevelVerbose(uint8_t level);
    static bool SetLogLevelVerbose(uint8_t subject, uint8_t level);
    static bool SetLogLevelDebug(uint8_t level);
    static bool SetLogLevelDebug(uint8_t subject, uint8_t level);
    static bool SetLogFileOutput(const char* logfile, bool printOut);
    static bool LogSystemPrint(uint32_t source, uint8_t subject, uint8_t level,
                               const char* formatstring, ...)
        __attribute__((format(printf, 4, 5)));
    // A line whose numbers a reader adds up (a report of counts): written
    // at once, never held back nor folded into a repeat count.
    static bool LogSystemPrintWhole(uint32_t source, uint8_t subject, uint8_t level,
                                    const char* formatstring, ...)
        __attribute__((format(printf, 4, 5)));
    static bool LogSystemDebug(uint32_t source, uint8_t subject, uint8_t level,
                               const char* formatstring, ...)
        __attribute__((format(printf, 4, 5)));
    // Between HoldLines and its ReleaseLines, the lines this thread logs for
    // a receiver are kept and handed to it by the last ReleaseLines of the
    // thread: a thread holding a region lock holds its lines, since a
    // receiver may post them into that same region.
    static void HoldLines();
    static void ReleaseLines();

private:
    LogSystem(const LogSystem&) = delete;
    LogSystem& operator=(const LogSystem&) = delete;
};

}  // namespace utils

// The log is used throughout the kit; its names are visible in tevaku too.
using utils::LogEntry;
using utils::LogReceiver;
using utils::LogSystem;
using utils::LOG_NOTOPIC;
using utils::LOG_SYSTEM;
using utils::LOG_NETWORK;
using utils::LOG_MEMORY;
using utils::LOG_PROCESS;
using utils::LOG_TOPIC5;
using utils::LOG_TOPIC6;
using utils::LOG_TOPIC7;
using utils::LOG_TOPIC8;
using utils::LOG_TOPIC9;
using utils::LOG_TOPIC10;
using utils::LOG_TOPIC11;
using utils::LOG_SPACE;
using utils::LOG_COMPONENT;
using utils::LOG_MAXCOUNT;
using utils::LOGPRINT;
using utils::LOGDEBUG;

}  // namespace tevaku
// ==== END log ====

// ==== BEGIN thread primitives ====
#include <pthread.h>
namespace tevaku {
namespace utils {

typedef void* (*THREAD_FUNCTION)(void*);
typedef void (*ShutdownSignalCallback)(int signal, int count);

const uint32_t THREAD_STATS_OFF = 0;
const uint32_t THREAD_STATS_AUTO = 1;
const uint32_t THREAD_STATS_ADHOC = 2;

const int CNSPRIORITY = 90;
const int FACTORYPRIORITY = 90;

// Threads are started joinable with deferred cancellation; the kit keeps
// track of each thread it started so that a thread that has ended but was
// not joined yet reads as not running. The new thread starts with the
// caller's signal mask, as a plain POSIX thread does. (The threads the kit
// starts for itself block the asynchronous signals instead: SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1/2, SIGALRM, SIGCHLD and the like. A child process
// that the kit's launchers start from such a thread, or that it forks, gets
// the mask of the program's thread that started the kit's thread.)
bool CreateThread(THREAD_FUNCTION func, void* args, pthread_t& thread, uint32_t& osID);
// For tests that must place a thread: the next CreateThread of the calling
// thread runs the new thread on the given stack (which the caller keeps
// until that thread has been joined). One use; null clears it.
void UseStackForNextThread(void* stack, size_t size);
bool CheckForThreadFinished(pthread_t thread);
bool IsThreadRunning(pthread_t thread);
bool ReapThread(pthread_t& thread);
bool TryReapThread(pthread_t& thread);
bool WaitForThreadToFinish(pthread_t thread, uint32_t timeoutMS);
bool TerminateThread(pthread_t thread);
bool PauseThread(pthread_t thread);
bool ContinueThread(pthread_t thread);
bool SignalThread(pthread_t thread, int32_t signal);
bool GetCurrentThread(pthread_t& thread);
bool GetCurrentThreadUniqueID(uint32_t& id);
bool GetCurrentThreadOSID(uint32_t& id);
uint32_t GetThreadStatColAbility();

// Holds cancellation off for one pass of a thread's loop, from its
// construction (where a pending cancel is taken first) until allow() or its
// end: the thread registry's shutdown at process end then cancels a loop
// only between passes, where it holds nothing and leaves no frame to unwind
// (cancelled inside a wait, it would unwind through lock holders and queue
// frames, or end with a lock taken again).
class CancelOnlyBetweenPasses {
public:
    CancelOnlyBetweenPasses() : state(PTHREAD_CANCEL_ENABLE), held(true) {
        pthread_testcancel();
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    }
    ~CancelOnlyBetweenPasses() { allow(); }
    void allow() {
        if (held)
            pthread_setcancelstate(state, nullptr);
        held = false;
    }
    CancelOnlyBetweenPasses(const CancelOnlyBetweenPasses&) = delete;
    CancelOnlyBetweenPasses& operator=(const CancelOnlyBetweenPasses&) = delete;

private:
    int state;
    bool held;
};

bool GetCPUTicks(pthread_t thread, uint64_t& ticks);
bool GetCPUTicks(uint64_t& ticks);
bool GetProcessCPUTicks(uint32_t pid, uint64_t& ticks);
bool GetProcessCPUTicks(uint64_t& ticks);
bool GetOSCPUUsage(double& percentUse);
bool GetProcAndOSCPUUsage(uint32_t pid, double& procPercentUse, double& osPercentUse,
                          uint64_t& prevOSTicks, uint64_t& prevOSIdleTicks,
                          uint64_t& prevProcTicks);
bool GetProcAndOSCPUUsage(double& procPercentUse, double& osPercentUse, uint64_t& prevOSTicks,
                          uint64_t& prevOSIdleTicks, uint64_t& prevProcTicks);

int ToOSPriority(int pri);
int FromOSPriority(int pri);
bool SetThreadPriority(pthread_t thread, uint16_t priority);
bool GetThreadPriority(pthread_t thread, uint16_t& priority);

bool BlockShutdownSignals();
bool StartSignalThread(ShutdownSignalCallback callback);
bool StopSignalThread();

bool Sleep(uint32_t ms);
std::list<std::string> GetProgramTrace();
std::string PrintProgramTrace(uint32_t startLine = 0, uint32_t endLine = 0);

int32_t AtomicIncrement32(volatile int32_t& value);
int32_t AtomicDecrement32(volatile int32_t& value);
int64_t AtomicIncrement64(volatile int64_t& value);
int64_t AtomicDecrement64(volatile int64_t& value);

uint32_t GetLocalProcessID();
bool GetDesktopSize(uint32_t& width, uint32_t& height);
bool RenameConsoleWindow(const char* title, bool prefix = false);
bool MoveConsoleWindow(int32_t x, int32_t y, int32_t w, int32_t h);

}  // namespace utils
}  // namespace tevaku
// ==== END thread primitives ====

// ==== BEGIN shared-memory segments ====
namespace tevaku {
namespace utils {

const uint32_t MAXSHMEMNAMELEN = 1024;
// Access mode given to new segments, named locks, events and semaphores
// (owner and group may read and write).
const uint32_t SHARED_OBJECT_DEFAULT_MODE = 0660;

// Mode applied (with fchmod, so the umask does not narrow it) to the shared
// objects this process creates from now on; returns the previous mode.
uint32_t SetSharedObjectMode(uint32_t mode);
uint32_t GetSharedObjectMode();

// An existing shared object (segment, lock, event, semaphore file) is used
// only when it belongs to this user or to root and grants no access (to
// its owner, group or others) beyond the mode above; otherwise a line names
// the object and the
// reason, and the result is false. Checks fd with fstat, or path with stat
// when fd is negative.
bool SharedObjectFileTrusted(int fd, const char* path);

// The object behind segment name N is the POSIX shared-memory object
// "/Shmem_N". A mapping made by Create is an owner's mapping, one made by Open
// an attachment.
char* CreateSharedMemorySegment(const char* name, uint64_t size, bool force);
// Null when the object is missing or shorter than size (size 0: its length).
char* OpenSharedMemorySegment(const char* name, uint64_t size);
// Making or growing a segment reserves all its pages, so a full /dev/shm
// fails the make (null) rather than kill a process at its first write with
// SIGBUS. When the last make of the calling thread failed so, its size
// (needed) and the free and total bytes of /dev/shm then; needed 0 else.
struct SharedMemoryShortfall {
    uint64_t needed = 0;
    uint64_t free = 0;
    uint64_t total = 0;
};
SharedMemoryShortfall LastSharedMemoryShortfall();
// Forgets the calling thread's last shortfall (before a call that may or
// may not make a segment).
void ClearSharedMemoryShortfall();
// Empty when this process may open the segment of that name (or it does not
// exist); otherwise says whose it is and why this user may not open it.
std::string SharedMemoryAccessProblem(const char* name);
// Whether anything bears the name of segment name (whatever it is, whoever
// made it).
bool SharedMemorySegmentExists(const char* name);
// Makes a segment whose content init sets up before any other process can
// open it: the object is built under a temporary name and given its own name
// only when ready. When another process gave the name first, that object is
// opened instead and made is false.
char* PublishSharedMemorySegment(const char* name, uint64_t size, bool (*init)(char*), bool& made);
// The same for a POSIX shared-memory object given by its own name ("/..."),
// without a record of the mapping (the caller unmaps it). id, when given,
// receives the identity of the object mapped.
struct SharedObjectIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
};
char* PublishSharedObject(const char* objectName, uint64_t size, bool (*init)(char*), bool& made,
                          SharedObjectIdentity* id);
char* OpenSharedObject(const char* objectName, uint64_t size, SharedObjectIdentity* id);
// True while the name still leads to the object of that identity (false
// once the name was removed, or given to another object).
bool SharedObjectBearsName(const char* objectName, const SharedObjectIdentity& id);
// Unmaps; the name is removed only for an owner's mapping.
bool CloseSharedMemorySegment(char* data, uint64_t size);
// Unmaps and keeps the name, whoever made the mapping.
bool DetachSharedMemorySegment(char* data, uint64_t size);
// Unmaps and removes the name, whoever made the mapping.
bool DestroySharedMemorySegment(char* data, uint64_t size);
// Removes the segments and named semaphores whose first number field is
// port, and the port's lock file (PortLockFile) when no process holds it.
void ClearStaleSharedSegments(uint16_t port);
// The first segment or named semaphore of port (by its first number field)
// that this process would refuse (not a plain file, another user's, or
// granting more than the objects' mode), named with its owner and what to
// do; empty when there is none.
std::string PortObjectProblem(uint16_t port);

// A node's hold on its port: a POSIX record lock (fcntl F_SETLK) on the
// file PortLockFile(port). It is taken or refused in one step, so one
// process at most holds a port; the kernel drops it the moment the holding
// process ends, however it ends, and a forked child does not inherit it.
// The file itself is only removed by its holder (or while nobody holds it).
std::string PortLockFile(uint16_t port);
// Takes the port for this process: true once held. False when another
// process holds it (holder: its pid, 0 when it cannot be told; readLock,
// when given: it holds a read lock, which no node takes), when this
// process holds it already (holder: this process), or when the lock file
// cannot be made or opened (holder 0). The file is never opened through a
// link, and is refused (errno EPERM) unless it is a plain file of this
// user or root granting no more than GetSharedObjectMode.
bool ClaimPort(uint16_t port, uint32_t& holder, bool* readLock = nullptr);
// Why the last ClaimPort of this thread refused the lock file itself (a
// link, another user's file, a wide mode), naming its owner; empty else.
std::string PortLockProblem();
// Names the lock file of port with its owner and process pid, which holds
// it, with that process's user.
std::string PortLockHolderText(uint16_t port, uint32_t pid);
// Gives up this process's hold on port; with removeFile the lock file is
// removed first, while still held.
void ReleasePort(uint16_t port, bool removeFile);
// The process that holds port: this process's pid when it holds it, 0 when
// none does (or the lock file cannot be read).
uint32_t PortHolder(uint16_t port);
// The same without the log line; the number of objects removed.
uint32_t RemovePortObjects(uint16_t port);
// Forgets every address record (the mappings stay); used at process exit.
void ClearSharedMemoryRecords();

}  // namespace utils
}  // namespace tevaku
// ==== END shared-memory segments ====

// ==== BEGIN locks ====
#include <semaphore.h>
#include <zulta/UtilsLockOrder.h>
namespace tevaku {
namespace utils {

const uint32_t MUTEXMEMSIZE = 64;
const uint32_t EVENTMEMSIZE = 256;
const uint32_t SEMAPHOREMEMSIZE = 256;
const uint32_t MUTEX_INVALID = 0;

// Recursive lock, local to the process or named ("Mutex_<name>" segment) and
// shared by every process that uses the name. Named locks are robust: when a
// holder dies, the next enter recovers the lock and succeeds.
class Mutex {
public:
    Mutex();
    // A local lock of the given place in the lock order.
    explicit Mutex(LockRank rank);
    Mutex(const char* name, bool force);
    // Without mayCreate a named lock that does not exist is not made: the
    // object then holds none (mutex is null) and every enter fails.
    Mutex(const char* name, bool force, bool mayCreate);
    // A named lock that this object initialised is destroyed and its name
    // removed; one that was only attached is unmapped and its name kept.
    ~Mutex();

    bool enter();
    bool enter(uint32_t timeout, const char* errorMsg);
    // As enter(timeout, ...), but a time-out is not logged (the caller
    // waits in slices and says itself when it gives up). *timedOut, when
    // given, tells a time-out from a failure that waiting longer cannot mend.
    bool tryEnter(uint32_t timeout, bool* timedOut = nullptr);
    bool leave();
    bool setCancelSafe(bool on);
    // Unmaps a named lock and keeps its name, whoever initialised it; the
    // object holds no lock afterwards. False for a local lock.
    bool detach();
    // Whether the calling thread holds the lock (the holder is recorded at
    // every take).
    bool heldHere() const;

    char* name;
    bool created;
    uint32_t osid;
    uint32_t total;
    uint32_t count;
    pthread_mutex_t* mutex;
    // Its place in the lock order (LockRank), set before the lock is used.
    uint8_t rank = LOCKRANK_NONE;

private:
    bool timedEnter(uint32_t timeout, const char* errorMsg, bool logTimeout, bool* timedOut);
    bool cancelMarked;  // in the cancel-safe set
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
};

// A Mutex had for the life of a scope and left on every path out of it.
// The take is bounded, and whether it was had is asked where it is taken:
//     MutexHold hold(apiMutex, API_LOCK_MS, "isRunning");
//     if (!hold)
//         return false;
// With a label a take that runs out is logged with it; without one it is
// not (the caller says itself what it gives up). release() leaves the lock
// before the scope ends, take() takes it (again); a hold made without a
// time is not taken yet:
//     MutexHold hold(apiMutex);
//     if (!call || !hold.take(API_LOCK_MS, "emitSignal"))
//         return false;
// A take with no time-out (MutexHold::UNTIMED) waits until the lock is had;
// only a lock that cannot be taken at all (none attached) is not had then:
//     MutexHold hold(threadPoolMutex, MutexHold::UNTIMED);
class MutexHold {
public:
    enum Untimed { UNTIMED };
    explicit MutexHold(Mutex& m) : m(m), had(false) {}
    MutexHold(Mutex& m, Untimed) : m(m), had(m.enter()) {}
    MutexHold(Mutex& m, uint32_t timeoutMS, const char* label) : m(m), had(m.enter(timeoutMS, label)) {}
    MutexHold(Mutex& m, uint32_t timeoutMS) : m(m), had(m.tryEnter(timeoutMS)) {}
    ~MutexHold() { release(); }
    explicit operator bool() const { return had; }
    void release() {
        if (had) {
            had = false;
            m.leave();
        }
    }
    // True when the lock is had (also when it already was).
    bool take(uint32_t timeoutMS, const char* label) {
        if (!had)
            had = m.enter(timeoutMS, label);
        return had;
    }
    bool take(Untimed) {
        if (!had)
            had = m.enter();
        return had;
    }

private:
    Mutex& m;
    bool had;
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;
};

// Counting semaphore, local (starts at 0) or the named POSIX semaphore
// "/Semaphore_<name>" (created with count 1; made ready under a temporary
// name and linked into place). Destroying a named one closes it and keeps
// its name; DestroySemaphore removes the name.
class Semaphore {
public:
    explicit Semaphore(uint32_t maxCount);
    Semaphore(const char* name, uint32_t maxCount);
    ~Semaphore();

    bool wait();
    bool wait(uint32_t timeout);
    bool signal();
    // A named semaphore whose name was removed, or now leads to another
    // semaphore, no longer reaches the processes that open the name.
    bool bearsName() const;

    char* name;
    bool created;
    sem_t* semaphore;
    SharedObjectIdentity identity;

private:
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
};

// Broadcast event, local or named (segment "Event_<name>"). A signal with no
// waiter is lost. A named event's pthread objects are destroyed (and its name
// removed) only by the object that initialised them.
class Event {
public:
    Event();
    explicit Event(const char* name);
    ~Event();

    bool waitNext();
    bool waitNext(uint32_t timeout);
    // As waitNext(timeout), but false at once when stop is set: a signal()
    // made after stop was set is never missed.
    bool waitNextUnless(uint32_t timeout, const std::atomic<bool>& stop);
    bool signal();
    // Unmaps a named event and keeps its name; false for a local event.
    bool detach();

    char* name;
    bool created;
    pthread_cond_t* event;
    pthread_mutex_t* mutex;

private:
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
};

bool EnterMutex(const char* name, uint32_t ms, bool autocreate);
bool LeaveMutex(const char* name);
bool DestroyMutex(const char* name);
Semaphore* GetSemaphore(const char* name, bool autocreate);
bool WaitForSemaphore(const char* name, uint32_t ms, bool autocreate);
bool SignalSemaphore(const char* name);
bool DestroySemaphore(const char* name);
bool WaitForNextEvent(const char* name, uint32_t ms, bool autocreate);
bool SignalEvent(const char* name);
bool DestroyEvent(const char* name);

// Release the name registries and every object they hold (process exit).
void ClearSemaphoreRegistry();
void ClearEventRegistry();
void ClearMutexRegistry();

// The process-wide shared system instance (low 16 bits of the last set value).
extern uint16_t SharedSystemInstance;
bool SetSharedSystemInstance(uint32_t instance);
uint16_t GetSharedSystemInstance();

}  // namespace utils
}  // namespace tevaku
// ==== END locks ====

// ==== BEGIN bit fields ====
namespace tevaku {
namespace utils {

// Slot tables keep one bit per slot in 32-bit words: 1 is free, 0 occupied.
const uint32_t BITFREE = 1;
const uint32_t BITOCCUPIED = 0;

uint32_t Calc32BitFieldSize(uint32_t bitsize);
bool Reset32BitField(char* bitfield, uint32_t bytesize);
bool SetBit(uint32_t loc, bool value, char* bitfield, uint32_t bytesize);
bool SetBitN(uint32_t loc, uint32_t num, bool value, char* bitfield, uint32_t bytesize);
bool GetBit(uint32_t loc, const char* bitfield, uint32_t bytesize, bool& val);
bool GetFirstFreeBitLoc(const char* bitfield, uint32_t bytesize, uint32_t& loc);
bool GetFirstFreeBitLocN(const char* bitfield, uint32_t bytesize, uint32_t num, uint32_t& loc);
bool GetLastOccupiedBitLoc(const char* bitfield, uint32_t bytesize, uint32_t& loc);
std::string GetBitFieldAsString(const char* bitfield, uint32_t bytesize, uint32_t size);
std::string PrintBitFieldString(const char* bitfield, uint32_t bytesize, uint32_t size,
                                const char* title);

uint64_t ntoh64(const uint64_t* input);
uint64_t hton64(const uint64_t* input);

// The "utils" self-test: slot allocation on a 350-slot field.
bool UnitTest_Utils();

}  // namespace utils
}  // namespace tevaku
// ==== END bit fields ====

// ==== BEGIN files ====
namespace tevaku {
namespace utils {

// What a path names (file-kind codes).
const uint8_t NOSUCHFILE = 0;
const uint8_t STANDARDFILE = 1;
const uint8_t STANDARDDIR = 2;

struct FileDetails {
    bool doesExist = false;
    bool isDirectory = false;
    bool isReadable = false;
    bool isWritable = false;
    bool isExecutable = false;
    uint32_t size = 0;
    uint64_t lastAccessTime = 0;
    uint64_t lastModifyTime = 0;
    uint64_t creationTime = 0;
};

char* ReadAFile(const char* filename, uint32_t& length, bool binary = false);
char* ReadAFile(const char* dir, const char* filename, uint32_t& length, bool binary = false);
std::string ReadAFileString(std::string filename);
bool WriteAFile(const char* filename, const char* data, uint32_t length, bool binary = false);
bool WriteAFile(const char* dir, const char* filename, const char* data, uint32_t length,
                bool binary = false);
bool AppendToAFile(const char* filename, const char* data, uint32_t length, bool binary = false);
bool AppendToAFile(const char* dir, const char* filename, const char* data, uint32_t length,
                   bool binary = false);

// Files the kit creates in a directory that other users may write to (a
// recording, the self-test output). None of these follows a symbolic link in
// the last part of the path, and none writes into anything but a regular file
// of its own making: a link or other non-regular file found under the name is
// refused with a log line and left as it is.
//
// ReplaceAFile: the data goes to a new temporary file beside filename, made
// exclusively under a unique name; with sync it is flushed to the disk; it is
// then renamed over filename, and with sync the directory is flushed as well.
// At any moment filename holds either its old or its new content whole. On
// failure the temporary file is removed and filename is unchanged.
bool ReplaceAFile(const char* filename, const char* data, uint32_t length, bool sync);
// WriteANewFile: creates filename exclusively (an old regular file of that
// name is removed first) and writes the data; on failure nothing is left.
bool WriteANewFile(const char* filename, const char* data, uint32_t length);
// AppendToAFileSafely: appends to filename (created when missing); when the
// file is empty, prefix (when given) is written before the data. A failed or
// short append is undone: the file is cut back to its length before.
bool AppendToAFileSafely(const char* filename, const char* data, uint32_t length,
                         const char* prefix = nullptr);
// Flushes a file's or a directory's content to the disk.
bool SyncAFile(const char* path);
// Flushes the whole file system that holds path to the disk.
bool SyncAFileSystem(const char* path);

bool CopyAFile(const char* oldfilename, const char* newfilename, bool force = false);
bool CopyAFile(const char* olddir, const char* oldfilename, const char* newdir,
               const char* newfilename, bool force = false);
bool MoveAFile(const char* oldfilename, const char* newfilename, bool force = false);
bool MoveAFile(const char* olddir, const char* oldfilename, const char* newdir,
               const char* newfilename, bool force = false);
bool DeleteAFile(const char* filename, bool force);
bool DeleteAFile(const char* dir, const char* filename, bool force);
bool ChangeAFileAttr(const char* filename, bool read, bool write);

bool CreateADir(const char* dirname);
bool DeleteADir(const char* dirname, bool force);
bool DeleteFilesInADir(const char* dirname, bool force);
char* GetFileList(const char* dirname, const char* ext, uint32_t& count, bool fullpath,
                  uint32_t maxNameLen = 256);
FileDetails GetFileDetails(const char* filename);
bool DoesADirExist(const char* dirname);
bool DoesAFileExist(const char* filename);
std::string GetFilePath(const char* filename);
const char* GetFileBasename(const char* filename);
std::string GetCurrentDir();

}  // namespace utils
}  // namespace tevaku
// ==== END files ====

// ==== BEGIN processes ====
#include <climits>
#include <csignal>
#include <sched.h>
namespace tevaku {
namespace utils {

// Process status codes.
const uint8_t PROC_ERROR = 0;
const uint8_t PROC_TERMINATED = 1;
const uint8_t PROC_NOTSTARTED = 2;
const uint8_t PROC_RUNNING = 3;
const uint8_t PROC_TIMEOUT = 4;
// The return code of a child whose end this process cannot know: it was
// collected by another wait (a SIGCHLD handler of the program's own that
// waits for any child, SIGCHLD set to be ignored, or an earlier call here),
// or the pid is no child of this process. Never an exit status, a negated
// signal number or 0.
const int PROC_STATUS_UNKNOWN = INT_MIN;

const int NUM_PIPES = 2;
const int PARENT_WRITE_PIPE = 0;
const int PARENT_READ_PIPE = 1;
const int READ_FD = 0;
const int WRITE_FD = 1;
const uint32_t PROCBUFSIZE = 4096;
const uint32_t MAXCOMMANDLINELEN = 1024;

// Output pipes of a child started with capture (read ends; -1 = none).
struct ProcessData {
    int32_t outFD = -1;
    int32_t errFD = -1;
};

// Result of ProbeProcessWait.
struct ProcessWaitInfo {
    bool alive = false;         // exists and is neither a zombie nor dead
    bool waitExact = false;     // the answer about stdin is certain
    bool waitingStdin = false;  // a task of its process group sleeps reading fd 0
    uint64_t cpuTimeMs = 0;     // CPU time of the process group, milliseconds
};

// One start request handed to the launcher thread.
struct PosixLaunchRequest {
    const char* cmdline = nullptr;
    const char* initdir = nullptr;
    std::map<std::string, std::string>* env = nullptr;
    bool captureOutput = false;
    bool ignoreOutput = false;
    bool newProcessGroup = false;
    bool posixUseShell = false;
    int32_t posixParentDeathSig = 0;
    char** argv = nullptr;
    char** envp = nullptr;  // complete environment for the child, or null to inherit
    int32_t outPipe0 = -1, outPipe1 = -1, errPipe0 = -1, errPipe1 = -1;
    int32_t pid = -1;
    bool done = false;
    sigset_t signalMask;  // the child's signal mask (the program's thread's)
    // The caller's scheduling, set in a child the launcher forks for it.
    uint32_t callerOSID = 0;
    bool carryScheduling = false;
    bool carryAffinity = false;
    int32_t schedPolicy = 0;
    sched_param schedParam{};
    int32_t niceValue = 0;
    cpu_set_t affinity;
};

// Every child these functions start begins with the signal mask of the
// program's thread that asked for it: a call from a thread the kit started
// for itself (a space's pool thread running a crank, a beat) gives the
// child the mask of the program's thread behind that thread, never the kit
// thread's own, in which the asynchronous signals are blocked. SIGPIPE and
// SIGXFSZ start with their default action even where this process ignores
// them.
//
// Children with a parent-death signal (every NewProcess child, and a
// NewProcessEx child given one) are forked by the kit's launcher thread,
// which lives as long as the process: the signal comes when the process
// ends, not when the calling thread does. Such a child starts with the
// calling thread's scheduling policy and priority, CPU affinity and nice
// value, as a fork from that thread would (a policy set to reset on fork
// gives the default policy and a nice value of at least 0). The launcher
// runs with the default policy and the CPUs and nice value of the process's
// first thread; a nice value lower than the launcher's can be taken only
// with the privilege to lower it, and without it the child has the
// launcher's (so has the launcher itself, when the first launch came from a
// thread with a higher nice value than the first thread's). A
// thread waiting for the launcher is not cancelled before the launch is
// done.

// Called in a fork handler: on the launcher thread, the OS id of the thread
// it forks for (which waits for the fork: a handler must not wait for a
// lock that thread holds); 0 on any other thread.
uint32_t ForkRequesterOSID();

// Children with captured output, by process id (created on first use).
extern std::map<uint32_t, ProcessData*>* ProcessInformationMap;
// Pseudo-terminal masters of terminal children, by process id.
extern std::map<uint32_t, int32_t>* TerminalMasterMap;

// Runs a line through the shell and appends its standard output to
// *stdoutString; returns its exit status (128 + the signal number when a
// signal ended it), -1 when it could not be started, or PROC_STATUS_UNKNOWN
// when it ran and another wait collected its status.  initdir, timeout and
// stderrString have no effect.
int RunOSCommand(const char* cmdline, const char* initdir = nullptr, uint32_t timeout = 0,
                 std::string* stdoutString = nullptr, std::string* stderrString = nullptr);

// Starts a program (arguments split from cmdline, searched on PATH); the
// child gets SIGTERM when this process ends.  A child whose start
// directory or program cannot be used ends with status 127.  0 on failure.
// With newProcessGroup the child leads a new process group by the time
// NewProcessEx returns.
uint32_t NewProcess(const char* cmdline, const char* initdir = nullptr,
                    const char* title = nullptr, int16_t x = -1, int16_t y = -1,
                    int16_t w = -1, int16_t h = -1);
uint32_t NewProcessEx(const char* cmdline, const char* initdir, const char* title,
                      std::map<std::string, std::string>* env, bool captureOutput,
                      bool ignoreOutput, bool newProcessGroup, int32_t posixParentDeathSig = 0,
                      bool posixUseShell = false);

// Non-blocking check of a child: PROC_RUNNING (returncode 0) or
// PROC_TERMINATED with its exit status, or the negated signal number when a
// signal ended it.  A pid that is no waitable child (pid 0 included, and a
// child whose status another wait collected) gives PROC_TERMINATED with
// PROC_STATUS_UNKNOWN; no other child is ever reaped.  WaitForProcess polls
// it: PROC_RUNNING (returncode 0) when timeout ms passed first.
uint8_t GetProcessStatus(uint32_t pid, int& returncode);
uint8_t WaitForProcess(uint32_t pid, uint32_t timeout, int& returncode);
bool EndProcess(uint32_t pid);
bool SendProcessBreak(uint32_t pid, int signal);
bool ReleaseProcessCapture(uint32_t pid);
bool ReadProcessOutput(uint32_t pid, std::string& out, std::string& err);
bool WriteProcessInput(uint32_t pid, const char* data, uint32_t len);
bool CloseProcessInput(uint32_t pid);
bool ProbeProcessWait(uint32_t pid, ProcessWaitInfo& info);

// Start time of process pid: clock ticks after boot (field 22 of
// /proc/<pid>/stat). 0 when it cannot be read (no such process, no /proc).
uint64_t GetProcessStartTime(uint32_t pid);
// Whether the process recorded as pid, started at startTime (as
// GetProcessStartTime gave it when it was recorded; 0 = not known), still
// runs. False for pid 0, a pid that is negative as a signed 32-bit value, a
// process that does not exist, one that has ended and waits to be collected
// by its parent (a zombie runs no code and holds nothing; one whose first
// thread ended while other threads run on runs), and a process that
// started at another time (its pid was reused). A process that exists
// and that this process may not signal runs. Without /proc only the
// existence of the pid is known.
bool RecordedProcessRuns(uint32_t pid, uint64_t startTime);

// Pseudo-terminal children (the line runs through the shell).
uint32_t NewProcessTerminal(const char* cmdline, const char* initdir = nullptr,
                            std::map<std::string, std::string>* env = nullptr,
                            uint16_t cols = 0, uint16_t rows = 0);
bool ReadProcessTerminal(uint32_t pid, std::string& out, bool& eof);
bool WriteProcessTerminal(uint32_t pid, const char* data, uint32_t len);
bool ResizeProcessTerminal(uint32_t pid, uint16_t cols, uint16_t rows);
bool CloseProcessTerminal(uint32_t pid);

}  // namespace utils
}  // namespace tevaku
// ==== END processes ====

// ==== BEGIN libraries and command line ====
namespace tevaku {
namespace utils {

// Address of a function found in a library; cast to the expected type.
typedef void* LibraryFunction;

// A shared library opened by a short name.  load() completes the name with
// "lib" and ".so" where missing (and "./" without a directory), then tries
// the debug build ("...Debug.so") first, then the completed name, then, for a
// name without a directory, the same name in the executable's directory.
// Libraries are opened with immediate, global binding; the destructor closes
// the library.
class Library {
public:
    Library() : handle(nullptr) {}
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    static std::string patchLibraryFilename(const char* filename, const char* path);
    bool load(const char* filename);
    LibraryFunction getFunction(const char* name);

    void* handle;
};

// A loaded library owned by the caller, or null.
Library* OpenLibrary(const char* name);

// The host program's arguments, kept once SetCommandLine has been called.
class CommandLineInfo {
public:
    std::string CommandLineString;
    std::string CommandLineExec;
    std::string CommandLineExecOnly;
    std::string CommandLineExecPath;
    std::vector<std::string> CommandLineItems;
    std::map<std::string, std::string> CommandLineArgs;

    static CommandLineInfo* CommandLineInfoSingleton;
};

bool SetCommandLine(int argc, const char* const* argv);
std::string GetCommandLine();
std::string GetCommandLineExecutable();
std::string GetCommandLinePath();
std::string GetCommandLineExecutableOnly();
uint32_t GetCommandLineArgCount();
std::string GetCommandLineArg(uint16_t index);
inline std::string GetCommandLineArg(int index) { return GetCommandLineArg((uint16_t)index); }
std::string GetCommandLineArg(const char* key);
bool HasCommandLineArg(const char* key, std::string& value);

}  // namespace utils
}  // namespace tevaku
// ==== END libraries and command line ====

// ==== BEGIN timers ====
#include <csignal>
#include <ctime>
namespace tevaku {
namespace utils {

class Mutex;
class Semaphore;

// One schedule of a Timer. `token` is unique for the life of the process and
// is what an expiry carries, so a late expiry never reaches a schedule that
// was removed (or replaced under the same id).
struct TimerSchedule {
    uint32_t globalID;
    uint32_t id;
    uint64_t start;     // first expiry (0: at once)
    uint64_t end;       // no expiries after this time (0: never)
    uint32_t interval;  // period, ms
    uint64_t token;
    timer_t handle;
    bool hasHandle;
};

struct TimerTrigger {
    uint32_t id;
    uint64_t time;
};

// Numbered schedules whose expiries queue up as triggers for waitForTimer.
// Expiries run on notification threads, never in a signal handler.
class Timer {
public:
    // Live timers by globalID; ids are handed out in rising order and never
    // reused. Guarded by a process-wide lock of its own.
    static std::map<uint32_t, Timer*>* timers;

    Timer();
    ~Timer();

    bool addTimer(uint32_t id, uint32_t interval, uint64_t start, uint64_t end);
    bool removeTimer(uint32_t id);
    bool triggerTimer(uint32_t id);
    bool waitForTimer(uint32_t timeout, uint32_t& id, uint64_t& time);

    // Expiry entry: the trigger is queued only while the schedule id still
    // holds the schedule that carries token.
    bool triggerTimerToken(uint32_t id, uint64_t token);

    uint32_t globalID;
    Mutex* mutex;
    Semaphore* semaphore;
    std::list<TimerTrigger*> triggers;
    std::map<uint32_t, TimerSchedule*> schedules;

private:
    bool removeTimerLocked(uint32_t id);
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
};

// Drum beats: numbered periodic callbacks, each beat on a thread of its own.
typedef bool (*DrumBeatFunc)(uint32_t id, uint32_t count);

struct DrumBeatInfo {
    uint32_t id;           // 0 while unused
    uint64_t createdTime;  // 0 once ended
    uint64_t started;      // non-zero while armed
    uint32_t interval;     // ms
    DrumBeatFunc func;
    uint32_t count;
    timer_t handle;
    uint32_t generation;   // carried by the expiries of this incarnation
    // The mask of the program's thread that created the beat: a child
    // process the beat's function starts gets it (the beat's own thread, the
    // C library's, blocks every signal).
    sigset_t programMask;
};

// Process-wide table of beats (records are never removed).
extern std::map<uint32_t, DrumBeatInfo>* DrumBeatMap;

bool CreateDrumBeat(uint32_t id, uint32_t interval, DrumBeatFunc func, bool autostart);
bool StartDrumBeat(uint32_t id);
bool StopDrumBeat(uint32_t id);
bool EndDrumBeat(uint32_t id);
// Ends every beat and deletes the table (process exit).
void ClearDrumBeats();
// Deletes the timers registry (process exit; the Timer objects stay).
void ClearTimerRegistry();

// The "timer" self-test.
bool UnitTest_Timer();

}  // namespace utils
}  // namespace tevaku
// ==== END timers ====

// ==== BEGIN system and network ====
namespace tevaku {
namespace utils {

// Processor architecture codes.
const uint16_t OSCPU_UNKNOWN = 0;
const uint16_t OSCPU_X86 = 1;
const uint16_t OSCPU_AMD64 = 2;
const uint16_t OSCPU_IA64 = 3;

// One local network interface; address is IPv4 in network byte order, mac
// holds the 6 hardware address bytes first in memory.
struct NetworkInterfaces {
    uint32_t address;
    uint64_t mac;
    char name[257];
    char friendlyName[257];
};

// System information.
const char* GetComputerName();
uint64_t GetProcessMemoryUsage();
uint64_t GetPeakProcessMemoryUsage();
uint16_t GetCPUCount();
uint16_t GetCPUArchitecture();
uint64_t GetCPUSpeed();
uint64_t GetSystemMemorySize();
bool GetSystemMemoryUsage(uint64_t& totalRAM, uint64_t& freeRAM);
const char* GetSystemArchitecture();
const char* GetSystemOSName();
bool GetSystemOSVersion(uint16_t& major, uint16_t& minor, uint16_t& build, char* text,
                        uint16_t textSize);

// Socket and error values (the socket names keep their usual spelling).
const int32_t SOCKET_ERROR = -1;
const int32_t INVALID_SOCKET = -1;
const int32_t SD_BOTH = 2;
const int64_t ERROR64 = -1;
const int32_t ERROR32 = -1;
const uint16_t ERROR16 = 0xFFFF;
const uint8_t ERROR8 = 0xFF;
const uint32_t LOCALHOSTIP = 0x0100007F;  // 127.0.0.1 in network byte order

// Errors.
bool GetSocketError(int error, char* errorString, uint16_t errorStringMaxSize,
                    bool* isRecoverable);
int GetLastOSErrorNumber();
std::string GetLastOSErrorMessage();

// Sockets. The waits use poll, so any descriptor number works; a timeout of
// 0 or less polls without waiting, socket -1 gives true at once.
bool WaitForSocketReadability(int s, int32_t timeout);
bool WaitForSocketWriteability(int s, int32_t timeout);
bool SetSocketNonBlockingMode(int s);
bool SetSocketBlockingMode(int s);

// Names and addresses (IPv4 values in network byte order).
bool LookupIPAddress(const char* name, uint32_t& address);
bool LookupHostname(uint32_t address, char* name, uint32_t maxSize);
bool GetLocalHostname(char* name, uint32_t maxSize);
std::string GetLocalHostnameString();
// Arrays of 128 entries made with array new; count tells how many are filled.
NetworkInterfaces* GetLocalInterfaces(uint32_t& count);
uint32_t* GetLocalIPAddresses(uint32_t& count);
bool GetLocalIPAddress(uint32_t& address);
bool IsLocalIPAddress(uint32_t& address);
bool IsLocalIPAddress(const char* addr);
bool GetLocalMACAddress(uint64_t& address);
uint64_t* GetLocalMACAddresses(uint32_t& count);
// The first port after lastPort (up to lastPort + 999, never past 65535)
// that a fresh TCP socket can bind on all local addresses.
bool GetNextAvailableLocalPort(uint16_t lastPort, uint16_t& nextPort);

// Console listing of the network helpers' findings.
bool UtilsTest();

}  // namespace utils
}  // namespace tevaku
// ==== END system and network ====

// ==== BEGIN teardown ====
namespace tevaku {
namespace utils {

// Number of live CleanShutdown objects.
extern int CleanShutdownInstanceCount;

// Process-exit teardown. The module holds one static instance; hosts may
// create more to delay the teardown until their last one is destroyed.
// Every destruction shuts the thread registry down; the last one also
// releases the process-wide registries and the log.
class CleanShutdown {
public:
    CleanShutdown();
    ~CleanShutdown();
};

// Releases the name registries (a named semaphore this process created has
// its name removed; names this process only attached to are kept), the
// drum beats, the segment address records, the timers registry and the
// command-line record. Each is created afresh on its next use.
bool ClearUtilsMaps();

// Crash points: named steps inside structural changes of shared data where a
// test build can end its own process, so that recovery by the other
// processes is tested at each step. With ZULTA_CRASH_POINTS defined, the
// process kills itself with SIGKILL at the step named by the environment
// variable ZULTA_CRASH_AT, on the N-th pass when ZULTA_CRASH_COUNT=N (default
// 1). Other builds compile the points away.
void CrashPoint(const char* step);
#ifdef ZULTA_CRASH_POINTS
#define ZULTA_CRASH_POINT(step) ::tevaku::utils::CrashPoint(step)
#else
#define ZULTA_CRASH_POINT(step) ((void)0)
#endif

// Step points: named steps where a test build runs a function that a test
// installed (to hold a thread at that step while the test forks, or starts
// another thread). Only builds with ZULTA_CRASH_POINTS have them; other
// builds compile the points away and ignore the hook.
typedef void (*StepHook)(const char* step);
void SetStepHook(StepHook hook);
void StepPoint(const char* step);
#ifdef ZULTA_CRASH_POINTS
#define ZULTA_STEP_POINT(step) ::tevaku::utils::StepPoint(step)
#else
#define ZULTA_STEP_POINT(step) ((void)0)
#endif

// The "utils_probe_wait" self-test.
bool UnitTest_ProbeProcessWait();

}  // namespace utils

// Registers the self-tests "utils", "timer" and "utils_probe_wait".
void Register_Utils_Tests();

}  // namespace tevaku
// ==== END teardown ====

#endif
