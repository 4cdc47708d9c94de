// Temporal store insert cost against the number of live messages (0, 1k,
// 10k, 50k): each level fills a new store, large enough never to grow, with
// long-lived messages, then
// times batches of further inserts (the live count rises by at most 600
// during the timing), and prints the median and p99 per insert and the
// ratio to the empty store.
#include "compare.h"

#include <algorithm>
#include <string>

#include <zulta/ObjectIDs.h>
#include <zulta/TemporalMemory.h>
#include <zulta/Utils.h>

using namespace tevaku;

namespace {
const uint16_t BENCH_PORT = 47791;
}

int main() {
    bench::PinToCore();
    const uint32_t levels[] = {0, 1000, 10000, 50000};
    DataMessage msg(CTRL_TEST, 0, 0, 3600000000ULL, 0);
    std::string payload(100, 'p');
    msg.setData("Data", payload.data(), static_cast<uint32_t>(payload.size()));
    double base = 0;
    printf("\ntemporal store insert, %u-byte messages\n%-8s %12s %12s %8s %12s\n", msg.getSize(),
           "live", "median ns", "p99 ns", "ratio", "fill ms");
    for (uint32_t level : levels) {
        utils::ClearStaleSharedSegments(BENCH_PORT);
        MasterMemory master;
        master.create(BENCH_PORT);
        TemporalMemory* store = new TemporalMemory(&master);
        if (!store->create(60000, 3, 1024, 65536, 300000000, 4000000000ULL, 8)) {
            printf("create failed\n");
            return 1;
        }
        uint64_t id = 0;
        uint64_t f0 = bench::NowNs();
        for (uint32_t i = 0; i < level; i++)
            if (!store->insertMessage(&msg, id)) {
                printf("fill failed at %u\n", i);
                return 1;
            }
        double fillMs = (bench::NowNs() - f0) / 1e6;
        std::vector<double> per;
        for (int r = 0; r < 30; r++) {
            uint64_t t0 = bench::NowNs();
            for (int i = 0; i < 20; i++)
                if (!store->insertMessage(&msg, id)) {
                    printf("insert failed\n");
                    return 1;
                }
            per.push_back((bench::NowNs() - t0) / 20.0);
        }
        std::sort(per.begin(), per.end());
        double med = per[per.size() / 2], p99 = per[per.size() * 99 / 100];
        if (level == 0) base = med;
        printf("%-8u %12.0f %12.0f %7.2fx %12.1f\n", level, med, p99, med / base, fillMs);
        delete store;
        utils::ClearStaleSharedSegments(BENCH_PORT);
    }
    return 0;
}
