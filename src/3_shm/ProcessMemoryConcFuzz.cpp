// Self-test "processmemory_concfuzz": one queue under concurrent writers,
// readers and a queue-growing thread, and read by a second process through
// its own mapping. An oracle reconciles what was written with what was read:
// every message must be read exactly once and intact.
//
// Tiers, in order, each only while the ones before it passed:
//   A   several readers, one writer, short waits
//   A2  the same with the writer in bursts that the readers drain
//   B   this process writes, a re-executed child process reads
//   C   a third thread appends large messages so the queue grows under reads
//   D   bursts with blocking reads
// Environment: MYR_CONC_TIER (ALL), MYR_CONC_READERS (4), MYR_CONC_MSGS
// (20000), MYR_CONC_BURST (64), MYR_CONC_SEED (8192), MYR_CONC_PAYLOAD (2280),
// MYR_CONC_DUPSELFTEST / MYR_CONC_LOSTSELFTEST (1: count a read twice /
// treat serial 1 as unread, so the run must fail), MYR_CONC_EXE (program to
// re-execute for tier B). The tier-B child runs with MYR_CONC_CHILD,
// MYR_CONC_CHILD_OUT and MYR_CONC_CHILD_MSGS set.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <zulta/MemoryManager.h>
#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>
#include <zulta/ThreadManager.h>
#include <zulta/UnitTestFramework.h>
#include <zulta/Utils.h>

#include "ProcessMemoryStress.h"

namespace tevaku {

namespace {

// The child's records file, one per test process, so that runs side by side
// never read each other's records.
std::string ConcChildFile() {
    // The name carries this process's pid, and the parent passes the finished path to the child in
    // MYR_CONC_CHILD_OUT. The child therefore writes to the file the parent will read, even though
    // the child's own pid differs.
    return utils::StringFormat("/tmp/zulta_concfuzz_child_reads_%d.txt", (int)getpid());
}


// Every byte comes from stress::PayloadByte(serial, i), so the 'A' fill is fully overwritten and
// the body depends only on serial and offset.
std::string ConcFillPayload(uint32_t serial, uint32_t len) {
    std::string s(len, 'A');
    for (uint32_t i = 0; i < len; i++)
        s[i] = stress::PayloadByte(serial, i);
    return s;
}

// The message carries its own serial, length and checksum beside the body, so a reader can check
// it without the writer's state. sumOut hands the same checksum to the caller for the oracle.
DataMessage* ConcMakeMsg(uint32_t serial, uint32_t len, uint32_t& sumOut) {
    std::string body = ConcFillPayload(serial, len);
    sumOut = stress::Checksum(body.data(), body.size());
    DataMessage* msg = new DataMessage();
    msg->setSerial(serial);
    msg->setInt("cfserial", serial);
    msg->setInt("cflen", len);
    msg->setInt("cfsum", sumOut);
    msg->setString("cfbody", body.c_str());
    return msg;
}

// Shared by all threads of one threaded run. Each method changes or reads the members only between
// mutex.enter and mutex.leave, including reconcile.
struct ConcOracle {
    utils::Mutex mutex;
    // Serial to number of times read. A serial read but absent from expectSum is reported as never
    // written.
    std::map<uint32_t, uint32_t> readCount;
    // Serial to checksum for each noted append. Refused appends are removed again by takeBack.
    std::map<uint32_t, uint32_t> expectSum;
    uint32_t written = 0;
    uint32_t corrupt = 0;
    uint32_t torn = 0;

    void noteWritten(uint32_t serial, uint32_t sum) {
        mutex.enter();
        expectSum[serial] = sum;
        written++;
        mutex.leave();
    }

    // Undoes noteWritten for an append the queue refused, so a refused message is counted neither
    // as written nor as lost.
    void takeBack(uint32_t serial) {
        mutex.enter();
        expectSum.erase(serial);
        written--;
        mutex.leave();
    }

