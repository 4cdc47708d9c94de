// Message recorder and player.
#include <zulta/MessagePlayer.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <map>
#include <set>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/Utils.h>

#include "DataMessageCSV.h"

namespace tevaku {

namespace {

const uint32_t RECORD_SIZE = sizeof(ReplayIndexEntry);
// Longest trigger name kept in a record; longer accepted names are cut.
const uint32_t RECORD_NAME_MAX = 126;
const uint32_t TRIGGER_NAME_MAX = 256;

std::string TrimRoot(const char* r) {
    std::string s = r ? r : "";
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
}

std::string Sibling(const std::string& root, uint32_t n) {
    return utils::StringFormat("%s.%u", root.c_str(), n);
}

bool HasIndex(const std::string& dir) { return utils::DoesAFileExist((dir + "/index.bin").c_str()); }

bool PathExists(const std::string& p) { return utils::GetFileDetails(p.c_str()).doesExist; }

// The file in a recording folder on which its recorder holds a record lock.
const char* const FOLDER_LOCK_NAME = ".recorder.lock";

// Recorders that hold a folder, for the check within this process and the
// fork handler. The lock is held from opening a lock file to its
// registration and from the close of a handle to its removal, and across
// fork(), so a child never sees a handle half taken or half let go. Never
// destroyed: a fork may happen while the process ends.
std::mutex& HoldersLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
// Per recorder that holds a folder: the identity of its lock file, and
// handles of that same file opened meanwhile by a recorder that was then
// refused. A record lock belongs to the process and goes with the close of
// any of its handles of the file, so such a handle stays open until the
// holder lets go.
struct HeldLockFile {
    uint64_t dev = 0;
    uint64_t ino = 0;
    std::vector<int> parked;
};
std::map<MessagePlayer*, HeldLockFile>& Holders() {
    static auto* h = new std::map<MessagePlayer*, HeldLockFile>;
    return *h;
}
MessagePlayer* HolderOfLockFile(const struct stat& st) {
    for (auto& kv : Holders())
        if (kv.second.dev == (uint64_t)st.st_dev && kv.second.ino == (uint64_t)st.st_ino) return kv.first;
    return nullptr;
}
void LockHolders() { HoldersLock().lock(); }
void UnlockHolders() { HoldersLock().unlock(); }

// Latest creation time a recorded message can have, seen at `now`: it was
// recorded before now; a day of leeway covers clocks of other machines.
uint64_t LatestRecordedTime(uint64_t now) { return now + (uint64_t)DAY_MS * 1000ULL; }

// A record's trigger name, bounded by its field even when the record came
// from a damaged file.
std::string RecordName(const ReplayIndexEntry& e) {
    return std::string(e.msgTriggerName, strnlen(e.msgTriggerName, sizeof(e.msgTriggerName)));
}

// The first two columns of a record's CSV row: its serial and its trigger
// name, kept in its column as every text column of the row is.
std::string CSVPreamble(const ReplayIndexEntry& e) {
    return utils::StringFormat("%llu,", (unsigned long long)e.serial) + CSVColumn(RecordName(e), ",");
}

}  // namespace

// ---------------------------------------------------------------- record

bool ReplayIndexEntry::reset() {
    memset(this, 0, sizeof(*this));
    cid = DATAMESSAGEINFOID;
    return true;
}

bool ReplayIndexEntry::isValid() const { return cid == DATAMESSAGEINFOID; }

// ---------------------------------------------------------------- object

MessagePlayer::MessagePlayer()
    : interval(0),
      maxCount(0),
      maxSize(0),
      indexSize(0),
      rotate(false),
      indexData(nullptr),
      indexFileSize(0),
      curStart(0),
      curWrite(0),
      curIndex(0),
      curCount(0),
      curSize(0),
      lastWriteTime(GetTimeNow()),
      lastReceiveTime(0),
      lastReadTime(0),
      serial(0),
      nextMsgTime(0) {
    currentTriggerName[0] = 0;
}

MessagePlayer::~MessagePlayer() {
    writeBuffer();
    releaseIndex();
    releaseFolder();
}

// A child forked while recorders live holds none of their locks (a record
// lock is the process's own and is not inherited); it closes its copies of
// the lock files' handles, and its copies of the recorders write nothing.
void MessagePlayer::ForkedChildLetsGo() {
    for (auto& kv : Holders()) {
        MessagePlayer* p = kv.first;
        for (int fd : kv.second.parked) close(fd);
        if (p->lockFd >= 0) close(p->lockFd);
        p->lockFd = -1;
        p->folderDev = p->folderIno = 0;
        p->forkedCopy = true;
    }
    Holders().clear();
    UnlockHolders();
}

// The folder is held with a POSIX record lock (fcntl F_SETLK) on its lock
// file. Such a lock belongs to the process: the kernel drops it the moment
// the process ends, however it ends, and a forked child never shares it, so
// the folder is free as soon as its recorder is gone whatever a child forked
// earlier does (a lock on an open handle, which a child shares until it
// closes its copy, would keep the folder until that child next runs). It is
// also dropped when the process closes any handle of the file: a second
// recorder of this process on the same folder, or on a folder whose lock
// file is the same file (a hard link), is refused before it opens one, and
// a handle it opened all the same stays open while the holder lives.
//
// Only a regular file of the folder's own is a lock file: anything else
// under the name (a link, a folder, a FIFO, a socket) refuses the folder, as
// does a lock that cannot be taken. Once locked, the name must still lead to
// the folder and the lock file must still be in it; otherwise the hold is
// let go and `changed` returned.
MessagePlayer::FolderHold MessagePlayer::holdFolder(const std::string& path, std::string& why,
                                                    bool& hasIndex, bool& readOnly) {
    releaseFolder();
    hasIndex = readOnly = false;
    static std::once_flag atFork;
    std::call_once(atFork, [] { pthread_atfork(LockHolders, UnlockHolders, ForkedChildLetsGo); });
    std::lock_guard<std::mutex> hold(HoldersLock());
    const std::string lockPath = path + "/" + FOLDER_LOCK_NAME;
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        if (errno == ENOENT) return FolderHold::absent;
        why = utils::StringFormat("cannot be opened (%s)", strerror(errno));
        return FolderHold::refused;
    }
    struct stat st;
    if (fstat(dir, &st) != 0) {
        why = utils::StringFormat("cannot be opened (%s)", strerror(errno));
        close(dir);
        return FolderHold::refused;
    }
    const char* inUse = "is in use by another recorder";
    for (auto& kv : Holders()) {
        if (kv.first->folderDev == (uint64_t)st.st_dev && kv.first->folderIno == (uint64_t)st.st_ino) {
            close(dir);
            why = inUse;  // a recorder of this process holds it
            return FolderHold::refused;
        }
    }
    const char* notRegular =
        "is refused: its lock file '%s' is not a regular file of its own (remove it to record there)";
    struct stat lst;
    if (fstatat(dir, FOLDER_LOCK_NAME, &lst, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(lst.st_mode)) {
            close(dir);
            why = utils::StringFormat(notRegular, lockPath.c_str());
            return FolderHold::refused;
        }
        if (HolderOfLockFile(lst)) {
            close(dir);
            why = utils::StringFormat("%s (its lock file is shared with a folder it holds)", inUse);
            return FolderHold::refused;
        }
    }
    // The lock file is made as the recording's other files are (readable by
    // whoever may read them): a recorder of another user who may not write
    // it takes a shared lock, which still keeps every writing holder off.
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = openat(dir, FOLDER_LOCK_NAME, O_RDWR | O_CREAT | flags, 0666);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        fd = openat(dir, FOLDER_LOCK_NAME, O_RDONLY | flags);
        readOnly = fd >= 0;
    }
    if (fd < 0) {
        const int e = errno;
        close(dir);
        if (e == ELOOP || e == EISDIR || e == ENXIO || e == ENOTDIR)
            why = utils::StringFormat(notRegular, lockPath.c_str());
        else
            why = utils::StringFormat("is refused: its lock file '%s' cannot be opened (%s)", lockPath.c_str(),
                                      strerror(e));
        return FolderHold::refused;
    }
    struct stat fst;
    if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
        close(fd);
        close(dir);
        why = utils::StringFormat(notRegular, lockPath.c_str());
        return FolderHold::refused;
    }
    if (MessagePlayer* holder = HolderOfLockFile(fst)) {
        // Linked in since the look above: closing this handle would let go
        // of the holder's lock, so it stays open as long as the holder holds.
        Holders()[holder].parked.push_back(fd);
        close(dir);
        why = utils::StringFormat("%s (its lock file is shared with a folder it holds)", inUse);
        return FolderHold::refused;
    }
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = readOnly ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) != 0) {
        const int e = errno;
        close(fd);
        close(dir);
        if (e == EAGAIN || e == EACCES) {
            why = fst.st_nlink > 1
                      ? utils::StringFormat("%s (its lock file is shared with another folder)", inUse)
                      : std::string(inUse);
        } else {
            why = utils::StringFormat("is refused: its lock file '%s' cannot be locked (%s)", lockPath.c_str(),
                                      strerror(e));
        }
        return FolderHold::refused;
    }
    // A shared lock keeps every writing holder off but not another shared
    // one, and a shared holder may move the folder aside: of those, one at a
    // time holds it (an exclusive flock, which a read-only handle may take).
    if (readOnly && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        close(fd);
        close(dir);
        if (e == EWOULDBLOCK)
            why = inUse;
        else
            why = utils::StringFormat("is refused: its lock file '%s' cannot be locked (%s)", lockPath.c_str(),
                                      strerror(e));
        return FolderHold::refused;
    }
    // Locked: the lock file must still be the folder's, and the name must
    // still lead to the folder.
    struct stat now, named;
    const bool same = fstatat(dir, FOLDER_LOCK_NAME, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                      now.st_dev == fst.st_dev && now.st_ino == fst.st_ino &&
                      stat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
                      named.st_ino == st.st_ino;
    if (same) hasIndex = fstatat(dir, "index.bin", &now, 0) == 0 && !S_ISDIR(now.st_mode);
    close(dir);
    if (!same) {
        close(fd);
        return FolderHold::changed;
    }
    lockFd = fd;
    folderDev = (uint64_t)st.st_dev;
    folderIno = (uint64_t)st.st_ino;
    HeldLockFile& h = Holders()[this];
    h.dev = (uint64_t)fst.st_dev;
    h.ino = (uint64_t)fst.st_ino;
    h.parked.clear();
    return FolderHold::held;
}

