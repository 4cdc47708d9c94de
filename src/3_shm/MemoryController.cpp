// Node index, master record and the shared region frame.
#include <zulta/MemoryController.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <zulta/MyrTime.h>

namespace tevaku {

// ---------------------------------------------------------------------------
// Name handling helpers
// ---------------------------------------------------------------------------
namespace shm {

void Unmap(char* data, uint64_t size, bool removeName) {
    if (!data || !size)
        return;
    if (removeName)
        utils::DestroySharedMemorySegment(data, size);
    else
        utils::DetachSharedMemorySegment(data, size);
}

void DropLock(utils::Mutex*& mutex, bool removeName) {
    if (!mutex)
        return;
    // Deleting a lock this object initialised removes its name; an object
    // that must keep the name detaches first.
    if (!removeName)
        mutex->detach();
    delete mutex;
    mutex = nullptr;
}

utils::Mutex* MakeLock(const char* name, bool createMode) {
    utils::Mutex* lock = new utils::Mutex(name, createMode, createMode);
    // Its place in the lock order, by what it guards.
    static const struct {
        const char* format;
        utils::LockRank rank;
    } ranks[] = {{PROCESSMEMORYLOCKFORMAT, utils::LOCKRANK_PROCESSREGION},
                 {COMPONENTMEMORYLOCKFORMAT, utils::LOCKRANK_COMPONENTREGION},
                 {DATAMAPSMEMORYLOCKFORMAT, utils::LOCKRANK_DATAMAPSREGION},
                 {TEMPORALMEMORYLOCKFORMAT, utils::LOCKRANK_TEMPORALREGION},
                 {"MyrantexNodeMutex_%u", utils::LOCKRANK_MASTER}};
    for (const auto& r : ranks)
        if (name && std::strncmp(name, r.format, std::strlen(r.format) - 2) == 0)
            lock->rank = r.rank;
    return lock;
}

namespace {
// Who holds a lock in shared memory, as a line names it: the lock's record
// keeps the kernel's id of the holding thread (whatever its process), and
// that thread's process is read from /proc. "nobody" when the record shows
// no holder (the lock came free as the wait gave up).
std::string LockHolder(const utils::Mutex* lock) {
    uint32_t tid = 0;
#ifdef __GLIBC__
    if (lock->mutex)
        tid = static_cast<uint32_t>(__atomic_load_n(&lock->mutex->__data.__owner, __ATOMIC_RELAXED));
#endif
    // (A robust lock whose holder ended without leaving it shows that
    // holder's id with a flag above the id's bits.)
    tid &= 0x3fffffffu;
    if (tid == 0)
        return "nobody";
    const std::string status = "/proc/" + std::to_string(tid) + "/status";
    unsigned process = 0;
    if (FILE* f = fopen(status.c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof(line), f))
            if (std::sscanf(line, "Tgid: %u", &process) == 1)
                break;
        fclose(f);
    }
    if (process == 0)
        return utils::StringFormat("thread %u, which has ended", static_cast<unsigned>(tid));
    return utils::StringFormat("process %u (thread %u)", process, static_cast<unsigned>(tid));
}
}  // namespace

bool EnterLock(utils::Mutex* lock, uint32_t timeoutMS, const char* label,
               std::atomic<uint64_t>* bound) {
    if (!lock || !lock->mutex)
        return false;
    // Slices short enough that a stop noticed meanwhile ends the wait soon.
    const uint32_t SLICEMS = 100;
    uint64_t limit = bound ? bound->load(std::memory_order_acquire) : 0;
    // Only a holder is waited out: a lock that fails otherwise (a broken
    // lock record) fails the same way on every try.
    bool timedOut = true;
    if (limit == 0 && lock->tryEnter(timeoutMS < SLICEMS ? timeoutMS : SLICEMS, &timedOut))
        return true;
    // Bounds and waits run on the monotonic clock: a step of the wall clock
    // neither gives up on a lock early nor waits for one longer.
    const uint64_t start = GetMonotonicTime();
    const uint64_t end = start + static_cast<uint64_t>(timeoutMS) * 1000u -
                         (limit == 0 ? std::min<uint64_t>(timeoutMS, SLICEMS) * 1000u : 0);
    // A bound of 1 is a stop asked for before its bound is known (by a
    // signal handler, which cannot read the clock): the first wait that
    // sees it makes it a short grace from now, shared by every wait after,
    // so that a lock that is only busy (a message being routed needs it) is
    // still had, and a holder that keeps it is not waited out.
    const uint64_t INTERRUPTEDGRACEUS = 500000;
    for (bool first = limit != 0; timedOut; first = false) {
        limit = bound ? bound->load(std::memory_order_acquire) : 0;
        uint64_t now = GetMonotonicTime();
        if (limit == 1) {
            bound->compare_exchange_strong(limit, now + INTERRUPTEDGRACEUS);
            limit = bound->load(std::memory_order_acquire);
        }
        uint64_t until = limit && limit < end ? limit : end;
        uint64_t leftMS = until > now ? (until - now + 999) / 1000 : 0;
        if (leftMS == 0 && !first)
            break;
        uint32_t slice = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(leftMS, 1), SLICEMS));
        if (lock->tryEnter(slice, &timedOut))
            return true;
    }
    utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0,
                                     "Gave up waiting for lock '%s' after %llu ms: '%s' - held by %s",
                                     lock->name ? lock->name : "-",
                                     static_cast<unsigned long long>((GetMonotonicTime() - start) / 1000),
                                     label ? label : "-", LockHolder(lock).c_str());
    return false;
}

}  // namespace shm

// ---------------------------------------------------------------------------
// RegionSemaphores
// ---------------------------------------------------------------------------
RegionSemaphores::~RegionSemaphores() {
    // Closed; the names stay for the other processes of the port.
    for (Handle& h : handles)
        delete h.semaphore;
    for (utils::Semaphore* s : replaced)
        delete s;
}

size_t RegionSemaphores::handleCount() const {
    size_t n = replaced.size();
    for (const Handle& h : handles)
        n += h.semaphore != nullptr;
    return n;
}

// Whether the named semaphore that bears name now is another one than the
// handle's. A name that was removed leaves the handle as it is: the port is
// being given up, and a new semaphore made under the name would outlive it.
static bool NameLeadsElsewhere(const char* name, const utils::Semaphore* s) {
    struct stat st;
    std::string path = std::string("/dev/shm/sem.Semaphore_") + name;
    if (stat(path.c_str(), &st) != 0)
        return false;
    return static_cast<uint64_t>(st.st_dev) != s->identity.device ||
           static_cast<uint64_t>(st.st_ino) != s->identity.inode;
}

