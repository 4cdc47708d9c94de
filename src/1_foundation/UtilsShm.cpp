// Named shared-memory segments: POSIX shared-memory objects "/Shmem_<name>"
// mapped read-write and shared, with a record of which object each mapped
// address belongs to.
#include <zulta/Utils.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tevaku {
namespace utils {

namespace {

const uint8_t LogSubjectSystem = LOG_SYSTEM;


struct SegmentRecord {
    std::string objectName;
    bool owner = false;
};

std::mutex& RecordLock() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// Created on first use; ClearSharedMemoryRecords deletes it.
std::map<char*, SegmentRecord>* SharedMemoryFileHandleMap = nullptr;

void Remember(char* data, const std::string& objectName, bool owner) {
    std::lock_guard<std::mutex> g(RecordLock());
    if (!SharedMemoryFileHandleMap) SharedMemoryFileHandleMap = new std::map<char*, SegmentRecord>();
    SegmentRecord& r = (*SharedMemoryFileHandleMap)[data];
    r.objectName = objectName;
    r.owner = owner;
}

bool TakeRecord(char* data, SegmentRecord& out) {
    std::lock_guard<std::mutex> g(RecordLock());
    if (!SharedMemoryFileHandleMap) return false;
    auto it = SharedMemoryFileHandleMap->find(data);
    if (it == SharedMemoryFileHandleMap->end()) return false;
    out = it->second;
    SharedMemoryFileHandleMap->erase(it);
    return true;
}

std::atomic<uint32_t>& ModeValue() {
    static std::atomic<uint32_t> mode{SHARED_OBJECT_DEFAULT_MODE};
    return mode;
}

std::string ObjectName(const char* name) {
    char buf[MAXSHMEMNAMELEN];
    snprintf(buf, sizeof(buf), "/Shmem_%s", name ? name : "");
    return buf;
}

enum class NameAction { KeepName, RemoveName, OwnerDecides };

bool Unmap(char* data, uint64_t size, NameAction action) {
    if (!data || size == 0) return true;
    munmap(data, (size_t)size);
    SegmentRecord rec;
    if (!TakeRecord(data, rec)) return true;
    bool remove = action == NameAction::RemoveName ||
                  (action == NameAction::OwnerDecides && rec.owner);
    if (remove) shm_unlink(rec.objectName.c_str());
    return true;
}

// The port field of a kit object name is its first number that stands as a
// field of its own: digits right after an underscore, ending at an
// underscore or at the end of the name.
bool FirstNumberFieldIs(const char* name, const char* port) {
    size_t plen = strlen(port);
    for (const char* p = strchr(name, '_'); p; p = strchr(p + 1, '_')) {
        const char* d = p + 1;
        size_t n = 0;
        while (d[n] >= '0' && d[n] <= '9') n++;
        if (n == 0 || (d[n] != '_' && d[n] != 0)) continue;
        return n == plen && strncmp(d, port, plen) == 0;
    }
    return false;
}

thread_local SharedMemoryShortfall t_shortfall;

// Gives fd its size and reserves every page of it: an object whose pages
// were only promised (ftruncate alone) kills the first process that
// touches a page /dev/shm has no room for (SIGBUS). The pages are reserved
// before the object is made longer, and a failure leaves the object with
// the length it had. 0, or the error: with ENOSPC (or ENOMEM) the
// shortfall is kept for LastSharedMemoryShortfall.
int SizeAndReserve(int fd, uint64_t size, const char* objectName) {
    struct stat before;
    if (fstat(fd, &before) != 0)
        return errno;
    int rc;
    do {
        rc = posix_fallocate(fd, 0, (off_t)size);
    } while (rc == EINTR);
    // A file system that cannot reserve pages: the object gets its size
    // without them, as before.
    if (rc == EOPNOTSUPP || rc == ENOSYS)
        rc = 0;
    // posix_fallocate only lengthens; a shorter size is given here, as is
    // the size on a file system that cannot reserve.
    if (rc == 0 && ftruncate(fd, (off_t)size) != 0)
        rc = errno;
    if (rc != 0) {
        struct stat now;
        if (fstat(fd, &now) == 0 && now.st_size != before.st_size)
            (void)ftruncate(fd, before.st_size);
    }
    if (rc == ENOSPC || rc == ENOMEM) {
        struct statvfs vfs;
        t_shortfall.needed = size;
        t_shortfall.free = 0;
        t_shortfall.total = 0;
        if (statvfs("/dev/shm", &vfs) == 0) {
            t_shortfall.free = (uint64_t)vfs.f_bavail * vfs.f_frsize;
            t_shortfall.total = (uint64_t)vfs.f_blocks * vfs.f_frsize;
        }
        LogSystem::LogSystemPrint(0, LogSubjectSystem, 0,
              "No room in /dev/shm for shared memory '%s': it needs %s, /dev/shm has %s free of %s (%s)...",
              objectName ? objectName : "-", BytifySize((double)size).c_str(),
              BytifySize((double)t_shortfall.free).c_str(), BytifySize((double)t_shortfall.total).c_str(),
              strerror(rc));
    }
    return rc;
}

bool SharedObjectTrusted(const struct stat& st, const char* objectName) {
    uid_t me = geteuid();
    if (st.st_uid != me && st.st_uid != 0) {
        LogSystem::LogSystemPrint(0, LogSubjectSystem, 0,
              "Refusing shared object '%s': it belongs to user %u, not to this user (%u) or root...",
              objectName ? objectName : "-", (unsigned)st.st_uid, (unsigned)me);
        return false;
    }
    // Nobody may get more than what this process itself hands out.
    mode_t mode = (mode_t)GetSharedObjectMode();
    if (st.st_mode & 0777 & ~mode) {
        LogSystem::LogSystemPrint(0, LogSubjectSystem, 0,
              "Refusing shared object '%s': its mode %04o grants more access than mode %04o...",
              objectName ? objectName : "-", (unsigned)(st.st_mode & 07777), (unsigned)mode);
        return false;
    }
    return true;
}

}  // namespace

bool SharedObjectFileTrusted(int fd, const char* path) {
    struct stat st;
    int rc = fd >= 0 ? fstat(fd, &st) : stat(path, &st);
    if (rc != 0) {
        LogSystem::LogSystemPrint(0, LogSubjectSystem, 0, "Couldn't stat shared object: '%s' (err: %d)...",
              path ? path : "-", errno);
        return false;
    }
    return SharedObjectTrusted(st, path);
}

uint32_t SetSharedObjectMode(uint32_t mode) {
    return ModeValue().exchange(mode & 07777);
}

uint32_t GetSharedObjectMode() { return ModeValue().load(); }

namespace {

// Whose an object below /dev/shm is, when this process may not open it for
// reading and writing; empty otherwise.
std::string AccessProblem(const std::string& obj) {
    std::string path = "/dev/shm" + obj;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0 ||
        errno != EACCES)
        return std::string();
    struct passwd pw, *found = nullptr;
    char buf[1024];
    std::string owner = getpwuid_r(st.st_uid, &pw, buf, sizeof(buf), &found) == 0 && found
                            ? std::string(found->pw_name)
                            : std::to_string((unsigned)st.st_uid);
    char text[512];
    snprintf(text, sizeof(text),
             "'%s' belongs to user %s (uid %u, group %u, mode %04o) and this user (uid %u) may not open it",
             path.c_str(), owner.c_str(), (unsigned)st.st_uid, (unsigned)st.st_gid,
             (unsigned)(st.st_mode & 07777), (unsigned)geteuid());
    return text;
}

}  // namespace