void MessagePlayer::releaseFolder() {
    if (lockFd < 0) return;
    std::lock_guard<std::mutex> hold(HoldersLock());
    close(lockFd);
    auto it = Holders().find(this);
    if (it != Holders().end()) {
        for (int fd : it->second.parked) close(fd);
        Holders().erase(it);
    }
    lockFd = -1;
    folderDev = folderIno = 0;
}

bool MessagePlayer::holdsRoot() const {
    if (lockFd < 0) return true;
    // The folder, and in it the lock file this recorder locked: a lock file
    // removed and made anew can be locked by another recorder.
    struct stat st, named, own;
    return stat(root.c_str(), &st) == 0 && (uint64_t)st.st_dev == folderDev &&
           (uint64_t)st.st_ino == folderIno &&
           lstat((root + "/" + FOLDER_LOCK_NAME).c_str(), &named) == 0 && fstat(lockFd, &own) == 0 &&
           named.st_dev == own.st_dev && named.st_ino == own.st_ino;
}

void MessagePlayer::releaseIndex() {
    if (indexData && interval == 0) {
        for (uint32_t i = 0; i < indexSize; i++) {
            delete indexData[i].msg;
            indexData[i].msg = nullptr;
        }
    }
    delete[] indexData;
    indexData = nullptr;
}

