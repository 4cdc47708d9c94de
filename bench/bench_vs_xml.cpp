// XML parse and free, MB/s, at 4 KB, 64 KB, 1 MB and 4 MB: the kit's reader
// side by side with pugixml, tinyxml2 and libxml2 when their packages are
// found.  The documents are subscription setups: elements with attributes,
// texts with entity references and comments.
#include "alloc_count.h"
#include "compare.h"
#include "xml_docs.h"

#include <cstring>
#include <string>

#include <zulta/xml_parser.h>

#ifdef ZULTA_HAVE_PUGIXML
#include <pugixml.hpp>
#endif
#ifdef ZULTA_HAVE_TINYXML2
#include <tinyxml2.h>
#endif
#ifdef ZULTA_HAVE_LIBXML2
#include <libxml/parser.h>
#endif

using namespace tevaku;

namespace {

// Parses with "setup" as the tag name and aborts on any error or empty root, so that a failed
// parse is never timed as a fast one; asking for the child count makes the tree's result used, so
// the optimiser cannot drop the parse.
void KitParse(const std::string& doc) {
    XMLResults r;
    XMLNode n = XMLNode::parseString(doc.c_str(), "setup", &r);
    if (r.error != eXMLErrorNone || n.isEmpty()) abort();
    bench::Keep(n.nChildNode());
}

}  // namespace

int main() {
    bench::PinToCore();
    const size_t sizes[] = {4096, 65536, 1 << 20, 4 << 20};
    const char* labels[] = {"4 KB", "64 KB", "1 MB", "4 MB"};
    std::vector<std::string> names;
    std::vector<std::vector<bench::Stat>> results;
    for (size_t si = 0; si < 4; si++) {
        // The requested size is 256 below each nominal size, e.g. 4096 - 256 = 3840 for the 4 KB
        // row; the throughput figures use doc.size(), the real length.
        std::string doc = SubscriptionDoc(sizes[si] - 256);
        std::vector<bench::Contender> cs;
        // The kit must be pushed first: index 0 of each results row is the base of both ratio
        // tables and of the last line. Every lambda holds doc by reference, and doc lives until
        // this size's Compare has returned.
        cs.push_back({"kit", [&](int n) {
                          for (int i = 0; i < n; i++) KitParse(doc);
                      }});
#ifdef ZULTA_HAVE_PUGIXML
        cs.push_back({"pugixml", [&](int n) {
                          for (int i = 0; i < n; i++) {
                              pugi::xml_document d;
                              if (!d.load_buffer(doc.data(), doc.size())) abort();
                              bench::Keep(d.first_child().name());
                          }
                      }});
#endif
#ifdef ZULTA_HAVE_TINYXML2
        cs.push_back({"tinyxml2", [&](int n) {
                          for (int i = 0; i < n; i++) {
                              tinyxml2::XMLDocument d;
                              if (d.Parse(doc.data(), doc.size()) != tinyxml2::XML_SUCCESS) abort();
                              bench::Keep(d.RootElement());
                          }
                      }});
#endif
#ifdef ZULTA_HAVE_LIBXML2
        cs.push_back({"libxml2", [&](int n) {
                          for (int i = 0; i < n; i++) {
                              xmlDocPtr d = xmlReadMemory(doc.data(), static_cast<int>(doc.size()),
                                                          nullptr, nullptr, XML_PARSE_NONET);
                              if (!d) abort();
                              xmlFreeDoc(d);
                          }
                      }});
#endif
        // Names come from the first size only; the same contenders are built for every size, so
        // each results row lines up with these columns.
        if (names.empty())
            for (const bench::Contender& c : cs) names.push_back(c.name);
        // At 1 MB and up: 40 rounds of about 20 ms batches. Below that: 200 rounds of about 2 ms
        // batches.
        int rounds = sizes[si] >= (1u << 20) ? 40 : 200;
        double batch = sizes[si] >= (1u << 20) ? 20e6 : 2e6;
        std::vector<bench::Stat> st = bench::Compare(cs, rounds, batch);
        // Per-document time in ns to MB/s.
        for (bench::Stat& s : st) {
            double med = s.median, p99 = s.p99;
            // Converts bytes per ns to MB/s. A 4,194,048-byte document at 2,000,000 ns gives
            // 4194048 / 2e6 * 1e9 / 1048576 ≈ 2000 MB/s. The p99 time is the slowest 1% of
            // batches, so its MB/s comes out at or below the median's.
            s.median = static_cast<double>(doc.size()) / med * 1e9 / 1048576.0;
            s.p99 = static_cast<double>(doc.size()) / p99 * 1e9 / 1048576.0;
        }
        results.push_back(st);
        // Counts allocations for one extra kit parse of the smallest document, outside the timing,
        // as the change in bench::g_allocs across that call.
        if (si == 0) {
            bench::AllocCounts before = bench::g_allocs;
            KitParse(doc);
            printf("kit, one %zu-byte document: %llu mallocs, %llu reallocs\n", doc.size(),
                   static_cast<unsigned long long>(bench::g_allocs.mallocs - before.mallocs),
                   static_cast<unsigned long long>(bench::g_allocs.reallocs - before.reallocs));
        }
    }
    printf("\nXML parse and free, MB/s (median; p99 = slowest 1%% of batches)\n%-10s", "");
    for (const std::string& n : names) printf(" %18s", n.c_str());
    printf("\n");
    for (size_t si = 0; si < 4; si++) {
        printf("%-10s", labels[si]);
        for (const bench::Stat& s : results[si]) printf(" %8.0f (p99 %4.0f)", s.median, s.p99);
        printf("\n");
    }
    // A value above 1x means the kit's median throughput is higher than the contender's. With no
    // optional library found, only the header row is printed.
    printf("\nkit / contender throughput\n%-10s", "");
    for (size_t c = 1; c < names.size(); c++) printf(" %10s", names[c].c_str());
    printf("\n");
    for (size_t si = 0; si < 4; si++) {
        printf("%-10s", labels[si]);
        for (size_t c = 1; c < names.size(); c++)
            printf(" %9.2fx", results[si][0].median / results[si][c].median);
        printf("\n");
    }
    // This is the 4 KB throughput over the 4 MB throughput. For example, 1000 MB/s against 800
    // MB/s prints 1.25x, meaning each byte costs more in the large document.
    printf("kit cost per byte, 4 MB vs 4 KB: %.2fx\n", results[0][0].median / results[3][0].median);
    return 0;
}