    // A null or invalid message, or one without cfserial, counts only as torn and never enters
    // readCount. A message that fails the length or checksum test counts as corrupt but is still
    // counted as read, so its serial is not also reported lost.
    void noteRead(DataMessage* m, bool dupInject) {
        mutex.enter();
        int64_t serial = 0;
        if (!m || !m->isValid() || !m->getInt("cfserial", serial)) {
            torn++;
            mutex.leave();
            return;
        }
        // A missing cflen or cfsum leaves -1 here. The strlen length and the uint32 checksum are
        // never -1, so such a message counts as corrupt.
        int64_t len = -1;
        int64_t sum = -1;
        m->getInt("cflen", len);
        m->getInt("cfsum", sum);
        uint32_t bodyLen = 0;
        const char* body = m->getString("cfbody", bodyLen);
        size_t n = body ? strlen(body) : 0;
        if (!body || (int64_t)n != len || (int64_t)stress::Checksum(body, n) != sum)
            corrupt++;
        // With dupInject this one read counts 2, so its serial must come out DUPLICATED, which
        // makes the run fail on purpose.
        readCount[(uint32_t)serial] += dupInject ? 2 : 1;
        mutex.leave();
    }

    // Null for a pass, else the class; `det` gets the summary either way.
    const char* reconcile(char* det, size_t detSize, bool lostInject) {
        mutex.enter();
        // lost means written but read zero times, and dup means read more than once. std::map
        // iterates in ascending serial order, so firstLost and firstDup are the lowest offending
        // serials.
        uint32_t lost = 0, dup = 0, neverWritten = 0, distinct = 0;
        uint32_t firstLost = 0, firstDup = 0;
        for (const auto& w : expectSum) {
            auto r = readCount.find(w.first);
            uint32_t count = r == readCount.end() ? 0 : r->second;
            // The lost self-test zeroes serial 1's count whenever serial 1 was written, so a
            // correct run is still reported LOST.
            if (lostInject && w.first == 1)
                count = 0;
            if (count == 0) {
                if (!lost++)
                    firstLost = w.first;
            } else if (count > 1) {
                if (!dup++)
                    firstDup = w.first;
            }
        }
        for (const auto& r : readCount) {
            distinct++;
            if (!expectSum.count(r.first))
                neverWritten++;
        }
        snprintf(det, detSize,
                 "written=%u distinct-read=%u LOST=%u DUPLICATED=%u never-written=%u corrupt=%u "
                 "torn=%u (first lost=%u first dup=%u)",
                 written, distinct, lost, dup, neverWritten, corrupt, torn, firstLost, firstDup);
        // Only the first class that applies is returned, in the order TORN, CORRUPT, never
        // written, DUPLICATED, LOST. The summary still carries every count.
        const char* cls = torn           ? "TORN"
                          : corrupt      ? "CORRUPT"
                          : neverWritten ? "READ_BUT_NEVER_WRITTEN"
                          : dup          ? "DUPLICATED"
                          : lost         ? "LOST"
                                         : nullptr;
        mutex.leave();
        return cls;
    }
};

// One per threaded run, passed by pointer to the writer, every reader and the optional resizer. It
// must outlive all of them, which is why the runner stops the threads before it returns.
struct ConcCtx {
    MemoryManager* manager;
    ConcOracle* oracle;
    uint16_t procID;
    uint32_t totalMsgs;
    uint32_t payloadFixed;
    uint32_t burst;
    uint64_t seed;
    bool resizeStress;
    bool blockingReads;
    // Set only to true during a run. Readers and the resizer poll it to decide when the writer's
    // share is finished.
    volatile bool writerDone;
    volatile bool stop;
    // 0 disables the duplicate self-test. Otherwise it is the read number, taken from readsSeen,
    // that is recorded twice.
    uint32_t dupInjectAt;
    // Incremented once per dequeued message across all readers. It numbers reads for dupInjectAt
    // and seeds the resizer's serials.
    std::atomic<uint32_t> readsSeen;
};

// Appends a message noted in the oracle; the note is taken back when the
// append fails.
void ConcAppend(ConcCtx* c, uint32_t serial, uint32_t len) {
    uint32_t sum = 0;
    DataMessage* msg = ConcMakeMsg(serial, len, sum);
    // The serial is noted before addToMsgQ, so it is already in expectSum by the time any reader
    // can dequeue it.
    c->oracle->noteWritten(serial, sum);
    if (!c->manager->processMemory->addToMsgQ(c->procID, msg))
        c->oracle->takeBack(serial);
    delete msg;
}

// Writes serials 1 to totalMsgs in rounds of burst, or one at a time when burst is 0. After each
// burst it waits up to 50 Sleep(1) polls for the queue count to reach zero. With the default
// MYR_CONC_PAYLOAD of 2280, every message is 2280 bytes. The random lengths are used only when the
// payload is 0.
void* ConcWriter(void* arg) {
    ConcCtx* c = static_cast<ConcCtx*>(arg);
    stress::Rand rng(c->seed ^ 0x1517);
    uint32_t round = c->burst ? c->burst : 1;
    // Serials start at 1 and stay below the resizer's 0xF0000000 range while totalMsgs is below
    // that value, so the two writers' serials never meet.
    uint32_t serial = 1;
    while (serial <= c->totalMsgs && !c->stop) {
        for (uint32_t i = 0; i < round && serial <= c->totalMsgs && !c->stop; i++, serial++) {
            uint32_t len = c->payloadFixed;
            if (!len)
                len = c->resizeStress ? 700 + rng.below(1600) : 1 + rng.below(300);
            ConcAppend(c, serial, len);
        }
        if (c->burst)
            for (int w = 0; w < 50 && !c->stop && c->manager->processMemory->getMsgQCount(c->procID);
                 w++)
                utils::Sleep(1);
    }
    c->writerDone = true;
    return nullptr;
}

// Takes messages until stop is set, or until the writer is done and the queue is empty for more
// than 20 consecutive empty waits. Any message resets idle. Blocking mode waits 50 per call
// instead of 2.
void* ConcReader(void* arg) {
    ConcCtx* c = static_cast<ConcCtx*>(arg);
    uint32_t idle = 0;
    while (!c->stop) {
        DataMessage* m = c->manager->processMemory->waitForMsgQ(c->procID, c->blockingReads ? 50 : 2);
        if (!m) {
            if (c->writerDone && c->manager->processMemory->getMsgQCount(c->procID) == 0 &&
                ++idle > 20)
                break;
            continue;
        }
        idle = 0;
        // The atomic pre-increment gives every read across all readers a distinct number, so
        // dupInjectAt matches exactly one read.
        uint32_t n = ++c->readsSeen;
        c->oracle->noteRead(m, c->dupInjectAt != 0 && c->dupInjectAt == n);
        delete m;
    }
    return nullptr;
}

// While the writer runs, appends messages of 4000 plus rng.below(4000) bytes every Sleep(2), so
// the queue must grow while readers are taking from it.
void* ConcResizer(void* arg) {
    ConcCtx* c = static_cast<ConcCtx*>(arg);
    stress::Rand rng(c->seed ^ 0x9E5121);
    uint32_t last = 0;
    while (!c->stop && !c->writerDone) {
        // The serial takes the high 0xF0000000 bits plus the low 20 bits of readsSeen. For
        // example, readsSeen 37 gives 0xF0000025. If no read happens before the next round, the
        // check below makes it 0xF0000026 instead, so the resizer's serials strictly increase.
        uint32_t serial = 0xF0000000u | (c->readsSeen.load() & 0xFFFFFu);
        // No reads between two rounds would give the same serial twice,
        // which the oracle would count as a duplicate.
        if (serial <= last)
            serial = last + 1;
        last = serial;
        ConcAppend(c, serial, 4000 + rng.below(4000));
        utils::Sleep(2);
    }
    return nullptr;
}

// Queue 0 of this node is the one all threads here address as procID 0, and the one the tier-B
// child attaches to with connect(0). On failure the half-made manager is deleted and null is
// returned.
MemoryManager* ConcMakeNode() {
    MemoryManager* manager = new MemoryManager();
    if (!manager->create(0, 100000, 2, 1024, 65536, 50000000, 1000000000ULL, false)) {
        delete manager;
        return nullptr;
    }
    return manager;
}

bool AnyRunning(const std::vector<uint32_t>& ids) {
    for (uint32_t id : ids)
        if (ThreadManager::IsThreadRunning(id))
            return true;
    return false;
}

// Raises stop, then polls up to 200 times with Sleep(25). Threads still running after that are not
// waited for further.
void StopThreads(ConcCtx& ctx, const std::vector<uint32_t>& ids) {
    ctx.stop = true;
    for (int i = 0; i < 200 && AnyRunning(ids); i++)
        utils::Sleep(25);
}

// Starts the readers first, then the optional resizer, then the writer, so readers are already
// waiting when the first message is appended. The run ends when every thread has exited or the
// 60000 limit passes. The oracle then reconciles.
bool ConcRunThreaded(const char* label, uint32_t readers, uint32_t msgs, uint32_t payload,
                     uint32_t burst, uint64_t seed, bool resizeStress, bool blockingReads,
                     bool dupSelftest, bool lostSelftest) {
    MemoryManager* manager = ConcMakeNode();
    if (!manager) {
        unittest::fail("%s: MemoryManager create(0) failed", label);
        return false;
    }
    ConcOracle oracle;
    ConcCtx ctx;
    ctx.manager = manager;
    ctx.oracle = &oracle;
    ctx.procID = 0;
    ctx.totalMsgs = msgs;
    ctx.payloadFixed = payload;
    ctx.burst = burst;
    ctx.seed = seed;
    ctx.resizeStress = resizeStress;
    ctx.blockingReads = blockingReads;
    ctx.writerDone = false;
    ctx.stop = false;
    // With msgs 20000, read number 10000 is doubled. With msgs below 2, msgs / 2 is 0 and the
    // self-test is off.
    ctx.dupInjectAt = dupSelftest ? msgs / 2 : 0;
    ctx.readsSeen = 0;

    std::vector<uint32_t> ids;
    // Records ids only for threads that actually started, so AnyRunning and StopThreads watch
    // exactly those.
    auto start = [&](utils::THREAD_FUNCTION fn) {
        uint32_t id = 0;
        if (!ThreadManager::CreateThread(fn, &ctx, id))
            return false;
        ids.push_back(id);
        return true;
    };
    for (uint32_t r = 0; r < readers; r++) {
        if (!start(ConcReader)) {
            unittest::fail("%s: could not create reader thread %u", label, r);
            // Started threads use ctx.manager, so they are told to stop before the manager is
            // deleted.
            StopThreads(ctx, ids);
            delete manager;
            return false;
        }
    }
    // Short-circuit evaluation starts the resizer only under resizeStress. The writer is started
    // last.
    if ((resizeStress && !start(ConcResizer)) || !start(ConcWriter)) {
        unittest::fail("%s: could not create writer thread", label);
        StopThreads(ctx, ids);
        delete manager;
        return false;
    }
    uint64_t t0 = GetTimeNow();
    // The limit bounds a hung run. After it, StopThreads forces an end, and reconcile judges
    // whatever was read by then.
    while (AnyRunning(ids) && GetTimeAgeMS(t0) < 60000)
        utils::Sleep(20);
    StopThreads(ctx, ids);

    char summary[512];
    const char* cls = oracle.reconcile(summary, sizeof(summary), lostSelftest);
    if (cls)
        unittest::fail("%s: %s :: %s", label, cls, summary);
    else
        unittest::detail("%s: OK :: %s", label, summary);
    delete manager;
    return cls == nullptr;
}

// Runs inside the re-executed process. It attaches to the parent's queue 0 and reads until it has
// taken the expected number of messages, or until 600 consecutive empty waits of 50. Each message
// with cfserial becomes a line "R|serial|checksum" in the output file. It returns true whatever it
// read, and the parent does the judging.
bool ConcCrossProcessChild() {
    const char* out = getenv("MYR_CONC_CHILD_OUT");
    if (!out || !*out) {
        unittest::fail("TIER B child: MYR_CONC_CHILD_OUT not set");
        return false;
    }
    uint32_t expect = stress::EnvU32("MYR_CONC_CHILD_MSGS", 20000);
    MemoryManager* manager = new MemoryManager();
    if (!manager->connect(0, false)) {
        delete manager;
        unittest::fail("TIER B child: cannot attach to port 0");
        return false;
    }
    std::string buf;
    uint32_t got = 0;
    uint32_t emptyRun = 0;
    while (got < expect && emptyRun < 600) {
        DataMessage* m = manager->processMemory->waitForMsgQ(0, 50);
        if (!m) {
            emptyRun++;
            continue;
        }
        emptyRun = 0;
        // got counts every message taken, including ones without cfserial that produce no record
        // line.
        got++;
        int64_t serial = 0;
        if (m->getInt("cfserial", serial)) {
            const char* body = m->getString("cfbody");
            // The checksum is taken over the body up to its first zero byte. A missing body gives
            // 0.
            uint32_t sum = body ? stress::Checksum(body, strlen(body)) : 0;
            buf += utils::StringFormat("R|%llu|%u\n", (unsigned long long)serial, sum);
        }
        delete m;
        // Records are flushed in chunks of just over 8192 bytes, with the remainder written after
        // the loop.
        if (buf.size() > 8192) {
            utils::AppendToAFile(out, buf.c_str(), (uint32_t)buf.size());
            buf.clear();
        }
    }
    if (!buf.empty())
        utils::AppendToAFile(out, buf.c_str(), (uint32_t)buf.size());
    delete manager;
    return true;
}

// The parent writes serials 1 to msgs into queue 0 of its own node while a child process reads
// them through its own mapping. It then rebuilds the child's reads from the records file and
// compares them with what was accepted.
bool ConcRunCrossProcess(uint32_t msgs, uint32_t payload, uint64_t seed) {
    const std::string recordsFile = ConcChildFile();
    const char* const CONC_CHILD_FILE = recordsFile.c_str();
    // Removing any old file first ensures that only this child's records get parsed.
    utils::DeleteAFile(CONC_CHILD_FILE, true);
    MemoryManager* manager = ConcMakeNode();
    if (!manager) {
        unittest::fail("TIER B: MemoryManager create(0) failed");
        return false;
    }
    std::string exe;
    const char* env = getenv("MYR_CONC_EXE");
    if (env && *env) {
        exe = env;
    } else {
        char path[4096];
        // readlink does not add a terminator, so the path is taken with its returned length n.
        ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
        if (n > 0)
            exe.assign(path, (size_t)n);
    }
    if (exe.empty()) {
        unittest::fail(
            "TIER B: cannot determine own executable path for re-exec (set MYR_CONC_EXE=<path to "
            "ZULTATest> to override)");
        delete manager;
        return false;
    }
    // The child reads these three variables from its environment. They are set in this process
    // just before spawning.
    setenv("MYR_CONC_CHILD", "read", 1);
    setenv("MYR_CONC_CHILD_OUT", CONC_CHILD_FILE, 1);
    setenv("MYR_CONC_CHILD_MSGS", utils::StringFormat("%u", msgs).c_str(), 1);
    // The child runs the same test. ConcFuzzTest sends it to ConcCrossProcessChild because
    // MYR_CONC_CHILD is set.
    std::string cmd = utils::StringFormat("%s test=processmemory_concfuzz", exe.c_str());
    uint32_t pid = utils::NewProcess(cmd.c_str());
    if (!pid) {
        unittest::fail("TIER B: could not spawn reader child (%s)", cmd.c_str());
        delete manager;
        return false;
    }
    utils::Sleep(1500);

    stress::Rand rng(seed ^ 0xB10C);
    std::map<uint32_t, uint32_t> written;
    // Only accepted appends enter written, so a refused message is not expected from the child.
    // With msgs 20000 there are 312 Sleep(1) pauses, one per 64 serials.
    for (uint32_t serial = 1; serial <= msgs; serial++) {
        uint32_t len = payload ? payload : 1 + rng.below(300);
        uint32_t sum = 0;
        DataMessage* msg = ConcMakeMsg(serial, len, sum);
        if (manager->processMemory->addToMsgQ(0, msg))
            written[serial] = sum;
        delete msg;
        if (serial % 64 == 0)
            utils::Sleep(1);
    }

    int rc = 0;
    bool ended = false;
    uint64_t t0 = GetTimeNow();
    // The status is polled every 50 until the child ends or 30000 passes. The assignment inside
    // the condition keeps ended for the report.
    while (!(ended = utils::GetProcessStatus(pid, rc) != utils::PROC_RUNNING) &&
           GetTimeAgeMS(t0) < 30000)
        utils::Sleep(50);
    if (!ended) {
        utils::EndProcess(pid);
        unittest::detail("TIER B: child did not exit in time; terminated (partial result)");
    }

    std::string text = utils::ReadAFileString(CONC_CHILD_FILE);
    utils::DeleteAFile(CONC_CHILD_FILE, true);
    // Only lines starting with "R|" and having at least three parts count. For "R|17|123", serial
    // 17 gets one more read and its checksum is compared with written[17]. A serial that was never
    // written skips the checksum test and is counted below as never written.
    std::vector<std::string> lines = utils::TextListSplitLines(text.c_str(), false, true);
    std::map<uint32_t, uint32_t> reads;
    uint32_t badSum = 0;
    for (const std::string& line : lines) {
        if (line.compare(0, 2, "R|") != 0)
            continue;
        std::vector<std::string> parts = utils::TextListSplit(line.c_str(), "|", true, true);
        if (parts.size() < 3)
            continue;
        uint32_t serial = (uint32_t)strtoul(parts[1].c_str(), nullptr, 10);
        uint32_t sum = (uint32_t)strtoul(parts[2].c_str(), nullptr, 10);
        reads[serial]++;
        auto w = written.find(serial);
        if (w != written.end() && w->second != sum)
            badSum++;
    }
    uint32_t lost = 0, dup = 0, neverWritten = 0, firstLost = 0;
    // std::map iteration is ascending, so firstLost is the lowest written serial that the child
    // never recorded.
    for (const auto& w : written)
        if (!reads.count(w.first) && !lost++)
            firstLost = w.first;
    for (const auto& r : reads) {
        if (r.second > 1)
            dup++;
        if (!written.count(r.first))
            neverWritten++;
    }
    delete manager;

    // No records at all is reported as its own failure, separate from loss, because it means the
    // child produced nothing to measure.
    if (lines.empty()) {
        unittest::fail(
            "TIER B: child produced NO read records (%s) - the cross-process path is UNMEASURED, "
            "not clean. child exited=%d rc=%d",
            CONC_CHILD_FILE, ended ? 1 : 0, rc);
        return false;
    }
    if (lost || dup || neverWritten || badSum) {
        unittest::fail(
            "TIER B (cross-process): written=%u child-read-distinct=%u LOST=%u DUPLICATED=%u "
            "never-written=%u badChecksum=%u (first lost=%u)",
            (uint32_t)written.size(), (uint32_t)reads.size(), lost, dup, neverWritten, badSum,
            firstLost);
        return false;
    }
    unittest::detail(
        "TIER B (cross-process): OK :: written=%u child-read-distinct=%u LOST=0 DUPLICATED=0 "
        "badChecksum=0 (real cross-process mutex + two header mappings)",
        (uint32_t)written.size(), (uint32_t)reads.size());
    return true;
}

}  // namespace

// In a tier-B child it only reads. Otherwise it runs the chosen tiers in the order A, A2, B, C, D,
// and stops at the first failure because each tier needs ok. Tier B is given neither the reader
// count, the burst size nor the self-test flags.
bool ProcessMemory::ConcFuzzTest() {
    const char* child = getenv("MYR_CONC_CHILD");
    if (child && *child)
        return ConcCrossProcessChild();

    const char* tierEnv = getenv("MYR_CONC_TIER");
    std::string tier = tierEnv && *tierEnv ? tierEnv : "ALL";
    uint32_t readers = stress::EnvU32("MYR_CONC_READERS", 4);
    uint32_t msgs = stress::EnvU32("MYR_CONC_MSGS", 20000);
    uint32_t burst = stress::EnvU32("MYR_CONC_BURST", 64);
    // The seed is read as a 32-bit value and widened.
    uint64_t seed = stress::EnvU32("MYR_CONC_SEED", 8192);
    uint32_t payload = stress::EnvU32("MYR_CONC_PAYLOAD", 2280);
    bool dup = stress::EnvFlag("MYR_CONC_DUPSELFTEST");
    bool lost = stress::EnvFlag("MYR_CONC_LOSTSELFTEST");
    // Tier names match exactly, so "A" does not select A2.
    auto runs = [&](const char* name) { return tier == "ALL" || tier == name; };

    bool ok = true;
    if (ok && runs("A")) {
        unittest::progress(10, "tier A: multi-reader contention on one queue");
        ok = ConcRunThreaded("TIER A (multi-reader)", readers, msgs, payload, 0, seed, false, false,
                             dup, lost);
    }
    if (ok && runs("A2")) {
        unittest::progress(30, "tier A': burst-drain replay of the real shape");
        ok = ConcRunThreaded("TIER A' (burst-drain)", readers, msgs, payload, burst, seed, false,
                             false, dup, lost);
    }
    if (ok && runs("B")) {
        unittest::progress(50, "tier B: cross-process");
        ok = ConcRunCrossProcess(msgs, payload, seed);
    }
    if (ok && runs("C")) {
        unittest::progress(65, "tier C: resize under concurrent readers");
        ok = ConcRunThreaded("TIER C (resize-under-read)", readers, msgs, payload, 0, seed, true,
                             false, dup, lost);
    }
    if (ok && runs("D")) {
        unittest::progress(85, "tier D: blocking waitForQ path");
        ok = ConcRunThreaded("TIER D (blocking reads)", readers, msgs, payload, burst, seed, false,
                             true, dup, lost);
    }
    unittest::progress(100, "done");
    return ok;
}

}  // namespace tevaku