void MessagePlayer::setFileNames() {
    indexFile = root + "/index.bin";
    metadataFile = root + "/metadata.bin";
    metadataTextFile = root + "/metadata.text";
    csvFile = root + "/data.csv";
}

std::string MessagePlayer::messageFileName(uint64_t s) const {
    return utils::StringFormat("%s/%llu.msg", root.c_str(), (unsigned long long)s);
}

DataMessage* MessagePlayer::readMessageFile(const ReplayIndexEntry& e, bool* damaged) const {
    bool bad = false;
    if (!damaged) damaged = &bad;
    *damaged = false;
    // Not blocking, so a FIFO under the name cannot stall replay; only a
    // regular file of exactly the record's size is read, and no more of it.
    int fd = open(messageFileName(e.serial).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size != e.size ||
        e.size < 8) {
        close(fd);
        *damaged = true;
        return nullptr;
    }
    char* buf = new char[e.size];
    size_t got = 0;
    while (got < e.size) {
        ssize_t n = read(fd, buf + got, e.size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    DataMessage* msg = nullptr;
    uint32_t cid = 0;
    memcpy(&cid, buf + 4, 4);
    bool ok = got == e.size &&
              ((cid == DATAMESSAGEID) ? DataMessage::ValidateRawData(buf, e.size)
                                      : (cid == DATAMESSAGEOLDID &&
                                         DataMessage::ValidateOldRawData(buf, e.size)));
    // The file was read into array-new memory; the message takes a copy in
    // its own allocator's memory.
    if (ok) msg = new DataMessage(buf, true);
    delete[] buf;
    // The message must be the one its record names: the time it was
    // created with, and (in the current format) the size its header gives.
    if (msg && (!msg->isValid() || msg->getCreatedTime() != e.msgTime ||
                (cid == DATAMESSAGEID && msg->getSize() != e.size))) {
        delete msg;
        msg = nullptr;
    }
    if (!msg) *damaged = true;
    return msg;
}

// ---------------------------------------------------------------- recorder

bool MessagePlayer::initWrite(const char* r, uint32_t maxcount, uint64_t maxsize) {
    // What this object recorded before and has not yet written goes into
    // its own folder, still held; then the object lets go of it, so that a
    // refused opening leaves nothing to be written anywhere.
    if (indexData && interval == 0) writeBuffer();
    maxCount = maxcount;
    maxSize = maxsize;
    interval = 0;
    if (maxCount && maxSize)
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 1,
                                  "Starting ReplayCatalog recording, maxcount: %u and maxsize: %s",
                                  maxCount, utils::BytifySize((double)maxSize).c_str());
    else if (maxCount)
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 1,
                                  "Starting ReplayCatalog recording, maxcount: %u", maxCount);
    else
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 1,
                                  "Starting ReplayCatalog recording, maxsize: %s",
                                  utils::BytifySize((double)maxSize).c_str());

    forkedCopy = false;
    releaseFolder();
    releaseIndex();
    indexSize = 0;
    curStart = curWrite = curIndex = curCount = 0;
    curSize = 0;
    pendingCsv.clear();
    pendingDeletes.clear();
    unsynced.clear();
    indexDirty = false;
    droppedCount = 0;
    root = TrimRoot(r);
    if (root.empty()) return false;

    // The folder is held before anything in it is moved or written, and
    // only the folder held is moved: a folder another recorder holds is
    // never moved nor written (its recording is still being made). Each
    // turn either holds the folder under the name, makes it, moves an
    // earlier recording aside, or finds that the name changed meanwhile.
    bool created = false;
    bool ready = false;
    for (int turn = 0; turn < 64 && !ready; turn++) {
        std::string why;
        bool hasIndex = false, readOnly = false;
        FolderHold h = holdFolder(root, why, hasIndex, readOnly);
        if (h == FolderHold::refused) {
            LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0, "Storage location '%s' %s", root.c_str(), why.c_str());
            return false;
        }
        if (h == FolderHold::changed) continue;
        if (h == FolderHold::absent) {
            if (!utils::CreateADir(root.c_str()) && !PathExists(root)) {
                LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0, "Cannot create storage location '%s'",
                                          root.c_str());
                return false;
            }
            created = true;
            continue;
        }
        if (!hasIndex) {
            if (readOnly) {
                releaseFolder();
                LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0,
                                          "Storage location '%s' is refused: its lock file cannot be written",
                                          root.c_str());
                return false;
            }
            ready = true;
            break;
        }
        // Move the earlier recording aside to the first sibling name that is
        // not taken at all, so no existing folder is ever replaced.
        ZULTA_STEP_POINT("MessagePlayer.moving-aside");
        uint32_t n = 0;
        std::string sib;
        bool moved = false;
        for (;;) {
            while (PathExists(Sibling(root, n))) n++;
            sib = Sibling(root, n);
            if (renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, sib.c_str(), RENAME_NOREPLACE) == 0) {
                moved = true;
                break;
            }
            if (errno == EEXIST) {
                n++;
                continue;
            }
            if (errno == EINVAL || errno == ENOSYS) moved = utils::MoveAFile(root.c_str(), sib.c_str(), false);
            break;
        }
        releaseFolder();
        created = false;
        if (!moved) {
            LogSystem::LogSystemPrint(
                0, LOG_NOTOPIC, 0,
                "Cannot move the old storage location '%s' - using the alternate location '%s' instead",
                root.c_str(), sib.c_str());
            root = sib;
        } else {
            LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0, "Old storage location '%s' backed up to '%s'",
                                      root.c_str(), sib.c_str());
        }
    }
    if (!ready) {
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0,
                                  "Storage location '%s' is refused: it kept changing while the recorder opened it",
                                  root.c_str());
        return false;
    }
    setFileNames();

    ReplayIndexEntry empty;
    empty.reset();
    const bool existed = !created;
    if (!utils::ReplaceAFile(indexFile.c_str(), (const char*)&empty, RECORD_SIZE, true)) {
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0,
                                  "Cannot create index file in storage location '%s'", root.c_str());
        releaseFolder();
        return false;
    }
    if (existed)
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0,
                                  "Using existing unused recording storage location '%s'", root.c_str());
    else
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0, "Using new recording storage location '%s'",
                                  root.c_str());

    releaseIndex();
    indexSize = maxCount ? 2 * maxCount : 4096;
    indexData = new ReplayIndexEntry[indexSize];
    memset(indexData, 0, (size_t)indexSize * RECORD_SIZE);
    curStart = curWrite = curIndex = curCount = 0;
    curSize = 0;
    pendingCsv.clear();
    pendingDeletes.clear();
    unsynced.clear();
    indexDirty = false;
    return true;
}