char* CreateSharedMemorySegment(const char* name, uint64_t size, bool /*force*/) {
    if (!name) return nullptr;
    std::string obj = ObjectName(name);
    t_shortfall = SharedMemoryShortfall();
    int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT | O_EXCL, (mode_t)GetSharedObjectMode());
    const bool made = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
        // An existing object is reused only when nobody else could have made
        // or opened it.
        fd = shm_open(obj.c_str(), O_RDWR, 0);
        if (fd >= 0 && !SharedObjectFileTrusted(fd, obj.c_str())) {
            close(fd);
            return nullptr;
        }
    }
    if (fd < 0) {
        int err = errno;
        std::string whose = err == EACCES ? AccessProblem(obj) : std::string();
        if (!whose.empty())
            LogSystem::LogSystemPrint(0, LogSubjectSystem, 0, "Couldn't create shared memory: %s...",
                                      whose.c_str());
        else
            LogSystem::LogSystemPrint(0, LogSubjectSystem, 0, "Couldn't create shared memory: '%s' (%s)...",
                                      obj.c_str(), strerror(err));
        return nullptr;
    }
    // sem_open and shm_open honour the umask; set the intended mode.
    (void)fchmod(fd, (mode_t)GetSharedObjectMode());
    if (int err = SizeAndReserve(fd, size, obj.c_str())) {
        if (err != ENOSPC && err != ENOMEM)
            LogSystem::LogSystemPrint(0, LogSubjectSystem, 0,
                  "Couldn't size shared memory: '%s' size: %llu (err: %d)...", obj.c_str(),
                  (unsigned long long)size, err);
        close(fd);
        // An object made here goes again; one that was there is left as
        // it was (its length and pages).
        if (made)
            shm_unlink(obj.c_str());
        return nullptr;
    }
    void* p = size ? mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                   : MAP_FAILED;
    if (p == MAP_FAILED) {
        LogSystem::LogSystemPrint(0, LogSubjectSystem, 0, "Couldn't map created shared memory: '%s' (err: %d)...",
              obj.c_str(), size ? errno : EINVAL);
        close(fd);
        return nullptr;
    }
    close(fd);
    Remember((char*)p, obj, true);
    return (char*)p;
}

