// Benchmarks of the data message: build, read by key, copy, rebuild from raw
// bytes and print as JSON, on a message of ten typed entries.
#include <benchmark/benchmark.h>

#include <string>

#include <zulta/DataMessage.h>

#include "ten_entries.h"

using namespace tevaku;

namespace {

void BM_Build(benchmark::State& state) {
    for (auto _ : state) {
        // Each iteration builds and fills a fresh message, so the construction cost is included in
        // the timing.
        DataMessage m(CTRL_TEST, 1);
        bench::FillTenEntries(m);
        benchmark::DoNotOptimize(m.data);
    }
}
BENCHMARK(BM_Build);

void BM_ReadAllByKey(benchmark::State& state) {
    DataMessage m(CTRL_TEST, 1);
    bench::FillTenEntries(m);
    // The out-parameters are shared by all the reads, since only the call costs are measured.
    uint32_t size;
    double d;
    int64_t i;
    for (auto _ : state) {
        // Ten lookups per iteration, one for each key read here, in the order the keys are listed.
        benchmark::DoNotOptimize(m.getString("name"));
        benchmark::DoNotOptimize(m.getInt("count", i));
        benchmark::DoNotOptimize(m.getDouble("ratio", d));
        benchmark::DoNotOptimize(m.getTime("stamp"));
        benchmark::DoNotOptimize(m.getData("blob", size));
        benchmark::DoNotOptimize(m.getString("unit"));
        benchmark::DoNotOptimize(m.getInt("index", i));
        benchmark::DoNotOptimize(m.getDouble("level", d));
        benchmark::DoNotOptimize(m.getTime("deadline"));
        benchmark::DoNotOptimize(m.getString("comment"));
    }
}
BENCHMARK(BM_ReadAllByKey);

void BM_Copy(benchmark::State& state) {
    DataMessage m(CTRL_TEST, 1);
    bench::FillTenEntries(m);
    for (auto _ : state) {
        DataMessage c(m);
        benchmark::DoNotOptimize(c.data);
    }
}
BENCHMARK(BM_Copy);

void BM_FromRaw(benchmark::State& state) {
    DataMessage m(CTRL_TEST, 1);
    bench::FillTenEntries(m);
    // raw points into m, which stays alive for the whole loop.
    const char* raw = m.getRawData();
    for (auto _ : state) {
        // Each iteration rebuilds a message from the same raw bytes.
        DataMessage c(raw);
        benchmark::DoNotOptimize(c.data);
    }
}
BENCHMARK(BM_FromRaw);

void BM_ToJSON(benchmark::State& state) {
    DataMessage m(CTRL_TEST, 1);
    bench::FillTenEntries(m);
    for (auto _ : state) {
        // A new JSON string is built and dropped each iteration.
        std::string s = m.toJSON();
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_ToJSON);

}  // namespace