bool MessagePlayer::addMessage(const char* name, DataMessage* msg) {
    if (!msg) return false;
    if (!indexData || interval != 0) return false;
    const char* n = name ? name : "";
    if (strlen(n) > TRIGGER_NAME_MAX) {
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0, "Trigger name '%s' too long to store", n);
        return false;
    }
    ReplayIndexEntry& e = indexData[curIndex];
    e.reset();
    serial++;
    e.serial = serial;
    e.msgTime = msg->getCreatedTime();
    lastReceiveTime = e.msgTime;
    e.size = msg->getSize();
    e.msg = new DataMessage(*msg);
    // Bounded copy into the fixed field: a longer name is cut, before a
    // UTF-8 character that would not fit whole, and the cut is logged.
    size_t len = strlen(n);
    if (len > RECORD_NAME_MAX) {
        size_t full = len;
        len = utils::UTF8FitLength(n, len, RECORD_NAME_MAX);
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0,
                                  "Trigger name '%s' (%zu bytes) stored cut to its first %zu bytes",
                                  n, full, len);
    }
    memcpy(e.msgTriggerName, n, len);
    e.msgTriggerName[len] = 0;

    curIndex = (curIndex + 1) % indexSize;
    curSize += e.size;
    curCount++;

    if (curCount + 10 > indexSize) {
        uint32_t newSize = indexSize * 2;
        ReplayIndexEntry* grown = new ReplayIndexEntry[newSize];
        memset(grown, 0, (size_t)newSize * RECORD_SIZE);
        for (uint32_t i = 0; i < curCount; i++)
            grown[i] = indexData[(curStart + i) % indexSize];
        curWrite = (curWrite < curStart) ? curWrite + indexSize - curStart : curWrite - curStart;
        curStart = 0;
        curIndex = curCount;
        delete[] indexData;
        indexData = grown;
        indexSize = newSize;
    }

    if (lastReceiveTime != 0 && lastReceiveTime - lastWriteTime > 1000000ULL) writeBuffer();
    return true;
}

bool MessagePlayer::flushToDisk() { return writeBuffer(); }

bool MessagePlayer::readBuffer() { return false; }

// Drops the oldest records past the limits, before anything is written, so
// that the limits hold whatever the disk does. A record on disk leaves the
// index at its next write and its file goes after that; a record not yet
// written is never written: in the folder held its CSV row is still kept
// (as for a record written and pruned at once), anywhere else it is lost,
// and counted in the result.
uint32_t MessagePlayer::pruneToLimits(bool own) {
    uint32_t lost = 0;
    while (curCount > 0 && ((maxCount != 0 && curCount > maxCount) ||
                            (maxSize != 0 && curSize > maxSize))) {
        ReplayIndexEntry& e = indexData[curStart];
        if (curStart == curWrite) {
            if (own && e.msg)
                pendingCsv += e.msg->toCSV(",", CSVPreamble(e).c_str(), &subtypeList, &subcontextList,
                                           &componentNameList);
            else if (e.msg)
                lost++;
            delete e.msg;
            e.msg = nullptr;
            curWrite = (curWrite + 1) % indexSize;
        } else {
            pendingDeletes.push_back(e.serial);
            indexDirty = true;
        }
        curSize -= e.size;
        curCount--;
        curStart = (curStart + 1) % indexSize;
        e.size = 0;
    }
    return lost;
}