namespace {

void KeepIdentity(const struct stat& st, SharedObjectIdentity* id) {
    if (id) {
        id->device = (uint64_t)st.st_dev;
        id->inode = (uint64_t)st.st_ino;
    }
}

}  // namespace

char* PublishSharedObject(const char* objectName, uint64_t size, bool (*init)(char*), bool& made,
                          SharedObjectIdentity* id) {
    made = false;
    t_shortfall = SharedMemoryShortfall();
    if (!objectName || objectName[0] != '/' || !size || !init) return nullptr;
    std::string obj = objectName;
    // The temporary name carries the final one, so a process killed before
    // the hand-over leaves an object that the stale clearing of its port finds.
    static std::atomic<uint32_t> serial{0};
    std::string tmp = obj + "_t" + std::to_string((long)getpid()) + "x" + std::to_string(serial++);
    int fd = shm_open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL, (mode_t)GetSharedObjectMode());
    if (fd < 0) {
        LogSystem::LogSystemPrint(0, LogSubjectSystem, 0, "Couldn't create shared memory: '%s' (err: %d)...",
              tmp.c_str(), errno);
        return nullptr;
    }
    (void)fchmod(fd, (mode_t)GetSharedObjectMode());
    struct stat st;
    void* p = SizeAndReserve(fd, size, tmp.c_str()) == 0 && fstat(fd, &st) == 0
                  ? mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    close(fd);
    bool ready = p != MAP_FAILED && init((char*)p);
    ZULTA_CRASH_POINT("shared-object-ready");
    // POSIX shared-memory objects are files below /dev/shm: link gives the
    // final name atomically and fails when it exists.
    int rc = ready ? link(("/dev/shm" + tmp).c_str(), ("/dev/shm" + obj).c_str()) : -1;
    int err = errno;
    shm_unlink(tmp.c_str());
    if (rc == 0) {
        made = true;
        KeepIdentity(st, id);
        return (char*)p;
    }
    if (p != MAP_FAILED) munmap(p, (size_t)size);
    if (!ready || err != EEXIST) {
        LogSystem::LogSystemPrint(0, LogSubjectSystem, 0, "Couldn't create shared memory: '%s' (err: %d)...",
              obj.c_str(), ready ? err : EINVAL);
        return nullptr;
    }
    return OpenSharedObject(objectName, size, id);
}

char* OpenSharedObject(const char* objectName, uint64_t size, SharedObjectIdentity* id) {
    if (!objectName) return nullptr;
    int fd = shm_open(objectName, O_RDWR, 0);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        LogSystem::LogSystemPrint(0, LogSubjectSystem, 0, "Couldn't stat opened shared memory: '%s' (%s)...",
              objectName, strerror(errno));
        close(fd);
        return nullptr;
    }
    if (st.st_size < 1) {
        LogSystem::LogSystemPrint(0, LogSubjectSystem, 0, "Refusing shared object '%s': it is empty (user %u made it)...",
              objectName, (unsigned)st.st_uid);
        close(fd);
        return nullptr;
    }
    if (!SharedObjectTrusted(st, objectName)) {
        close(fd);
        return nullptr;
    }
    if (size == 0) {
        size = (uint64_t)st.st_size;
    } else if ((uint64_t)st.st_size < size) {
        // Mapping beyond the object's end would fault on first touch.
        close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return nullptr;
    KeepIdentity(st, id);
    return (char*)p;
}

