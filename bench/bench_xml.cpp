// XML reader and writer throughput: a ~4 KB subscription-like document, the
// self-test's 176-byte document, and writing a parsed tree back as text.
#include <zulta/xml_parser.h>

#include "xml_docs.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

using namespace tevaku;

namespace {

// This is the "library" document with two book elements; the self-test parse below reads it with
// no result check.
const char* kSmallDoc =
    "<library name=\"central\" open=\"true\"><book id=\"b1\" lang=\"en\"><title>Hello "
    "World</title><author>Ixo</author></book><book id=\"b2\" lang=\"fr\"><title>Bonjour</"
    "title></book></library>";

// The document is built once, outside the timed loop. A failed or empty parse marks the run with
// an error instead of reporting its time.
void BM_ParseSubscription4K(benchmark::State& state) {
    std::string doc = SubscriptionDoc(3900);
    for (auto _ : state) {
        XMLResults r;
        XMLNode n = XMLNode::parseString(doc.c_str(), "setup", &r);
        if (r.error != eXMLErrorNone || n.isEmpty()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(n.nChildNode());
    }
    // Bytes per iteration times iterations lets the framework report throughput.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
    state.counters["doc_bytes"] = (double)doc.size();
}
BENCHMARK(BM_ParseSubscription4K);

void BM_ParseSelfTestDoc(benchmark::State& state) {
    for (auto _ : state) {
        XMLNode n = XMLNode::parseString(kSmallDoc, "library", nullptr);
        benchmark::DoNotOptimize(n.nChildNode());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)strlen(kSmallDoc));
}
BENCHMARK(BM_ParseSelfTestDoc);

// The tree is parsed once, untimed. Each iteration writes the tree out with the benchmark argument
// (0 or 1) as the first parameter, then frees the text.
void BM_CreateXMLString(benchmark::State& state) {
    std::string doc = SubscriptionDoc(3900);
    XMLNode n = XMLNode::parseString(doc.c_str(), "setup", nullptr);
    int32_t len = 0;
    for (auto _ : state) {
        char* t = n.createXMLString((int32_t)state.range(0), &len);
        benchmark::DoNotOptimize(t);
        freeXMLString(t);
    }
    // Uses the length written by the last createXMLString call.
    state.SetBytesProcessed((int64_t)state.iterations() * len);
}
BENCHMARK(BM_CreateXMLString)->Arg(0)->Arg(1);

}  // namespace