// Whether the disk has room for the files of the records not yet written
// and a new index (counted in whole blocks).
bool MessagePlayer::roomForPending() const {
    struct statvfs v;
    if (statvfs(root.c_str(), &v) != 0 || v.f_frsize == 0) return true;
    const uint64_t block = v.f_frsize;
    auto blocks = [block](uint64_t bytes) { return (bytes + block - 1) / block * block; };
    uint64_t need = blocks((uint64_t)curCount * RECORD_SIZE);
    for (uint32_t i = curWrite; i != curIndex; i = (i + 1) % indexSize) need += blocks(indexData[i].size);
    return (uint64_t)v.f_bavail * block >= need;
}

// Drops every record not yet written (the disk holds no more); their number.
uint32_t MessagePlayer::dropPending() {
    uint32_t n = 0;
    for (uint32_t i = curWrite; i != curIndex; i = (i + 1) % indexSize) {
        ReplayIndexEntry& e = indexData[i];
        delete e.msg;
        e.msg = nullptr;
        curSize -= e.size;
        curCount--;
        e.size = 0;
        n++;
    }
    curIndex = curWrite;
    return n;
}

// The index lists the records on disk (from curStart up to curWrite); with
// none it holds one empty record, as after opening. Every file it refers to,
// and its name in the directory, reaches the disk before it does; once it
// has replaced the old one, the files of pruned records go.
bool MessagePlayer::writeIndex() {
    uint32_t pending = (curIndex + indexSize - curWrite) % indexSize;
    uint32_t written = curCount - pending;
    uint32_t n = written ? written : 1;
    ReplayIndexEntry* out = new ReplayIndexEntry[n];
    if (written) {
        for (uint32_t i = 0; i < written; i++) {
            out[i] = indexData[(curStart + i) % indexSize];
            out[i].msg = nullptr;
        }
    } else {
        out[0].reset();
    }
    // Many files go faster with the whole file system at once (measured on
    // an idle disk: a fifth of a millisecond per file against tens of
    // milliseconds for all).
    bool synced = true;
    if (unsynced.size() > 64) {
        synced = utils::SyncAFileSystem(root.c_str());
    } else {
        for (uint64_t s : unsynced)
            if (!utils::SyncAFile(messageFileName(s).c_str())) synced = false;
        if (!unsynced.empty() && synced) synced = utils::SyncAFile(root.c_str());
    }
    if (synced) unsynced.clear();
    ZULTA_CRASH_POINT("recorder-flush-synced");
    // An index past 4 GiB cannot be written whole: the old one stays.
    bool fits = (uint64_t)n * RECORD_SIZE <= 0xFFFFFFFFULL;
    if (!synced || !fits ||
        !utils::ReplaceAFile(indexFile.c_str(), (const char*)out, n * RECORD_SIZE, true)) {
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0, "Couldn't write index file '%s'",
                                  indexFile.c_str());
        delete[] out;
        return false;
    }
    delete[] out;
    indexDirty = false;
    ZULTA_CRASH_POINT("recorder-flush-indexed");

    for (uint64_t s : pendingDeletes) {
        utils::DeleteAFile(messageFileName(s).c_str(), true);
        ZULTA_CRASH_POINT("recorder-flush-pruned");
    }
    pendingDeletes.clear();
    return true;
}