bool SharedObjectBearsName(const char* objectName, const SharedObjectIdentity& id) {
    struct stat st;
    std::string path = std::string("/dev/shm") + (objectName ? objectName : "");
    return objectName && stat(path.c_str(), &st) == 0 && (uint64_t)st.st_dev == id.device &&
           (uint64_t)st.st_ino == id.inode;
}

char* PublishSharedMemorySegment(const char* name, uint64_t size, bool (*init)(char*), bool& made) {
    made = false;
    if (!name) return nullptr;
    std::string obj = ObjectName(name);
    char* p = PublishSharedObject(obj.c_str(), size, init, made, nullptr);
    if (p) Remember(p, obj, made);
    return p;
}

SharedMemoryShortfall LastSharedMemoryShortfall() { return t_shortfall; }

void ClearSharedMemoryShortfall() { t_shortfall = SharedMemoryShortfall(); }

std::string SharedMemoryAccessProblem(const char* name) {
    return name ? AccessProblem(ObjectName(name)) : std::string();
}

bool SharedMemorySegmentExists(const char* name) {
    struct stat st;
    return name && lstat(("/dev/shm" + ObjectName(name)).c_str(), &st) == 0;
}

char* OpenSharedMemorySegment(const char* name, uint64_t size) {
    if (!name) return nullptr;
    std::string obj = ObjectName(name);
    char* p = OpenSharedObject(obj.c_str(), size, nullptr);
    if (p) Remember(p, obj, false);
    return p;
}

bool CloseSharedMemorySegment(char* data, uint64_t size) {
    return Unmap(data, size, NameAction::OwnerDecides);
}

bool DetachSharedMemorySegment(char* data, uint64_t size) {
    return Unmap(data, size, NameAction::KeepName);
}

bool DestroySharedMemorySegment(char* data, uint64_t size) {
    return Unmap(data, size, NameAction::RemoveName);
}

// ---------------------------------------------------------------------------
// Port locks

std::string PortLockFile(uint16_t port) {
    return "/dev/shm/MyrantexPort_" + std::to_string(static_cast<unsigned>(port)) + ".lock";
}

namespace {
// The ports this process holds, with the descriptor that holds each lock
// and the process that took it. A record lock belongs to the process and
// goes with the close of any descriptor of its file, so a port is opened
// once per process; a forked child inherits the table but no lock, so an
// entry of another process is no hold of this one.
struct HeldPort {
    int fd;
    pid_t owner;
};
std::mutex& PortLockMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
std::map<uint16_t, HeldPort>& HeldPorts() {
    static std::map<uint16_t, HeldPort>* held = new std::map<uint16_t, HeldPort>();
    return *held;
}

// Whether this process holds port; an entry inherited from the parent is
// dropped (its descriptor copy holds nothing; closing it releases nothing).
bool HoldsPort(uint16_t port) {
    auto it = HeldPorts().find(port);
    if (it == HeldPorts().end())
        return false;
    if (it->second.owner == getpid())
        return true;
    close(it->second.fd);
    HeldPorts().erase(it);
    return false;
}

bool SameFile(int fd, const std::string& path) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The pid of a process that holds a lock on fd's file (one that keeps a
// write lock off); 0 for none. readOnly: it holds a read lock, which no
// node takes.
uint32_t LockHolder(int fd, bool* readOnly = nullptr) {
    struct flock fl;
    std::memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (readOnly)
        *readOnly = false;
    if (fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK || fl.l_pid <= 0)
        return 0;
    if (readOnly)
        *readOnly = fl.l_type == F_RDLCK;
    return static_cast<uint32_t>(fl.l_pid);
}

std::string UserName(uid_t uid) {
    struct passwd pw, *found = nullptr;
    char buf[1024];
    std::string name = getpwuid_r(uid, &pw, buf, sizeof(buf), &found) == 0 && found ? std::string(found->pw_name)
                                                                                      : std::string();
    return name.empty() ? "uid " + std::to_string((unsigned)uid) : name + " (uid " + std::to_string((unsigned)uid) + ")";
}

// The lock file's problem as the port's claim found it (empty: none).
std::string& PortLockProblemText() {
    static thread_local std::string text;
    return text;
}

// Why an object of a port at path (as lstat gave st) is refused; empty
// when it may be used.
std::string ObjectRefusal(const std::string& path, const struct stat& st);

// Why the lock file path (opened as fd, or not openable: fd < 0 with err)
// is refused; empty when it may be used. A link is never followed, and the
// file must be a plain one of this user or root that grants no more than
// the objects' mode, like every object of a port.
std::string LockFileRefusal(const std::string& path, int fd, int err) {
    struct stat st;
    char text[768];
    if (fd < 0) {
        if (err != ELOOP || lstat(path.c_str(), &st) != 0)
            return std::string();
        char target[512] = {0};
        ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
        snprintf(text, sizeof(text),
                 "'%s' is a symbolic link (to '%s', made by user %s), which is never followed; remove it",
                 path.c_str(), n > 0 ? target : "?", UserName(st.st_uid).c_str());
        return text;
    }
    if (fstat(fd, &st) != 0)
        return std::string();
    return ObjectRefusal(path, st);
}

std::string ObjectRefusal(const std::string& path, const struct stat& st) {
    char text[768];
    const mode_t mode = (mode_t)GetSharedObjectMode();
    if (!S_ISREG(st.st_mode))
        snprintf(text, sizeof(text), "'%s' is not a plain file (it belongs to user %s); remove it", path.c_str(),
                 UserName(st.st_uid).c_str());
    else if (st.st_uid != geteuid() && st.st_uid != 0)
        snprintf(text, sizeof(text),
                 "'%s' belongs to user %s, not to this user (%s) or root; the nodes of a machine run as one "
                 "user: run as that user, or remove the file",
                 path.c_str(), UserName(st.st_uid).c_str(), UserName(geteuid()).c_str());
    else if (st.st_mode & 0777 & ~mode)
        snprintf(text, sizeof(text), "'%s' of user %s has mode %04o, which grants more than mode %04o; remove it",
                 path.c_str(), UserName(st.st_uid).c_str(), (unsigned)(st.st_mode & 07777), (unsigned)mode);
    else
        return std::string();
    return text;
}
}  // namespace

