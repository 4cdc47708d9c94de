// What the node accepted and could not deliver, counted per destination and
// cause and reported on standard output.
#ifndef ZULTA_TOOLS_NODE_NODEDROPS_H
#define ZULTA_TOOLS_NODE_NODEDROPS_H

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include <zulta/MemoryController.h>

#include "NodeSetup.h"

namespace tevaku {
namespace node {

// Messages the node accepted but could not deliver, counted per destination
// and cause. A receiver that is away or does not keep up can cost thousands
// of messages a second: each cause is reported at most once a second, with
// the count per destination since its last report and in all. The number
// counted and not reported yet is kept in the port's master record: a node
// killed before its next report leaves it to the next node of the port,
// which reports it. A line is taken off that number once written, so a kill
// in the instant between the two counts that line's drops twice.
class DropReport {
public:
    enum Cause { NO_PROCESS, QUEUE_FULL, PROCESS_GONE, NOT_ROUTED, NOT_TAKEN, PROCESS_SILENT, NEVER_CONNECTED, CAUSES };

    explicit DropReport(const NodeSetup& setup) : setup(setup) {}

    void add(Cause cause, uint32_t compID, uint16_t proc, uint64_t n = 1);
    // Counts n messages still in a queue of the port (the stop counts what
    // it has no time left to take by the queue's count): a node killed
    // before it reports them leaves them in the queue, where the next node
    // counts them, so they are not kept in the record.
    void addStillQueued(Cause cause, uint16_t proc, uint64_t n);

    // The record where the count of drops not reported yet is kept, for
    // the next node of the port to report when this one is killed.
    void keepIn(MasterMemory* r) {
        record = r;
        keep();
    }

    // Reports every cause whose last report is a second old (all of them
    // when final).
    void report(bool final);

private:
    // A destination by its id, its name and the space the setup gives it
    // to: a space connected under another name is seen at once.
    std::string describe(uint32_t compID) const;

    void keep() {
        if (record)
            record->keepUnreportedDrops(unreported);
    }

    const NodeSetup& setup;
    MasterMemory* record = nullptr;
    // Counted and not reported yet, but for those still queued: the sum of
    // every count's `recent` less its `recentQueued`.
    uint64_t unreported = 0;
    static constexpr const char* kCause[CAUSES] = {
        "no process hosts the component (no space of the name its setup gives it is connected)",
        "the receiver's message queue is full and the port's process region cannot grow "
        "further (the receiver does not keep up)",
        "the receiving process has ended",
        "the node's stop ran out of time before routing it",
        "its receiver had not taken it when the node's stop ran out of time",
        "the receiving space stopped refreshing its status for over 3 s (its process stopped or stalled, "
        "not ended) and the node freed its slot",
        "the receiving space claimed its slot and never connected (its slot freed after 30 s)",
    };
    struct Count {
        uint64_t recent = 0, all = 0;
        // Of recent, those still in a queue (not kept in the record).
        uint64_t recentQueued = 0;
    };
    std::map<std::tuple<int, uint32_t, uint16_t>, Count> counts;
    bool pending[CAUSES] = {};
    uint64_t last[CAUSES] = {};
};

}  // namespace node
}  // namespace tevaku

#endif  // ZULTA_TOOLS_NODE_NODEDROPS_H