// A flush keeps the recording on disk playable at every moment: message
// files are written first, then flushed to the disk, then the new index
// replaces the old one whole, and only then do the files of pruned records
// go; the CSV rows follow. A crash at any step leaves the index of the last
// completed flush, or the new one, each referring only to files on disk.
//
// Room on the disk comes first: when the disk has no room for the new files
// and the index, or an earlier index could not be written, the files of
// pruned records go (once an index no longer lists them) before any new file
// is written, and so they do when a file cannot be written. A file that still
// cannot be written loses its message and those after it (counted, with a
// line). The limits hold whatever happens: records past them are dropped
// before anything is written, also when nothing can be written (the folder
// is no longer the recorder's, or this is a forked copy).
bool MessagePlayer::writeBuffer() {
    if (interval != 0 || !indexData) return true;
    // A copy in a forked child: the records are its parent's to write.
    const bool own = !forkedCopy && holdsRoot();
    const bool leftOver = !pendingDeletes.empty();
    if (uint32_t lost = pruneToLimits(own)) {
        droppedCount += lost;
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0,
                                  "Dropped %u messages past the limits of recording '%s' that could not be written "
                                  "(%llu in all)",
                                  lost, root.c_str(), (unsigned long long)droppedCount);
    }
    if (forkedCopy) return false;
    bool ok = true;
    ZULTA_CRASH_POINT("recorder-flush-begin");
    if (!own) {
        // The folder was moved away from under the recorder: the name may
        // now be another's folder, so nothing is written there (not even the
        // CSV header). The records within the limits stay pending.
        lastWriteTime = GetTimeNow();
        if (curWrite != curIndex || indexDirty || !pendingCsv.empty())
            LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0,
                                      "Storage location '%s' is no longer the recorder's folder; nothing written",
                                      root.c_str());
        return false;
    }
    if ((leftOver || (!pendingDeletes.empty() && !roomForPending())) && !writeIndex()) ok = false;

    // Message files, in ring order, so the records on disk stay one
    // unbroken stretch of the ring.
    bool roomMade = false;
    while (curWrite != curIndex) {
        ReplayIndexEntry& e = indexData[curWrite];
        if (e.msg) {
            std::string file = messageFileName(e.serial);
            bool written = utils::WriteANewFile(file.c_str(), e.msg->getRawData(), e.size);
            if (!written && !roomMade && !pendingDeletes.empty()) {
                roomMade = true;
                written = writeIndex() && utils::WriteANewFile(file.c_str(), e.msg->getRawData(), e.size);
            }
            if (!written) {
                LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0, "Couldn't write message file '%s'",
                                          file.c_str());
                uint32_t lost = dropPending();
                droppedCount += lost;
                LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0,
                                          "Dropped %u messages that could not be written to '%s' (%llu in all)",
                                          lost, root.c_str(), (unsigned long long)droppedCount);
                ok = false;
                break;
            }
            pendingCsv += e.msg->toCSV(",", CSVPreamble(e).c_str(), &subtypeList, &subcontextList,
                                       &componentNameList);
            delete e.msg;
            e.msg = nullptr;
            unsynced.push_back(e.serial);
            indexDirty = true;
        }
        curWrite = (curWrite + 1) % indexSize;
        ZULTA_CRASH_POINT("recorder-flush-message");
    }

    lastWriteTime = GetTimeNow();
    if (indexDirty && !writeIndex()) ok = false;

    // The CSV rows of the records written, the header first in a new file,
    // once the recording itself is on disk. A failed append is undone and
    // its rows kept for the next flush, up to a bound; beyond it they are
    // given up with a log line.
    std::string header = DataMessage::GetCSVHeader(",", "serial,triggername");
    if (utils::AppendToAFileSafely(csvFile.c_str(), pendingCsv.data(),
                                   (uint32_t)pendingCsv.size(), header.c_str())) {
        pendingCsv.clear();
    } else {
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0, "Couldn't append to CSV file '%s'",
                                  csvFile.c_str());
        ok = false;
        const size_t CSV_PENDING_MAX = 16u << 20;
        if (pendingCsv.size() > CSV_PENDING_MAX) {
            LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0, "Gave up %s of CSV rows for '%s'",
                                      utils::BytifySize((double)pendingCsv.size()).c_str(),
                                      csvFile.c_str());
            pendingCsv.clear();
        }
    }
    ZULTA_CRASH_POINT("recorder-flush-csv");
    return ok;
}

// ---------------------------------------------------------------- player

bool MessagePlayer::initRead(const char* r, uint32_t ivl, bool rot) {
    releaseFolder();
    forkedCopy = false;
    interval = ivl ? ivl : 1;
    rotate = rot;
    root = TrimRoot(r);
    if (HasIndex(root)) {
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0, "Reading from MessagePlayer storage location '%s'",
                                  root.c_str());
    } else {
        std::string found;
        for (uint32_t n = 0; n <= 100; n++) {
            if (HasIndex(Sibling(root, n))) {
                found = Sibling(root, n);
                break;
            }
        }
        if (found.empty()) {
            LogSystem::LogSystemPrint(
                0, LOG_NOTOPIC, 0,
                "Cannot find MessagePlayer storage location '%s' or any backup locations",
                root.c_str());
            return false;
        }
        LogSystem::LogSystemPrint(
            0, LOG_NOTOPIC, 0,
            "Couldn't find MessagePlayer storage location '%s', using detected location '%s' instead",
            root.c_str(), found.c_str());
        root = found;
    }
    setFileNames();

    releaseIndex();
    indexSize = 0;
    curCount = 0;
    curIndex = 0;
    uint32_t len = 0;
    char* buf = utils::ReadAFile(indexFile.c_str(), len, true);
    if (!buf) {
        struct stat st;
        if (stat(indexFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
            LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0,
                                      "MessagePlayer storage index file '%s' is empty",
                                      indexFile.c_str());
        else
            LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0,
                                      "Cannot read MessagePlayer storage location index file '%s'",
                                      indexFile.c_str());
        return false;
    }
    indexFileSize = len;
    uint32_t n = len / RECORD_SIZE;
    uint32_t partial = len % RECORD_SIZE;
    if (partial) {
        // A recording cut while its index was written: the whole records
        // play; the cut one is named by its index (counted from 0, as
        // replay counts), with its message file when the serial lies in
        // the bytes there are.
        std::string file;
        if (partial >= offsetof(ReplayIndexEntry, serial) + sizeof(uint64_t)) {
            uint64_t s = 0;
            memcpy(&s, buf + (size_t)n * RECORD_SIZE + offsetof(ReplayIndexEntry, serial), sizeof(s));
            file = utils::StringFormat(", message file '%s'", messageFileName(s).c_str());
        }
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0,
                                  "Index file '%s' ends in a partial record (%u of %u bytes): "
                                  "index %u%s left out",
                                  indexFile.c_str(), partial, RECORD_SIZE, n, file.c_str());
    }
    if (n == 0 && partial) {
        delete[] buf;
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0, "MessagePlayer storage index for location '%s' empty",
                                  root.c_str());
        return false;
    }
    if (n > 0) {
        indexData = new ReplayIndexEntry[n];
        memcpy((void*)indexData, buf, (size_t)n * RECORD_SIZE);
        // Pointers never come from a file.
        for (uint32_t i = 0; i < n; i++) indexData[i].msg = nullptr;
    }
    delete[] buf;
    indexSize = n;
    curCount = n;
    if (n == 0 || !indexData[0].isValid()) {
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0, "Index file '%s' corrupted", indexFile.c_str());
        return false;
    }
    if (indexData[0].size == 0) {
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0, "MessagePlayer storage index for location '%s' empty",
                                  root.c_str());
        return false;
    }
    paceMark = 0;
    readMetadata();
    return true;
}