std::string PortLockProblem() { return PortLockProblemText(); }

std::string PortLockHolderText(uint16_t port, uint32_t pid) {
    std::string path = PortLockFile(port);
    struct stat st;
    std::string owner = lstat(path.c_str(), &st) == 0 ? UserName(st.st_uid) : std::string("?");
    std::string holder = stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? UserName(st.st_uid)
                                                                                   : std::string("?");
    char text[512];
    snprintf(text, sizeof(text), "the port's lock file %s (of user %s) is held by process %u (of user %s)",
             path.c_str(), owner.c_str(), (unsigned)pid, holder.c_str());
    return text;
}

bool ClaimPort(uint16_t port, uint32_t& holder, bool* readLock) {
    holder = 0;
    if (readLock)
        *readLock = false;
    PortLockProblemText().clear();
    std::lock_guard<std::mutex> hold(PortLockMutex());
    if (HoldsPort(port)) {
        holder = static_cast<uint32_t>(getpid());
        return false;
    }
    const std::string path = PortLockFile(port);
    for (int attempt = 0; attempt < 16; attempt++) {
        // Made with the mode of the port's other objects (the umask aside):
        // a user who may not open the port's regions may not open its lock
        // file either, nor hold a lock on it that keeps every node off.
        // Never through a link, and never blocking on what is no file: a
        // user who planted one there would have this process make or change
        // a file elsewhere.
        const mode_t mode = static_cast<mode_t>(GetSharedObjectMode());
        const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
        int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
        const bool made = fd >= 0;
        if (fd < 0 && errno == EEXIST) {
            fd = open(path.c_str(), flags);
            if (fd < 0 && errno == ENOENT)
                continue;  // removed between the two opens: again
        }
        if (fd < 0) {
            int err = errno;
            std::string whose = err == EACCES ? AccessProblem(path.substr(8)) : LockFileRefusal(path, fd, err);
            if (!whose.empty()) {
                LogSystem::LogSystemPrint(0, LogSubjectSystem, 0, "Couldn't open the port's lock file: %s...",
                                          whose.c_str());
                PortLockProblemText() = whose;
            }
            errno = err;
            return false;
        }
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
            (st.st_mode & 07777) != mode && (made || (st.st_mode & 0777 & ~mode)))
            (void)fchmod(fd, mode);  // this user's own file, here (not a link): narrowed
        std::string refusal = LockFileRefusal(path, fd, 0);
        if (!refusal.empty()) {
            close(fd);
            LogSystem::LogSystemPrint(0, LogSubjectSystem, 0, "Refusing the port's lock file: %s...",
                                      refusal.c_str());
            PortLockProblemText() = refusal;
            errno = EPERM;
            return false;
        }
        struct flock fl;
        std::memset(&fl, 0, sizeof(fl));
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &fl) != 0) {
            int err = errno;
            holder = (err == EACCES || err == EAGAIN) ? LockHolder(fd, readLock) : 0;
            close(fd);
            if ((err == EACCES || err == EAGAIN) && holder == 0)
                continue;  // given up between the two calls: try again
            return false;
        }
        // A holder that ended removed the name after this process opened
        // it: the lock is on a file nobody else will open. Again, by name.
        if (!SameFile(fd, path)) {
            close(fd);
            continue;
        }
        HeldPorts()[port] = HeldPort{fd, getpid()};
        return true;
    }
    errno = EAGAIN;  // held throughout, by a process whose pid is not told
    return false;
}