// Microseconds of the coarse monotonic clock: a handle's age needs no more,
// and reading it costs far less than a queue operation on every system.
static uint64_t CoarseNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void RegionSemaphores::readClock() { observe(CoarseNow()); }

utils::Semaphore* RegionSemaphores::fresh(uint32_t key) {
    readClock();
    return current(key);
}

utils::Semaphore* RegionSemaphores::get(uint32_t key, const char* name) {
    // Keys are queue ids and request ids, bounded by their maps.
    if (!name || key >= (1u << 24))
        return nullptr;
    if (key >= handles.size())
        handles.resize(key + 1);
    readClock();
    if (utils::Semaphore* s = current(key))
        return s;
    Handle& h = handles[key];
    h.staleUS = clockUS + RECHECKUS;
    if (h.semaphore && !NameLeadsElsewhere(name, h.semaphore))
        return h.semaphore;
    utils::Semaphore* s = new utils::Semaphore(name, 100);
    if (!s->semaphore) {
        delete s;
        return h.semaphore;
    }
    if (h.semaphore)
        replaced.push_back(h.semaphore);
    h.semaphore = s;
    return s;
}

// ---------------------------------------------------------------------------
// MyrantexIndex
// ---------------------------------------------------------------------------
static std::string& IndexName() {
    static std::string* name = new std::string("MyrantexIndex");
    return *name;
}

void MyrantexIndex::SetSegmentName(const char* name) {
    IndexName() = name && *name ? name : "MyrantexIndex";
}

// A mapped index is only used when its head says what it is.
static bool IndexHeadValid(const MyrantexIndexStruct* idx) {
    return idx && idx->cid == MYRANTEXINDEXID && idx->size == MYRANTEXINDEXSIZE;
}

static MyrantexIndexEntry* IndexEntries(MyrantexIndexStruct* idx) {
    return reinterpret_cast<MyrantexIndexEntry*>(reinterpret_cast<char*>(idx) +
                                                 sizeof(MyrantexIndexStruct));
}