uint32_t MessagePlayer::nextPlayable(uint32_t i) const {
    for (uint32_t k = i + 1; k < indexSize; k++)
        if (indexData[k].size != 0) return k;
    return indexSize;
}

bool MessagePlayer::initRead(const char* r, bool rot) { return initRead(r, 0, rot); }

DataMessage* MessagePlayer::waitForNextMessage(uint32_t ms, const char*& triggerName,
                                               uint32_t& msToNext) {
    uint64_t now = GetTimeNow();
    if (nextMsgTime != 0) {
        // A gap is whole: it lies between recorded times, none later than a
        // day after the call that set it, so the sum cannot overflow.
        uint64_t due = lastReadTime + nextMsgTime * 1000ULL;
        if (now + (uint64_t)ms * 1000ULL < due) {
            utils::Sleep(ms);
            msToNext = msToNext > ms ? msToNext - ms : 0;
            return nullptr;
        }
        if (now < due) {
            utils::Sleep((uint32_t)((due - now) / 1000ULL));
            // The next gap counts from the due time, so replayed gaps match
            // the recorded ones; the sleep ends up to a millisecond early.
            now = due;
        }
    }

    if (curIndex == indexSize && rotate && indexSize > 0) {
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 1,
                                  "Finished sending %u messages, rotating back to start...", curIndex);
        curIndex = 0;
        paceMark = 0;
    }
    if (curIndex >= indexSize) {
        if (curIndex == indexSize) {
            LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 1, "Finished sending %u messages...", curIndex);
            curIndex = indexSize + 1;
            msToNext = 0;
            nextMsgTime = 0;
        }
        return nullptr;
    }

    ReplayIndexEntry& e = indexData[curIndex];
    if (e.size == 0) {
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0, "Couldn't find message for index %u...", curIndex);
        curIndex++;
        return nullptr;
    }
    bool damaged = false;
    DataMessage* msg = readMessageFile(e, &damaged);
    if (!msg) {
        // A missing message file, or one that is not the message its
        // record names, is skipped; replay goes on with the next record.
        // Both name the file.
        const std::string file = messageFileName(e.serial);
        if (damaged)
            LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0,
                                      "Message file '%s' for index %u does not match its record, "
                                      "skipped...",
                                      file.c_str(), curIndex);
        else
            LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0,
                                      "Couldn't find message for index %u (message file '%s')...",
                                      curIndex, file.c_str());
        curIndex++;
        return nullptr;
    }
    msg->setType(NOTYPE);
    msg->setContextChange(NOCONTEXT);
    lastReadTime = now;
    // The message is created when it is handed out: the pacing may count
    // from a due time that the sleep has not quite reached.
    msg->setCreatedTime(GetTimeNow());

    std::string name = RecordName(e);
    utils::strcpyavail(currentTriggerName, name.c_str(), 256, true);
    triggerName = currentTriggerName;

    // Every record plays, in the order it was recorded; pauses follow the
    // recording's clock. Records were added as they arrived, and none
    // arrived before it was created, so the latest creation time delivered
    // so far is where the recording's clock stood at least: a message created
    // earlier than that (posters a little out of order, a late one) follows
    // without a pause, and the one after it pauses only for the time past
    // that mark. A time later than this moment (with a day of leeway for
    // other machines' clocks) was never a recorded creation time: such a
    // message plays without a pause before or after it, and sets no mark.
    // No pause is longer than that day either: a next time more than a day
    // after the mark (a first time of a clock years slow, a recording
    // stopped for days) plays at once, and its time becomes the mark.
    uint64_t latest = LatestRecordedTime(now);
    if (e.msgTime <= latest && e.msgTime > paceMark) paceMark = e.msgTime;
    if (interval == 1) {
        // The gap to the next record with a message, kept whole; the
        // caller's count of it stops at the largest 32-bit value.
        uint32_t next = nextPlayable(curIndex);
        if (next >= indexSize) {
            nextMsgTime = 1000;
        } else {
            uint64_t t = indexData[next].msgTime;
            nextMsgTime = (paceMark != 0 && t <= latest && t > paceMark &&
                           t - paceMark <= (uint64_t)DAY_MS * 1000ULL)
                              ? (t - paceMark) / 1000ULL
                              : 0;
        }
        msToNext = nextMsgTime > 0xFFFFFFFFULL ? 0xFFFFFFFFu : (uint32_t)nextMsgTime;
    }
    curIndex++;
    return msg;
}

DataMessage* MessagePlayer::waitForNextMessage(uint32_t ms, const char*& triggerName) {
    uint32_t msToNext = 0;
    return waitForNextMessage(ms, triggerName, msToNext);
}

DataMessage* MessagePlayer::waitForNextMessage(uint32_t ms, uint32_t& msToNext) {
    const char* name = nullptr;
    return waitForNextMessage(ms, name, msToNext);
}

