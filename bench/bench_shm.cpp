// Temporal store insert/read by message size (the store is large enough that
// the measured inserts never grow it), and a request round trip
// across two processes (create, answer from the other process, wait, delete).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <zulta/DataMapsMemory.h>
#include <zulta/ObjectIDs.h>
#include <zulta/TemporalMemory.h>

using namespace tevaku;

namespace {

// A different fixed port from the queue benchmark keeps the two benchmarks' segments apart.
const uint16_t BENCH_PORT = 47008;

struct Node {
    Node() {
        // Stale segments on the port are cleared before the node is created, and again in the
        // destructor.
        utils::ClearStaleSharedSegments(BENCH_PORT);
        master.create(BENCH_PORT);
        store = new TemporalMemory(&master);
        store->create(100000, 3, 1024, 65536, 400000000, 2000000000, 8);
    }
    ~Node() {
        delete store;
        utils::ClearStaleSharedSegments(BENCH_PORT);
    }
    MasterMemory master;
    TemporalMemory* store;
};

DataMessage* Payload(int64_t bytes) {
    DataMessage* msg = new DataMessage(CTRL_TEST, 0, 0, 60000000, 0);
    // A single data entry of the requested number of 'p' bytes.
    std::string data(static_cast<size_t>(bytes), 'p');
    msg->setData("Data", data.data(), static_cast<uint32_t>(bytes));
    return msg;
}

void BM_TemporalInsert(benchmark::State& state) {
    Node node;
    DataMessage* msg = Payload(state.range(0));
    uint64_t id = 0;
    for (auto _ : state) {
        // The same message is inserted again on every iteration, each time getting a new id;
        // Iterations(500) caps the total at 500 × 65536 bytes, about 32 MB, for the largest size.
        if (!node.store->insertMessage(msg, id)) {
            state.SkipWithError("insert failed");
            break;
        }
    }
    // Throughput counts the whole message size, not only the payload bytes.
    state.SetBytesProcessed(state.iterations() * msg->getSize());
    delete msg;
}
BENCHMARK(BM_TemporalInsert)->Arg(200)->Arg(4096)->Arg(65536)->Iterations(500);

void BM_TemporalRead(benchmark::State& state) {
    Node node;
    DataMessage* msg = Payload(state.range(0));
    uint64_t id = 0;
    // Inserted once; every iteration copies the same id back out and frees the copy.
    node.store->insertMessage(msg, id);
    for (auto _ : state) {
        DataMessage* back = node.store->getCopyOfMessage(id);
        if (!back) {
            state.SkipWithError("read failed");
            break;
        }
        delete back;
    }
    state.SetBytesProcessed(state.iterations() * msg->getSize());
    delete msg;
}
BENCHMARK(BM_TemporalRead)->Arg(200)->Arg(4096)->Arg(65536);

// The child answers every request it is told about through a pipe.
void BM_RequestRoundTrip(benchmark::State& state) {
    Node node;
    DataMapsMemory maps(&node.master);
    maps.create(1024, 1024, 1024, 1024, 1024);
    // ids holds the pipe's descriptors: the child reads request ids from ids[0] and the parent
    // writes them to ids[1].
    int ids[2];
    if (pipe(ids) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    pid_t pid = fork();
    // The child opens the node through its own MasterMemory and marks each id it reads as
    // REQUEST_SUCCESS; an id of 0 or a short read ends it.
    if (pid == 0) {
        MasterMemory m;
        DataMapsMemory answerer(&m);
        if (!m.open(BENCH_PORT) || !answerer.open())
            _exit(1);
        uint32_t id = 0;
        while (read(ids[0], &id, sizeof(id)) == sizeof(id) && id != 0)
            answerer.setRequestStatus(id, REQUEST_SUCCESS, 0, 0);
        _exit(0);
    }
    for (auto _ : state) {
        uint32_t id = 0;
        uint8_t status = 0;
        uint64_t t = 0, msgID = 0, eol = 0;
        // Each iteration creates a request, tells the child its id, waits up to 5000 for the
        // answer, then deletes the request so the tables never fill.
        maps.createNewRequest(1, 2, 0, id);
        if (write(ids[1], &id, sizeof(id)) != sizeof(id) ||
            !maps.waitForRequestReply(id, 5000, status, t, msgID, eol)) {
            state.SkipWithError("no answer");
            break;
        }
        maps.deleteRequest(id);
    }
    uint32_t stop = 0;
    // A 0 id stops the child; if it cannot be written, the child is killed instead so waitpid does
    // not block.
    if (write(ids[1], &stop, sizeof(stop)) != sizeof(stop))
        kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ids[0]);
    close(ids[1]);
}
BENCHMARK(BM_RequestRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
