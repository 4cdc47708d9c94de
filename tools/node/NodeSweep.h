// The sweep: which process slots the node frees (spaces that ended, went
// silent, never started or whose process is gone), judged on the node's
// monotonic clock, and whether a slot's space still runs.
#ifndef ZULTA_TOOLS_NODE_NODESWEEP_H
#define ZULTA_TOOLS_NODE_NODESWEEP_H

#include <cstdint>
#include <vector>

#include <zulta/ProcessMemory.h>

namespace tevaku {
namespace node {

// Why a slot is freed (or kept).
enum class SlotVerdict { Keep, Ended, Silent, NeverStarted, Gone };

struct SweepLimits {
    int64_t silentMS = 3000;         // status 2 to 5 not refreshed for longer
    int64_t neverStartedMS = 30000;  // status 1 (claimed, not connected) for longer
};

// The verdict on one in-use slot as read, silentMS after its last write;
// processRuns tells whether the process it records (if any) still runs.
// A space that ended (status 6 or 7), a connected one that stopped
// refreshing its status, and one whose process is gone are freed. A slot
// just claimed (status 1) has no heartbeat yet: it is freed when its
// process is gone, or after a long silence whoever holds it, since a
// claimed slot that never connects is held by nothing that will.
SlotVerdict JudgeSlot(const ProcessSlotView& v, int64_t silentMS, bool processRuns,
                      const SweepLimits& limits = SweepLimits());

// A slot the sweep judged to free, as it read it.
struct JudgedSlot {
    uint16_t id;
    SlotVerdict verdict;
    ProcessSlotView seen;
};

// How long each slot has gone without a write, as the node sees it on the
// monotonic clock: the silence of a slot begins when the node last saw its
// claim or its heartbeat (lastseen) change, so a step of the wall clock,
// which moves every lastseen written after it, changes nothing. Nor does
// time in which no space could write: a silence counts only from the end
// of the node's last long wait for the process table's lock (another
// process held it, and every heartbeat needs it).
class SlotSilence {
public:
    // Silence of slot id as read in v, at monotonic time now; stallEnd is
    // when the process table's lock last came free after a long hold.
    int64_t silentMS(uint16_t id, const ProcessSlotView& v, uint64_t now, uint64_t stallEnd);

    // A sweep begins and ends at monotonic time now. A sweep that begins
    // long after the last one ended follows a stall of the node itself
    // (stopped, or waiting): it may have held the process table's lock
    // meanwhile, right after the last sweep read every slot, and no space
    // could write; a silence counts from then on only.
    void sweepBegins(uint64_t now);
    void sweepEnds(uint64_t now) { lastSweepEnd = now; }
    // Over twice the node's sweep interval.
    static constexpr uint64_t NODESTALLUS = 1000000;

private:
    struct Seen {
        uint64_t created = 0, lastseen = 0, since = 0;
    };
    Seen seen[MAXPROCESSES];
    uint64_t lastSweepEnd = 0, ownStallEnd = 0;
};

// The first half of a sweep: slots 1 to 63, each read in one locked step
// and judged outside the lock; the slots to free, in order. With watch
// (the node's), a silence is measured as SlotSilence does; without, as the
// age of lastseen.
std::vector<JudgedSlot> JudgeSlots(ProcessMemory& pm, const SweepLimits& limits = SweepLimits(),
                                   SlotSilence* watch = nullptr);

// The second half: frees each judged slot only while it still shows the
// claim, the last write and the process it was judged by (a space that
// claimed it again or wrote its status, or a process id recorded in
// between, keeps it). The slots freed, in order.
std::vector<uint16_t> FreeJudgedSlots(ProcessMemory& pm, const std::vector<JudgedSlot>& judged);

// Whether the space in slot `id` still runs, as the node's stop and its
// drop report judge it: the slot holds the claim `created` (any claim for
// 0), has not ended, and its recorded process runs. With `claimedOnly`, a
// slot made for a space that has not taken it yet counts as holding none:
// nobody reads its queues.
bool SlotSpaceRuns(ProcessMemory& pm, uint16_t id, uint64_t created = 0, bool claimedOnly = true);

// Both halves in one: the slots freed, in order.
std::vector<uint16_t> SweepSlots(ProcessMemory& pm, const SweepLimits& limits = SweepLimits(),
                                 SlotSilence* watch = nullptr);

}  // namespace node
}  // namespace tevaku

#endif  // ZULTA_TOOLS_NODE_NODESWEEP_H