// The port field of an entry is what claims it: read and swapped as one
// word, so two nodes never both take one entry.
static uint16_t* EntryPort(MyrantexIndexEntry* e) {
    return reinterpret_cast<uint16_t*>(reinterpret_cast<char*>(e) + offsetof(MyrantexIndexEntry, port));
}
static uint16_t EntryPortNow(MyrantexIndexEntry* e) { return __atomic_load_n(EntryPort(e), __ATOMIC_ACQUIRE); }
static bool SwapEntryPort(MyrantexIndexEntry* e, uint16_t from, uint16_t to) {
    return __atomic_compare_exchange_n(EntryPort(e), &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Writes status into an entry only while its port is this node's: the
// entry's first word (port, status, first padding byte; entries lie on
// 4-byte boundaries) is swapped as one, so a node never writes into an
// entry that another node has just taken.  The heartbeat follows; false,
// with nothing written, when the entry is not the port's.
static bool WriteOwnEntry(MyrantexIndexEntry* e, uint16_t port, uint8_t status) {
    static_assert(offsetof(MyrantexIndexEntry, port) == 0 && sizeof(MyrantexIndexEntry::port) == 2,
                  "the port is the low half of the entry's first word");
    uint32_t* word = reinterpret_cast<uint32_t*>(e);
    uint32_t cur = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    for (;;) {
        if (static_cast<uint16_t>(cur & 0xFFFFu) != port)
            return false;
        uint32_t want = (cur & 0xFF00FFFFu) | (static_cast<uint32_t>(status) << 16);
        if (__atomic_compare_exchange_n(word, &cur, want, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            break;
    }
    e->heartbeat = GetTimeNow();
    return true;
}

MyrantexIndex::MyrantexIndex() : index(nullptr), entry(nullptr), port(0), instanceID(0), initDone(false) {}

MyrantexIndex::~MyrantexIndex() {
    // An entry that another node has taken over meanwhile is that node's.
    if (entry)
        WriteOwnEntry(entry, port, NODE_STOPPED);
    entry = nullptr;
    if (index)
        shm::Unmap(reinterpret_cast<char*>(index), MYRANTEXINDEXSIZE, false);
    index = nullptr;
}

std::string MyrantexIndex::AccessProblem() {
    return utils::SharedMemoryAccessProblem(IndexName().c_str());
}

bool MyrantexIndex::GetStatus(uint16_t port, uint8_t& status, uint64_t& heartbeat) {
    status = 0;
    heartbeat = 0;
    MyrantexIndexStruct* idx = reinterpret_cast<MyrantexIndexStruct*>(
        utils::OpenSharedMemorySegment(IndexName().c_str(), MYRANTEXINDEXSIZE));
    if (!idx)
        return false;
    bool found = false;
    if (IndexHeadValid(idx)) {
        MyrantexIndexEntry* e = IndexEntries(idx);
        for (uint32_t n = 0; n < MYRANTEXINDEXENTRIES; n++) {
            if (e[n].port == port) {
                status = e[n].status;
                heartbeat = e[n].heartbeat;
                found = true;
                break;
            }
        }
    }
    shm::Unmap(reinterpret_cast<char*>(idx), MYRANTEXINDEXSIZE, false);
    return found;
}

// Sets up a new index before its name is given (PublishSharedMemorySegment).
static bool InitIndexHead(char* data) {
    std::memset(data, 0, MYRANTEXINDEXSIZE);
    MyrantexIndexStruct* head = reinterpret_cast<MyrantexIndexStruct*>(data);
    head->size = static_cast<uint32_t>(MYRANTEXINDEXSIZE);
    head->cid = MYRANTEXINDEXID;
    return true;
}

// Finishes an index whose maker left it short or without its head (killed
// in between; an older node made the object first and sized and filled it
// after) once that maker has had its moment: grown to its size, which
// keeps whatever is written, and given its head. Whoever finishes it at the
// same time writes the same. Only an object of this user (or root) no
// longer than an index whose head is all zero is touched: anything else
// under the name (another user's, something larger, something with a head
// of its own) is left as it is, and null returned.
static char* FinishAbandonedIndex(const std::string& name) {
    const std::string object = "/Shmem_" + name;
    int fd = shm_open(object.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    struct stat st;
    MyrantexIndexStruct head{};
    const uint64_t size = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : MYRANTEXINDEXSIZE + 1;
    bool finish = size <= MYRANTEXINDEXSIZE && S_ISREG(st.st_mode) && utils::SharedObjectFileTrusted(fd, object.c_str());
    if (finish && size > 0) {
        const ssize_t n = pread(fd, &head, size < sizeof(head) ? size : sizeof(head), 0);
        finish = n >= 0 && head.size == 0 && head.cid == 0;
    }
    if (finish && size < MYRANTEXINDEXSIZE) {
        int rc = ftruncate(fd, static_cast<off_t>(MYRANTEXINDEXSIZE)) == 0 ? 0 : errno;
        if (rc == 0)
            do {
                rc = posix_fallocate(fd, 0, static_cast<off_t>(MYRANTEXINDEXSIZE));
            } while (rc == EINTR);
        finish = rc == 0 || rc == EOPNOTSUPP || rc == ENOSYS;
    }
    close(fd);
    char* data = finish ? utils::OpenSharedMemorySegment(name.c_str(), MYRANTEXINDEXSIZE) : nullptr;
    if (!data)
        return nullptr;
    MyrantexIndexStruct* h = reinterpret_cast<MyrantexIndexStruct*>(data);
    uint32_t none = 0;
    if (__atomic_load_n(&h->cid, __ATOMIC_ACQUIRE) == 0 && h->size == 0) {
        h->size = static_cast<uint32_t>(MYRANTEXINDEXSIZE);
        __atomic_compare_exchange_n(&h->cid, &none, MYRANTEXINDEXID, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
    if (IndexHeadValid(h))
        return data;
    shm::Unmap(data, MYRANTEXINDEXSIZE, false);
    return nullptr;
}

// A node killed while it made the index leaves the object it made under
// its temporary name (the index's name, then _t, its process id, x and a
// count), which no port's stale clearing finds: removed once that process
// has ended.
static void RemoveIndexLeftovers(const std::string& name) {
    const std::string prefix = "Shmem_" + name + "_t";
    DIR* dir = opendir("/dev/shm");
    if (!dir)
        return;
    std::vector<std::string> doomed;
    while (struct dirent* e = readdir(dir)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0)
            continue;
        const char* d = e->d_name + prefix.size();
        char* end = nullptr;
        const unsigned long pid = std::strtoul(d, &end, 10);
        if (end == d || *end != 'x' || pid == 0 || pid > 0x7FFFFFFFul)
            continue;
        const char* count = end + 1;
        if (!*count || std::strspn(count, "0123456789") != std::strlen(count))
            continue;
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            doomed.push_back(e->d_name);
    }
    closedir(dir);
    for (const std::string& n : doomed)
        if (unlink(("/dev/shm/" + n).c_str()) == 0)
            utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 1,
                                             "Removed '%s', left by a node that ended while making the node index...",
                                             n.c_str());
}

bool MyrantexIndex::init(uint16_t p, uint64_t instance) {
    if (!index) {
        // The index is made whole under a name of its own and then given
        // its name, so whoever opens it finds its head. A maker that writes
        // the head after the name (an older node) is given a moment to.
        const std::string name = IndexName();
        RemoveIndexLeftovers(name);
        const uint64_t until = GetMonotonicTime() + INDEXHEADWAITUS;
        char* data = nullptr;
        const std::string path = "/dev/shm/Shmem_" + name;
        // Whether the object is there without its full size (its maker is
        // between making and sizing it).
        auto sized = [&path](bool full) {
            struct stat st;
            return stat(path.c_str(), &st) == 0 && (static_cast<uint64_t>(st.st_size) >= MYRANTEXINDEXSIZE) == full;
        };
        auto unsized = [&sized]() { return sized(false); };
        for (;;) {
            // One without its size is not opened (which fails, saying so).
            bool made = false;
            data = unsized() ? nullptr
                             : utils::PublishSharedMemorySegment(name.c_str(), MYRANTEXINDEXSIZE, InitIndexHead, made);
            if (data && IndexHeadValid(reinterpret_cast<MyrantexIndexStruct*>(data)))
                break;
            if (data)
                shm::Unmap(data, MYRANTEXINDEXSIZE, false);
            // One that was refused (another user's, say) stays refused.
            if (!data && (sized(true) || utils::LastSharedMemoryShortfall().needed))
                return false;
            if (GetMonotonicTime() >= until) {
                // Its maker did not finish it in time: nor will it.
                data = FinishAbandonedIndex(name);
                if (!data)
                    return false;
                break;
            }
            data = nullptr;
            utils::Sleep(2);
        }
        index = reinterpret_cast<MyrantexIndexStruct*>(data);
    }
    port = p;
    instanceID = instance;
    initDone = claim();
    return initDone;
}

bool MyrantexIndex::claim() {
    entry = nullptr;
    MyrantexIndexEntry* e = IndexEntries(index);
    // One entry per port: the node of a port holds the port alone (its
    // lock), so another entry bearing the port is a leftover and is freed.
    for (uint32_t n = 0; n < MYRANTEXINDEXENTRIES; n++) {
        if (EntryPortNow(&e[n]) != port)
            continue;
        if (!entry)
            entry = &e[n];
        else
            SwapEntryPort(&e[n], port, 0);
    }
    if (entry)
        return true;
    // An entry taken by the swap of its port shows a fresh heartbeat at
    // once (no status yet: NODE_NONE), so no other node takes it as one
    // that still looks silent; when one did meanwhile, the search goes on.
    for (uint32_t n = 0; n < MYRANTEXINDEXENTRIES; n++) {
        if (EntryPortNow(&e[n]) == 0 && SwapEntryPort(&e[n], 0, port)) {
            if (!WriteOwnEntry(&e[n], port, NODE_NONE))
                continue;
            e[n].instanceID = instanceID;
            entry = &e[n];
            return true;
        }
    }
    // The index is full: the entry of a node that stopped or no longer
    // runs is taken, the longest silent first. Whether it runs is decided
    // by its process (MasterMemory::JudgeNode); only an entry whose port
    // has no master record is judged by its heartbeat.
    for (uint32_t attempt = 0; attempt < MYRANTEXINDEXENTRIES; attempt++) {
        MyrantexIndexEntry* best = nullptr;
        uint16_t bestPort = 0;
        uint64_t bestBeat = 0;
        for (uint32_t n = 0; n < MYRANTEXINDEXENTRIES; n++) {
            uint16_t owner = EntryPortNow(&e[n]);
            uint8_t status = __atomic_load_n(&e[n].status, __ATOMIC_ACQUIRE);
            uint64_t beat = e[n].heartbeat;
            if (owner == 0 || owner == port)
                continue;
            if (status != NODE_STOPPED) {
                NodeLiveness node = MasterMemory::JudgeNode(owner);
                bool silent = beat == 0 || GetTimeAge(beat) > NODEINDEXSTALEMS * 1000;
                if (node == NodeLiveness::Runs || (node == NodeLiveness::NoRecord && !silent))
                    continue;
            }
            if (!best || beat < bestBeat) {
                best = &e[n];
                bestPort = owner;
                bestBeat = beat;
            }
        }
        if (!best)
            return false;
        if (!SwapEntryPort(best, bestPort, port) || !WriteOwnEntry(best, port, NODE_NONE))
            continue;  // taken by another node just now: look again
        best->instanceID = instanceID;
        // The usual case on a machine where many ports have had a node:
        // entries are kept when a node ends, and reused once all are taken.
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 1,
                                         "Port %u reuses the node index entry of port %u, whose node has ended...",
                                         static_cast<unsigned>(port), static_cast<unsigned>(bestPort));
        entry = best;
        return true;
    }
    return false;
}

bool MyrantexIndex::setStatus(uint8_t status) {
    if (!index || !initDone)
        return false;
    // Silent for too long (a stopped process), this node may have lost its
    // entry to another port: it claims one again rather than write there,
    // and keeps trying at later writes while none can be had.
    if (entry && WriteOwnEntry(entry, port, status))
        return true;
    return claim() && WriteOwnEntry(entry, port, status);
}

// ---------------------------------------------------------------------------
// MasterMemory
// ---------------------------------------------------------------------------
MasterMemory::MasterMemory() : port(0), mutex(nullptr), master(nullptr), ownsNames(false) {}

MasterMemory::~MasterMemory() {
    bool took = mutex && shm::EnterLock(mutex, REGIONLOCKTIMEOUT, "~MasterMemory", lockBound);
    if (master)
        shm::Unmap(reinterpret_cast<char*>(master), MASTERMEMORYSIZE, ownsNames);
    master = nullptr;
    if (took)
        mutex->leave();
    shm::DropLock(mutex, ownsNames);
}

// Segment name of the master record of port p.
static std::string MasterName(uint16_t p) {
    return utils::StringFormat("MyrantexNode_%u", static_cast<unsigned>(p));
}

std::string MasterMemory::RecordName(uint16_t port) { return MasterName(port); }

// The master record's lock of port p (create or open mode), taken with
// label; null when it could not be taken.
static utils::Mutex* TakeMasterLock(uint16_t p, bool createMode, const char* label) {
    std::string lockName = utils::StringFormat("MyrantexNodeMutex_%u", static_cast<unsigned>(p));
    utils::Mutex* lock = shm::MakeLock(lockName.c_str(), createMode);
    if (!shm::EnterLock(lock, REGIONLOCKTIMEOUT, label, nullptr))
        shm::DropLock(lock, false);
    return lock;
}

bool MasterMemory::create(uint16_t p) {
    if (mutex || master)
        return false;
    mutex = TakeMasterLock(p, true, "create");
    if (!mutex)
        return false;
    char* data = utils::CreateSharedMemorySegment(MasterName(p).c_str(), MASTERMEMORYSIZE, true);
    if (data) {
        std::memset(data, 0, MASTERMEMORYSIZE);
        master = reinterpret_cast<MemoryMasterStruct*>(data);
        master->size = MASTERMEMORYSIZE;
        master->cid = MYRANTEXMASTERID;
        master->status = MASTERLIVE;
        master->createdTime = GetTimeNow();
        // The process that holds the port: what decides whether its node
        // runs (JudgeNode).
        const uint32_t self = static_cast<uint32_t>(getpid());
        master->padding = self;
        master->memAlloc = utils::GetProcessStartTime(self);
        master->memUsage = GetMonotonicTime();
        port = p;
        ownsNames = true;
    }
    mutex->leave();
    return data != nullptr;
}

bool MasterMemory::open(uint16_t p) {
    if (mutex || master)
        return false;
    mutex = TakeMasterLock(p, false, "open");
    if (!mutex)
        return false;
    char* data = utils::OpenSharedMemorySegment(MasterName(p).c_str(), MASTERMEMORYSIZE);
    MemoryMasterStruct* m = reinterpret_cast<MemoryMasterStruct*>(data);
    if (m && (m->cid != MYRANTEXMASTERID || m->size != MASTERMEMORYSIZE)) {
        shm::Unmap(data, MASTERMEMORYSIZE, false);
        m = nullptr;
    }
    mutex->leave();
    if (!m) {
        shm::DropLock(mutex, false);
        return false;
    }
    master = m;
    port = p;
    return true;
}

bool MasterMemory::ReadCurrentCreatedTime(uint16_t p, uint64_t& createdTime) {
    createdTime = 0;
    char* data = utils::OpenSharedMemorySegment(MasterName(p).c_str(), MASTERMEMORYSIZE);
    if (!data)
        return false;
    uint64_t size, created;
    uint32_t cid;
    std::memcpy(&size, data + offsetof(MemoryMasterStruct, size), 8);
    std::memcpy(&cid, data + offsetof(MemoryMasterStruct, cid), 4);
    // Written once, before the record's lock is first released.
    std::memcpy(&created, data + offsetof(MemoryMasterStruct, createdTime), 8);
    shm::Unmap(data, MASTERMEMORYSIZE, false);
    if (size != MASTERMEMORYSIZE || cid != MYRANTEXMASTERID)
        return false;
    createdTime = created;
    return true;
}

NodeLiveness MasterMemory::JudgeNode(uint16_t p, uint32_t* pid, uint64_t* heartbeatAgeUS) {
    if (pid)
        *pid = 0;
    if (heartbeatAgeUS)
        *heartbeatAgeUS = 0;
    char* data = utils::OpenSharedMemorySegment(MasterName(p).c_str(), MASTERMEMORYSIZE);
    if (!data)
        return NodeLiveness::NoRecord;
    const MemoryMasterStruct* m = reinterpret_cast<const MemoryMasterStruct*>(data);
    // Each field read once: the size and cid, the process and its start
    // (written before the record was handed out), the status and the
    // heartbeat (single aligned words, rewritten while it runs).
    const uint64_t size = __atomic_load_n(&m->size, __ATOMIC_ACQUIRE);
    const uint32_t cid = __atomic_load_n(&m->cid, __ATOMIC_ACQUIRE);
    const uint16_t status = __atomic_load_n(&m->status, __ATOMIC_ACQUIRE);
    const uint32_t owner = __atomic_load_n(&m->padding, __ATOMIC_ACQUIRE);
    const uint64_t start = __atomic_load_n(&m->memAlloc, __ATOMIC_ACQUIRE);
    const uint64_t beat = __atomic_load_n(&m->memUsage, __ATOMIC_ACQUIRE);
    shm::Unmap(data, MASTERMEMORYSIZE, false);
    if (size != MASTERMEMORYSIZE || cid != MYRANTEXMASTERID)
        return NodeLiveness::NoRecord;
    if (pid)
        *pid = owner;
    const uint64_t now = GetMonotonicTime();
    const uint64_t age = beat && now > beat ? now - beat : 0;
    if (heartbeatAgeUS)
        *heartbeatAgeUS = beat ? age : UINT64_MAX;
    if (status != MASTERLIVE && status != MASTERSTOPPING)
        return NodeLiveness::Gone;
    if (owner)
        return utils::RecordedProcessRuns(owner, start) ? NodeLiveness::Runs : NodeLiveness::Gone;
    if (beat)
        return age <= static_cast<uint64_t>(NODEINDEXSTALEMS) * 1000u ? NodeLiveness::Runs : NodeLiveness::Gone;
    uint8_t indexStatus = 0;
    uint64_t heartbeat = 0;
    if (MyrantexIndex::GetStatus(p, indexStatus, heartbeat) && heartbeat &&
        GetTimeAge(heartbeat) <= NODEINDEXSTALEMS * 1000)
        return NodeLiveness::Runs;
    return NodeLiveness::Gone;
}

void MasterMemory::beat() {
    if (master)
        __atomic_store_n(&master->memUsage, GetMonotonicTime(), __ATOMIC_RELEASE);
}

namespace {

// The check of a kept drop count: 16 bits that a count of 0 (a new
// record's zeros) passes and a damaged word fails but for one in 65,536.
uint64_t DropCountCheck(uint64_t count) { return (count * 0x9E3779B97F4A7C15ULL) >> 48; }

}  // namespace

void MasterMemory::keepUnreportedDrops(uint64_t count) {
    if (!master)
        return;
    if (count > UNREPORTEDDROPSMAX)
        count = UNREPORTEDDROPSMAX;
    __atomic_store_n(&master->throughputSize, count | (DropCountCheck(count) << 48), __ATOMIC_RELEASE);
}

bool MasterMemory::readUnreportedDrops(uint64_t& count) const {
    count = 0;
    if (!master)
        return false;
    const uint64_t word = __atomic_load_n(&master->throughputSize, __ATOMIC_ACQUIRE);
    const uint64_t value = word & UNREPORTEDDROPSMAX;
    if (word >> 48 != DropCountCheck(value))
        return false;
    count = value;
    return true;
}

uint64_t MasterMemory::readField(const char* label, size_t offset, size_t width) {
    if (!mutex || !master || !shm::EnterLock(mutex, REGIONLOCKTIMEOUT, label, lockBound))
        return 0;
    const char* p = reinterpret_cast<const char*>(master) + offset;
    uint64_t v = 0;
    if (width == 2) {
        uint16_t x;
        std::memcpy(&x, p, 2);
        v = x;
    } else if (width == 4) {
        uint32_t x;
        std::memcpy(&x, p, 4);
        v = x;
    } else {
        std::memcpy(&v, p, 8);
    }
    mutex->leave();
    return v;
}

bool MasterMemory::writeField(const char* label, size_t offset, size_t width, uint64_t value) {
    if (!mutex || !master || !shm::EnterLock(mutex, REGIONLOCKTIMEOUT, label, lockBound))
        return false;
    char* p = reinterpret_cast<char*>(master) + offset;
    if (width == 2) {
        uint16_t x = static_cast<uint16_t>(value);
        std::memcpy(p, &x, 2);
    } else if (width == 4) {
        uint32_t x = static_cast<uint32_t>(value);
        std::memcpy(p, &x, 4);
    } else {
        std::memcpy(p, &value, 8);
    }
    mutex->leave();
    return true;
}

uint32_t MasterMemory::incrementField(const char* label, size_t offset) {
    if (!mutex || !master || !shm::EnterLock(mutex, REGIONLOCKTIMEOUT, label, lockBound))
        return 0;
    uint32_t* p = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(master) + offset);
    uint32_t v = ++(*p);
    mutex->leave();
    return v;
}

#define MASTER_FIELD(f) offsetof(MemoryMasterStruct, f), sizeof(MemoryMasterStruct::f)

uint16_t MasterMemory::getNodeID() {
    return static_cast<uint16_t>(readField("getNodeID", MASTER_FIELD(nodeID)));
}
bool MasterMemory::setNodeID(uint16_t id) {
    return writeField("setNodeID", MASTER_FIELD(nodeID), id);
}
uint64_t MasterMemory::getCreatedTime() {
    return readField("getCreatedTime", MASTER_FIELD(createdTime));
}

uint32_t MasterMemory::getDynamicShmemSerial() {
    return static_cast<uint32_t>(readField("getDynamicShmemSerial", MASTER_FIELD(dynamicShmemSerial)));
}
uint32_t MasterMemory::getProcessShmemSerial() {
    return static_cast<uint32_t>(readField("getProcessShmemSerial", MASTER_FIELD(processShmemSerial)));
}
uint32_t MasterMemory::getComponentShmemSerial() {
    return static_cast<uint32_t>(
        readField("getComponentShmemSerial", MASTER_FIELD(componentShmemSerial)));
}
uint32_t MasterMemory::getDataMapsShmemSerial() {
    return static_cast<uint32_t>(
        readField("getDataMapsShmemSerial", MASTER_FIELD(datamapsShmemSerial)));
}

uint32_t MasterMemory::incrementDynamicShmemSerial() {
    return incrementField("incrementDynamicShmemSerial", offsetof(MemoryMasterStruct, dynamicShmemSerial));
}
uint32_t MasterMemory::incrementProcessShmemSerial() {
    return incrementField("incrementProcessShmemSerial", offsetof(MemoryMasterStruct, processShmemSerial));
}
uint32_t MasterMemory::incrementComponentShmemSerial() {
    return incrementField("incrementComponentShmemSerial",
                          offsetof(MemoryMasterStruct, componentShmemSerial));
}
uint32_t MasterMemory::incrementDataMapsShmemSerial() {
    return incrementField("incrementDataMapsShmemSerial",
                          offsetof(MemoryMasterStruct, datamapsShmemSerial));
}

uint64_t MasterMemory::getDynamicShmemSize() {
    return readField("getDynamicShmemSize", MASTER_FIELD(dynamicShmemSize));
}
uint64_t MasterMemory::getProcessShmemSize() {
    return readField("getProcessShmemSize", MASTER_FIELD(processShmemSize));
}
uint64_t MasterMemory::getComponentShmemSize() {
    return readField("getComponentShmemSize", MASTER_FIELD(componentShmemSize));
}
uint64_t MasterMemory::getDataMapsShmemSize() {
    return readField("getDataMapsShmemSize", MASTER_FIELD(datamapsShmemSize));
}
bool MasterMemory::setDynamicShmemSize(uint64_t size) {
    return writeField("setDynamicShmemSize", MASTER_FIELD(dynamicShmemSize), size);
}
bool MasterMemory::setProcessShmemSize(uint64_t size) {
    return writeField("setProcessShmemSize", MASTER_FIELD(processShmemSize), size);
}
bool MasterMemory::setComponentShmemSize(uint64_t size) {
    return writeField("setComponentShmemSize", MASTER_FIELD(componentShmemSize), size);
}
bool MasterMemory::setDataMapsShmemSize(uint64_t size) {
    return writeField("setDataMapsShmemSize", MASTER_FIELD(datamapsShmemSize), size);
}

#undef MASTER_FIELD

bool MasterMemory::publishRegion(uint32_t regionCID, uint32_t expectedSerial, uint32_t newSerial,
                                 uint64_t newSize) {
    size_t serialAt = 0, sizeAt = 0;
    if (!RegionFields(regionCID, serialAt, sizeAt))
        return false;
    if (!mutex || !master || !shm::EnterLock(mutex, REGIONLOCKTIMEOUT, "publishRegion", lockBound))
        return false;
    char* base = reinterpret_cast<char*>(master);
    uint32_t current;
    std::memcpy(&current, base + serialAt, 4);
    bool ok = current == expectedSerial;
    if (ok) {
        std::memcpy(base + serialAt, &newSerial, 4);
        // Killed here, the record pairs the new serial with the old size;
        // attachers go by the new segment's own head and repair the size.
        ZULTA_CRASH_POINT("region-grow-serial-published");
        std::memcpy(base + sizeAt, &newSize, 8);
    }
    mutex->leave();
    return ok;
}

bool MasterMemory::isSuperseded() {
    return readField("isSuperseded", offsetof(MemoryMasterStruct, status), 2) == MASTERSUPERSEDED;
}

// Lock names of the four regions of a port.
static const char* const REGIONLOCKFORMATS[] = {PROCESSMEMORYLOCKFORMAT, COMPONENTMEMORYLOCKFORMAT,
                                                 DATAMAPSMEMORYLOCKFORMAT, TEMPORALMEMORYLOCKFORMAT};

// Region operations check the mark right after taking their lock; one that
// got in before the mark may still be at work (growing its region, say).
// Taking each lock of the port once waits for those to end (a holder that
// died hands its lock over).
static void WaitForRegionOperations(uint16_t p, const char* label) {
    for (const char* fmt : REGIONLOCKFORMATS) {
        utils::Mutex* lock = shm::MakeLock(utils::StringFormat(fmt, static_cast<unsigned>(p)).c_str(), false);
        if (shm::EnterLock(lock, REGIONLOCKTIMEOUT, label, nullptr))
            lock->leave();
        shm::DropLock(lock, false);
    }
}

bool MasterMemory::SupersedePort(uint16_t p) {
    // No record, no earlier node: nothing to mark (opening would leave a
    // lock name behind for nothing).
    uint64_t created = 0;
    if (!ReadCurrentCreatedTime(p, created))
        return false;
    bool marked = false;
    {
        MasterMemory old;
        if (!old.open(p))
            return false;
        marked = old.writeField("SupersedePort", offsetof(MemoryMasterStruct, status), 2, MASTERSUPERSEDED);
    }
    WaitForRegionOperations(p, "SupersedePort");
    return marked;
}

uint16_t MasterMemory::statusNow() const {
    if (!master)
        return 0;
    return __atomic_load_n(reinterpret_cast<const uint16_t*>(reinterpret_cast<const char*>(master) +
                                                             offsetof(MemoryMasterStruct, status)),
                           __ATOMIC_ACQUIRE);
}

bool MasterMemory::markStopping() {
    if (!master)
        return false;
    uint16_t* status = reinterpret_cast<uint16_t*>(reinterpret_cast<char*>(master) +
                                                   offsetof(MemoryMasterStruct, status));
    uint16_t live = MASTERLIVE;
    return __atomic_compare_exchange_n(status, &live, MASTERSTOPPING, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

bool MasterMemory::retire() {
    if (!ownsNames || !master)
        return true;
    uint16_t* status = reinterpret_cast<uint16_t*>(reinterpret_cast<char*>(master) +
                                                   offsetof(MemoryMasterStruct, status));
    // Marked even when the lock cannot be had: the one word is all it takes.
    bool took = mutex && shm::EnterLock(mutex, REGIONLOCKTIMEOUT, "retire", lockBound);
    uint16_t was = __atomic_load_n(status, __ATOMIC_ACQUIRE);
    if (was != MASTERSUPERSEDED)
        __atomic_store_n(status, MASTERENDED, __ATOMIC_RELEASE);
    if (took)
        mutex->leave();
    return was != MASTERSUPERSEDED;
}

bool MasterMemory::setID(uint16_t id) {
    port = id;
    return true;
}
uint16_t MasterMemory::getID() { return port; }

// ---------------------------------------------------------------------------
// SharedRegion
// ---------------------------------------------------------------------------
SharedRegion::SharedRegion(const char* segFmt, const char* lockFmt, uint32_t cid, uint64_t minHead)
    : mutex(nullptr),
      region(nullptr),
      memorySize(0),
      port(0),
      serial(0),
      ownsNames(false),
      supersededSeen(false),
      segmentFormat(segFmt),
      lockFormat(lockFmt),
      regionCID(cid),
      minSize(minHead) {}

SharedRegion::~SharedRegion() {
    // Concrete regions call closeRegion() from their own destructor; this
    // only catches an object whose subclass did not.
    if (region)
        shm::Unmap(region, memorySize, ownsNames);
    region = nullptr;
    shm::DropLock(mutex, false);
}

bool SharedRegion::checkMapping(const char*, uint64_t) { return true; }

bool SharedRegion::lockRegion(const char* label) {
    // A free lock is taken without reading the clock (every queue
    // operation takes it).
    bool busy = false;
    if (mutex && mutex->mutex && mutex->tryEnter(0, &busy))
        return true;
    const uint64_t began = GetMonotonicTime();
    bool took = shm::EnterLock(mutex, REGIONLOCKTIMEOUT, label, lockBound);
    const uint64_t now = GetMonotonicTime();
    if (now - began > LOCKSTALLUS) {
        uint64_t seen = lastStallEnd.load(std::memory_order_relaxed);
        while (seen < now && !lastStallEnd.compare_exchange_weak(seen, now, std::memory_order_acq_rel)) {
        }
    }
    return took;
}

uint32_t SharedRegion::masterLiveSerial(bool& superseded) {
    superseded = false;
    return masterSerial();
}

bool SharedRegion::noteSuperseded() {
    if (!supersededSeen) {
        supersededSeen = true;
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0,
                                         "The node of port %u stopped or was restarted: '%s' is no longer in use, "
                                         "nothing more is done on it...",
                                         static_cast<unsigned>(port), segmentName(serial).c_str());
    }
    return false;
}
void SharedRegion::attached() {}

std::string SharedRegion::segmentName(uint32_t s) const {
    return utils::StringFormat(segmentFormat, static_cast<unsigned>(port), static_cast<unsigned>(s));
}

std::string SharedRegion::lockName() const {
    return utils::StringFormat(lockFormat, static_cast<unsigned>(port));
}

bool SharedRegion::makeLock(bool createMode, const char* label) {
    if (mutex)
        return lockRegion(label);
    mutex = shm::MakeLock(lockName().c_str(), createMode);
    if (!lockRegion(label)) {
        shm::DropLock(mutex, false);
        return false;
    }
    return true;
}

// Maps the segment of serial s and checks its head: the cid of this kind,
// and a size that is the whole object, at least the head, and mapped.  The
// size comes from the segment itself; the master record's size is only a
// hint (a grower killed while publishing may have left the old one).
char* SharedRegion::mapSegment(uint32_t s, uint64_t& size) {
    size = 0;
    if (s == 0 || minSize < 12)
        return nullptr;
    std::string name = segmentName(s);
    char* head = utils::OpenSharedMemorySegment(name.c_str(), minSize);
    if (!head)
        return nullptr;
    uint64_t headSize;
    uint32_t cid;
    std::memcpy(&headSize, head, 8);
    std::memcpy(&cid, head + 8, 4);
    shm::Unmap(head, minSize, false);
    if (cid != regionCID || headSize < minSize || headSize > SIZE_MAX / 2)
        return nullptr;
    // Fails when the object is smaller than its head claims.
    char* map = utils::OpenSharedMemorySegment(name.c_str(), headSize);
    if (!map)
        return nullptr;
    uint64_t again;
    std::memcpy(&again, map, 8);
    std::memcpy(&cid, map + 8, 4);
    if (again != headSize || cid != regionCID || !checkMapping(map, headSize)) {
        shm::Unmap(map, headSize, false);
        return nullptr;
    }
    size = headSize;
    return map;
}

bool SharedRegion::open() {
    port = masterPort();
    bool took = false;
    if (!mutex) {
        if (!makeLock(false, "open"))
            return false;
        took = true;
    }
    uint32_t s = masterSerial();
    uint64_t announced = masterSize();
    uint64_t size = 0;
    char* map = mapSegment(s, size);
    if (!map) {
        if (took) {
            mutex->leave();
            // The lock object stays only once an attachment succeeded.
            if (!region)
                shm::DropLock(mutex, false);
        }
        return false;
    }
    // The region lock is held: no growth runs, so a size that differs from
    // the segment's own was left half-published by a grower that died.
    if (announced != size)
        masterSetSize(size);
    if (region)
        shm::Unmap(region, memorySize, false);
    region = map;
    memorySize = size;
    serial = s;
    attached();
    if (took)
        mutex->leave();
    return true;
}

char* SharedRegion::beginGrowth(uint64_t newSize, uint32_t& newSerial) {
    newSerial = 0;
    if (newSize < minSize)
        return nullptr;
    // The names of a port replaced by a restarted node are the new node's.
    uint32_t current = 0;
    if (!stillLive(current))
        return nullptr;
    // Serials start at 1; a failed read must not pair a new segment with 0.
    if (current == 0 && region)
        return nullptr;
    uint32_t next = current + 1;
    if (next == 0)
        return nullptr;
    ZULTA_CRASH_POINT("region-grow-begin");
    // A leftover object of that name (an earlier failed growth, or a grower
    // that died before publishing) is removed first, so the segment is
    // always a new object: the system hands it out zero-filled and only the
    // pages that get written are ever touched.
    std::string name = segmentName(next);
    shm_unlink(("/Shmem_" + name).c_str());
    char* map = utils::CreateSharedMemorySegment(name.c_str(), newSize, true);
    if (!map)
        return nullptr;
    ZULTA_CRASH_POINT("region-grow-created");
    newSerial = next;
    return map;
}

bool SharedRegion::masterPublish(uint32_t expected, uint32_t newSerial, uint64_t newSize) {
    if (masterSerial() != expected || masterIncrementSerial() != newSerial)
        return false;
    ZULTA_CRASH_POINT("region-grow-serial-published");
    return masterSetSize(newSize);
}

bool SharedRegion::commitGrowth(char* map, uint64_t newSize, uint32_t newSerial) {
    uint64_t headSize;
    std::memcpy(&headSize, map, 8);
    ZULTA_CRASH_POINT("region-grow-filled");
    if (newSerial == 0 || headSize != newSize || !masterPublish(newSerial - 1, newSerial, newSize)) {
        // Not published: drop it and keep working on the old segment.
        abandonGrowth(map, newSize);
        return false;
    }
    ZULTA_CRASH_POINT("region-grow-published");
    // Nobody attaches to an older serial again: remove the replaced segment's
    // name, and the one before it, which a grower killed right after
    // publishing leaves behind.
    if (region)
        shm::Unmap(region, memorySize, false);
    for (uint32_t back = 1; back <= 2 && back < newSerial; back++)
        shm_unlink(("/Shmem_" + segmentName(newSerial - back)).c_str());
    region = map;
    memorySize = newSize;
    serial = newSerial;
    ZULTA_CRASH_POINT("region-grow-old-removed");
    attached();
    return true;
}

void SharedRegion::abandonGrowth(char* map, uint64_t newSize) {
    shm::Unmap(map, newSize, true);
}

void SharedRegion::closeRegion(const char* label) {
    bool took = mutex && lockRegion(label);
    if (region)
        shm::Unmap(region, memorySize, ownsNames);
    region = nullptr;
    memorySize = 0;
    if (took)
        mutex->leave();
    shm::DropLock(mutex, ownsNames);
}

// ---------------------------------------------------------------------------
// RegionFrame
// ---------------------------------------------------------------------------
RegionFrame::RegionFrame(SharedRegion* r, const char* l) : region(r), label(l), held(false) {
    enter();
}

RegionFrame::~RegionFrame() { release(); }

bool RegionFrame::enter() {
    if (!region || !region->mutex)
        return false;
    // A line logged under the lock may go to a receiver that posts it into
    // this region (or takes another region's lock): it waits until the lock
    // is left. Held from before the take, which logs under the lock when it
    // recovers it from a holder that died, and so do the checks below.
    utils::LogSystem::HoldLines();
    if (!region->lockRegion(label)) {
        utils::LogSystem::ReleaseLines();
        return false;
    }
    // The mapping is read holding the lock: a thread that remaps the
    // region after its growth replaces it under the same lock.
    uint32_t current = 0;
    if (!region->region || !region->stillLive(current) || (region->serial != current && !region->open())) {
        region->mutex->leave();
        utils::LogSystem::ReleaseLines();
        return false;
    }
    held = true;
    return true;
}

void RegionFrame::release() {
    if (held) {
        held = false;
        region->mutex->leave();
        utils::LogSystem::ReleaseLines();
    }
}

bool RegionFrame::reenter() {
    if (held)
        return true;
    return enter();
}

// ---------------------------------------------------------------------------
// Recent-message rings of the statistics records, and the averaged-figures
// text form
// ---------------------------------------------------------------------------
static const uint32_t RINGSLOT = 4096;
static const uint32_t RINGSLOTS = 10;
static const uint32_t MSGHEADSIZE = 200;

bool StoreRecentMessage(char* slotPtr, DataMessage* msg) {
    if (!slotPtr || !msg || !msg->isValid())
        return false;
    if (msg->getSize() <= RINGSLOT) {
        std::memcpy(slotPtr, msg->getRawData(), msg->getSize());
        return true;
    }
    DataMessage draft(*msg, RINGSLOT);
    if (!draft.isValid() || draft.getSize() > RINGSLOT)
        return false;
    std::memcpy(slotPtr, draft.getRawData(), draft.getSize());
    return true;
}

uint32_t StoreRecentMessageAt(char* ring, uint32_t pos, DataMessage* msg) {
    pos %= RINGSLOTS;
    StoreRecentMessage(ring + pos * RINGSLOT, msg);
    return (pos + 1) % RINGSLOTS;
}

bool RecentMessageReadable(const char* slotPtr) {
    uint32_t size, cid;
    uint64_t time;
    std::memcpy(&size, slotPtr, 4);
    std::memcpy(&cid, slotPtr + 4, 4);
    std::memcpy(&time, slotPtr + 24, 8);
    return time != 0 && cid == DATAMESSAGEID && size >= MSGHEADSIZE && size <= RINGSLOT &&
           DataMessage::ValidateRawData(slotPtr, size);
}

std::string RecentMessagesXML(const char* ring) {
    std::string out;
    DataMessage borrower;
    for (uint32_t i = 0; i < RINGSLOTS; i++) {
        const char* slotPtr = ring + i * RINGSLOT;
        if (!RecentMessageReadable(slotPtr))
            continue;
        // The slot is read in place: the message borrows it as its buffer
        // and gets its own back before it is deleted.
        char* own = borrower.swapMessageData(slotPtr);
        out += borrower.toXML();
        borrower.swapMessageData(own);
    }
    return out;
}

std::string AveragePerfStats::toXML() const {
    std::string out = utils::StringFormat(
        "<performance time=\"%llu\" ms1=\"%u\" ms2=\"%u\" ms3=\"%u\" maxmemory=\"%llu\"",
        static_cast<unsigned long long>(time), periodsMS[0], periodsMS[1], periodsMS[2],
        static_cast<unsigned long long>(maxMemoryBytes));
    struct Row {
        const char* name;
        const double* values;
    };
    double queueCounts[3] = {static_cast<double>(dataQueueCountAverage[0]),
                             static_cast<double>(dataQueueCountAverage[1]),
                             static_cast<double>(dataQueueCountAverage[2])};
    double copy[13][3];
    const double* fields[13] = {percentOfSystemCPU,    percentOfOSCPU,        memoryBytesAverage,
                                dataInputBytesPerSec,  dataInputCountPerSec,  dataOutputBytesPerSec,
                                dataOutputCountPerSec, dataQueueBytesAverage, queueCounts,
                                cycleCountPerSec,      localSystemCPUUsage,   localSystemMemoryUsage,
                                computerCPUUsage};
    // The record is byte-packed: copy every array out before reading it.
    for (int r = 0; r < 13; r++)
        std::memcpy(copy[r], fields[r], sizeof(copy[r]));
    const char* names[14] = {"percentofsystemcpu",    "percentofoscpu",
                             "memorybytesaverage",    "datainputbytespersec",
                             "datainputcountpersec",  "dataoutputbytespersec",
                             "dataoutputcountpersec", "dataqueuebytesaverage",
                             "dataqueuecountaverage", "cyclecountpersec",
                             "localsystemcpuusage",   "localsystemmemoryusage",
                             "computercpuusage",      "computermemoryusage"};
    double last[3];
    std::memcpy(last, computerMemoryUsage, sizeof(last));
    for (int r = 0; r < 14; r++) {
        const double* v = r < 13 ? copy[r] : last;
        for (int i = 0; i < 3; i++)
            out += utils::StringFormat(" %s%d=\"%f\"", names[r], i + 1, v[i]);
    }
    return out + " />\n";
}

}  // namespace tevaku
