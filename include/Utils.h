// Utils: the kit's operating-system layer (namespace tevaku::utils).
//
// The header is arranged by topic; each topic keeps its declarations
// between its own BEGIN/END markers.
#ifndef ZULTA_UTILS_H
#define ZULTA_UTILS_H

#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <string>
#include <vector>
#include <list>
#include <map>

// ==== BEGIN text helpers ====
// ==== END text helpers ====

// ==== BEGIN number conversions ====
// ==== END number conversions ====

// ==== BEGIN text formatting ====
// ==== END text formatting ====

// ==== BEGIN log ====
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
// not joined yet reads as not running.
bool CreateThread(THREAD_FUNCTION func, void* args, pthread_t& thread, uint32_t& osID);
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

// The object behind segment name N is the POSIX shared-memory object
// "/Shmem_N". A mapping made by Create is an owner's mapping, one made by Open
// an attachment.
char* CreateSharedMemorySegment(const char* name, uint64_t size, bool force);
// Null when the object is missing or shorter than size (size 0: its length).
char* OpenSharedMemorySegment(const char* name, uint64_t size);
// Unmaps; the name is removed only for an owner's mapping.
bool CloseSharedMemorySegment(char* data, uint64_t size);
// Unmaps and keeps the name, whoever made the mapping.
bool DetachSharedMemorySegment(char* data, uint64_t size);
// Unmaps and removes the name, whoever made the mapping.
bool DestroySharedMemorySegment(char* data, uint64_t size);
// Removes the segments and named semaphores whose first number field is port.
void ClearStaleSharedSegments(uint16_t port);
// Forgets every address record (the mappings stay); used at process exit.
void ClearSharedMemoryRecords();

}  // namespace utils
}  // namespace tevaku
// ==== END shared-memory segments ====

// ==== BEGIN locks ====
// ==== END locks ====

// ==== BEGIN bit fields ====
// ==== END bit fields ====

// ==== BEGIN files ====
namespace tevaku {
namespace utils {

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
// ==== END processes ====

// ==== BEGIN libraries and command line ====
// ==== END libraries and command line ====

// ==== BEGIN timers ====
// ==== END timers ====

// ==== BEGIN system and network ====
// ==== END system and network ====

// ==== BEGIN teardown ====
// ==== END teardown ====

#endif