DataMessage* MessagePlayer::waitForNextMessage(uint32_t ms) {
    const char* name = nullptr;
    uint32_t msToNext = 0;
    return waitForNextMessage(ms, name, msToNext);
}

std::string MessagePlayer::getCurrentTriggerName() { return currentTriggerName; }

// ---------------------------------------------------------------- listings

std::string MessagePlayer::printAllString(const char* format) {
    bool json = format && utils::stristr(format, "json");
    bool xml = format && utils::stristr(format, "xml");
    bool text = format && utils::stristr(format, "text");
    std::string out = utils::StringFormat("Msg recording at %s contains %u messages\n\n",
                                          root.c_str(), curCount);
    for (uint32_t i = 0; indexData && i < indexSize; i++) {
        const ReplayIndexEntry& e = indexData[i];
        if (e.size == 0) continue;
        out += utils::StringFormat("[%u]\t Msg at %s\t size %s\t trigger: '%s'\n", i + 1,
                                   PrintTimeString(e.msgTime, true, true, true).c_str(),
                                   utils::BytifySize((double)e.size).c_str(),
                                   RecordName(e).c_str());
        if (!format) continue;
        DataMessage* msg = readMessageFile(e);
        if (!msg) continue;
        if (json) out += msg->toJSON(&subtypeList, &subcontextList, &componentNameList) + "\n\n";
        if (xml) out += msg->toXML(&subtypeList, &subcontextList, &componentNameList) + "\n";
        if (text) out += msg->getUserEntriesAsString() + "\n";
        delete msg;
    }
    return out;
}

std::string MessagePlayer::exportToCSV(const char*) {
    std::string out = DataMessage::GetCSVHeader(",", "serial,triggername");
    for (uint32_t i = 0; indexData && i < indexSize; i++) {
        const ReplayIndexEntry& e = indexData[i];
        if (e.size == 0) continue;
        DataMessage* msg = readMessageFile(e);
        if (!msg) continue;
        out += msg->toCSV(",", CSVPreamble(e).c_str(), &subtypeList, &subcontextList,
                          &componentNameList);
        delete msg;
    }
    return out;
}

bool MessagePlayer::exportToCSVFile(const char* filename, const char* separator) {
    std::string text = exportToCSV(separator);
    if (text.empty()) return false;
    return utils::WriteAFile(filename, text.c_str(), (uint32_t)text.size(), false);
}

// ---------------------------------------------------------------- names

bool MessagePlayer::setSubTypeList(const std::map<uint16_t, std::string>& list) {
    for (auto& e : list) subtypeList.insert(e);
    return writeMetadata();
}

bool MessagePlayer::setSubContextList(const std::map<uint16_t, std::string>& list) {
    for (auto& e : list) subcontextList.insert(e);
    return writeMetadata();
}

bool MessagePlayer::setComponentNameList(const std::map<uint32_t, std::string>& list) {
    for (auto& e : list) componentNameList.insert(e);
    return writeMetadata();
}

bool MessagePlayer::writeMetadata() {
    if (interval != 0 || forkedCopy || root.empty() || !holdsRoot()) return false;
    DataMessage msg;
    std::string text;
    for (auto& e : subtypeList) {
        msg.setString((int64_t)e.first, "subtype", e.second.c_str());
        text += utils::StringFormat("Subtype: %u=%s\n", (unsigned)e.first, e.second.c_str());
    }
    for (auto& e : subcontextList) {
        msg.setString((int64_t)e.first, "subcontext", e.second.c_str());
        text += utils::StringFormat("Subcontext: %u=%s\n", (unsigned)e.first, e.second.c_str());
    }
    for (auto& e : componentNameList) {
        msg.setString((int64_t)e.first, "component", e.second.c_str());
        text += utils::StringFormat("Component: %u=%s\n", (unsigned)e.first, e.second.c_str());
    }
    if (!utils::ReplaceAFile(metadataFile.c_str(), msg.getRawData(), msg.getSize(), true))
        return false;
    return utils::ReplaceAFile(metadataTextFile.c_str(), text.c_str(), (uint32_t)text.size(), true);
}

bool MessagePlayer::setSystemIDs(DataMessage* msg) {
    if (!msg || !msg->isValid() || msg->getUserCount() == 0) return false;
    std::map<int64_t, std::string> a = msg->getStringArray("subtype");
    if (!a.empty()) {
        subtypeList.clear();
        for (auto& e : a) subtypeList[(uint16_t)e.first] = e.second;
    }
    a = msg->getStringArray("subcontext");
    if (!a.empty()) {
        subcontextList.clear();
        for (auto& e : a) subcontextList[(uint16_t)e.first] = e.second;
    }
    a = msg->getStringArray("component");
    if (!a.empty()) {
        componentNameList.clear();
        for (auto& e : a) componentNameList[(uint32_t)e.first] = e.second;
    }
    writeMetadata();
    return true;
}

bool MessagePlayer::readMetadata() {
    if (interval == 0) return false;
    uint32_t len = 0;
    char* buf = utils::ReadAFile(metadataFile.c_str(), len, true);
    if (!buf) return false;
    bool ok = len > 0 && DataMessage::ValidateRawData(buf, len);
    DataMessage* msg = ok ? new DataMessage(buf, true) : nullptr;
    delete[] buf;
    if (!msg) return false;
    bool result = setSystemIDs(msg);
    delete msg;
    return result;
}

}  // namespace tevaku