void ReleasePort(uint16_t port, bool removeFile) {
    std::lock_guard<std::mutex> hold(PortLockMutex());
    if (!HoldsPort(port))
        return;
    auto it = HeldPorts().find(port);
    if (removeFile && SameFile(it->second.fd, PortLockFile(port)))
        unlink(PortLockFile(port).c_str());
    close(it->second.fd);
    HeldPorts().erase(it);
}

uint32_t PortHolder(uint16_t port) {
    std::lock_guard<std::mutex> hold(PortLockMutex());
    if (HoldsPort(port))
        return static_cast<uint32_t>(getpid());
    int fd = open(PortLockFile(port).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint32_t holder = LockHolder(fd);
    close(fd);
    return holder;
}

// Removes the lock file of a port that no process holds.
static bool RemoveFreePortLock(uint16_t port) {
    std::lock_guard<std::mutex> hold(PortLockMutex());
    if (HoldsPort(port))
        return false;
    const std::string path = PortLockFile(port);
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock fl;
    std::memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    bool removed = fcntl(fd, F_SETLK, &fl) == 0 && SameFile(fd, path) && unlink(path.c_str()) == 0;
    close(fd);
    return removed;
}

void ClearStaleSharedSegments(uint16_t port) {
    uint32_t count = RemovePortObjects(port) + (RemoveFreePortLock(port) ? 1 : 0);
    if (count)
        LogSystem::LogSystemPrint(0, LogSubjectSystem, 1, "Cleared %u stale shared segment(s) for port %u...", count,
              (unsigned)port);
}

uint32_t RemovePortObjects(uint16_t port) {
    char p[8];
    snprintf(p, sizeof(p), "%u", (unsigned)port);
    static const char* const prefixes[] = {"Shmem_", "sem.Semaphore_"};
    uint32_t count = 0;
    for (const char* prefix : prefixes) {
        DIR* dir = opendir("/dev/shm");
        if (!dir) continue;
        size_t plen = strlen(prefix);
        std::vector<std::string> doomed;
        while (struct dirent* e = readdir(dir)) {
            if (strncmp(e->d_name, prefix, plen) != 0) continue;
            if (FirstNumberFieldIs(e->d_name + plen - 1, p)) doomed.push_back(e->d_name);
        }
        closedir(dir);
        for (const auto& n : doomed) {
            std::string path = "/dev/shm/" + n;
            if (unlink(path.c_str()) == 0) count++;
        }
    }
    return count;
}

std::string PortObjectProblem(uint16_t port) {
    char p[8];
    snprintf(p, sizeof(p), "%u", (unsigned)port);
    static const char* const prefixes[] = {"Shmem_", "sem.Semaphore_"};
    std::string problem;
    DIR* dir = opendir("/dev/shm");
    if (!dir)
        return problem;
    while (struct dirent* e = readdir(dir)) {
        bool ours = false;
        for (const char* prefix : prefixes) {
            size_t plen = strlen(prefix);
            ours = ours || (strncmp(e->d_name, prefix, plen) == 0 && FirstNumberFieldIs(e->d_name + plen - 1, p));
        }
        struct stat st;
        const std::string path = std::string("/dev/shm/") + e->d_name;
        if (ours && lstat(path.c_str(), &st) == 0 && !(problem = ObjectRefusal(path, st)).empty())
            break;
    }
    closedir(dir);
    return problem;
}

void ClearSharedMemoryRecords() {
    std::lock_guard<std::mutex> g(RecordLock());
    delete SharedMemoryFileHandleMap;
    SharedMemoryFileHandleMap = nullptr;
}

}  // namespace utils
}  // namespace tevaku
