// The sweep (see NodeSweep.h).
#include "NodeSweep.h"

#include <algorithm>
#include <map>

#include "Node.h"
#include "NodeCatalog.h"

#include <zulta/DataMapsMemory.h>

#include <zulta/MyrTime.h>
#include <zulta/Utils.h>

namespace tevaku {
namespace node {

SlotVerdict JudgeSlot(const ProcessSlotView& v, int64_t silentMS, bool processRuns,
                             const SweepLimits& limits) {
    if (!v.createdTime)
        return SlotVerdict::Keep;
    if (v.status == PROCESS_STOPPED || v.status == PROCESS_ENDED)
        return SlotVerdict::Ended;
    if (v.osID != 0 && !processRuns)
        return SlotVerdict::Gone;
    if (v.status >= PROCESS_CONNECTING && v.status <= PROCESS_RUNNING && silentMS > limits.silentMS)
        return SlotVerdict::Silent;
    if (v.status == PROCESS_CREATED && silentMS > limits.neverStartedMS)
        return SlotVerdict::NeverStarted;
    return SlotVerdict::Keep;
}

int64_t SlotSilence::silentMS(uint16_t id, const ProcessSlotView& v, uint64_t now, uint64_t stallEnd) {
    if (id >= MAXPROCESSES)
        return 0;
    Seen& s = seen[id];
    if (!s.since || s.created != v.createdTime || s.lastseen != v.lastseen) {
        s.created = v.createdTime;
        s.lastseen = v.lastseen;
        s.since = now;
    }
    uint64_t from = stallEnd > s.since ? stallEnd : s.since;
    if (ownStallEnd > from)
        from = ownStallEnd;
    return now > from ? static_cast<int64_t>((now - from) / 1000) : 0;
}

void SlotSilence::sweepBegins(uint64_t now) {
    if (lastSweepEnd && now > lastSweepEnd && now - lastSweepEnd > NODESTALLUS)
        ownStallEnd = now;
}

std::vector<JudgedSlot> JudgeSlots(ProcessMemory& pm, const SweepLimits& limits,
                                          SlotSilence* watch) {
    std::vector<JudgedSlot> judged;
    if (watch)
        watch->sweepBegins(GetMonotonicTime());
    for (uint16_t id = 1; id < MAXPROCESSES; id++) {
        ProcessSlotView v;
        if (!pm.getProcessSlotView(id, v) || !v.createdTime)
            continue;
        int64_t silentMS = watch ? watch->silentMS(id, v, GetMonotonicTime(), pm.lockStallEnd())
                                 : GetTimeAge(v.lastseen) / 1000;
        bool runs = v.osID != 0 && utils::RecordedProcessRuns(v.osID, v.osStart);
        SlotVerdict verdict = JudgeSlot(v, silentMS, runs, limits);
        if (verdict != SlotVerdict::Keep)
            judged.push_back(JudgedSlot{id, verdict, v});
    }
    if (watch)
        watch->sweepEnds(GetMonotonicTime());
    return judged;
}

std::vector<uint16_t> FreeJudgedSlots(ProcessMemory& pm, const std::vector<JudgedSlot>& judged) {
    std::vector<uint16_t> freed;
    for (const JudgedSlot& j : judged)
        if (pm.deleteProcessIfUnchanged(j.id, j.seen.createdTime, j.seen.lastseen, j.seen.osID))
            freed.push_back(j.id);
    return freed;
}

bool SlotSpaceRuns(ProcessMemory& pm, uint16_t id, uint64_t created,
                          bool claimedOnly) {
    ProcessSlotView v;
    if (!pm.getProcessSlotView(id, v) || !v.createdTime || (created && v.createdTime != created))
        return false;
    if ((claimedOnly && !v.spaceClaimed) || v.status < PROCESS_CREATED || v.status >= PROCESS_STOPPED)
        return false;
    return v.osID == 0 || utils::RecordedProcessRuns(v.osID, v.osStart);
}

std::vector<uint16_t> SweepSlots(ProcessMemory& pm, const SweepLimits& limits,
                                        SlotSilence* watch) {
    return FreeJudgedSlots(pm, JudgeSlots(pm, limits, watch));
}

// Frees the slots of spaces that ended, whose process is gone, or that
// stopped refreshing their status (SweepSlots), and takes their
// components off them.
// What the node routed to a slot it frees and nobody took (the space
// ended, or its process is gone, before reading it) is counted: it is
// taken off first, and put back when the slot is kept after all.
void Node::sweep() {
    std::vector<JudgedSlot> judged = JudgeSlots(*mm.processMemory, SweepLimits(), &silence);
    std::map<uint16_t, std::vector<DataMessage*>> left;
    for (const JudgedSlot& j : judged)
        while (DataMessage* m = mm.processMemory->waitForMsgQ(j.id, 0, j.seen.createdTime))
            left[j.id].push_back(m);
    std::vector<uint16_t> freed = FreeJudgedSlots(*mm.processMemory, judged);
    for (uint16_t id : freed) {
        Say("MYRNODE freeing slot %u\n", id);
        std::vector<uint32_t> moved;
        for (auto& c : setup.components)
            if (CatalogProcessOf(mm, c.id) == id) {
                CatalogPlace(mm, c.id, setup.nodeID, 0);
                moved.push_back(c.id);
            }
        // Taken off first: a request made from here on goes to the node
        // and is refused at once; every one queued for the slot or under
        // way in it ends now, not at its asker's time-out.
        if (!moved.empty())
            failRequestsOf(id, moved, judged);
    }
    for (auto& l : left) {
        bool kept = std::find(freed.begin(), freed.end(), l.first) == freed.end();
        // Named for why the slot was freed: a space that went silent has
        // not ended (its process may go on once it is let run again).
        DropReport::Cause cause = DropReport::PROCESS_GONE;
        for (const JudgedSlot& j : judged)
            if (j.id == l.first)
                cause = j.verdict == SlotVerdict::Silent         ? DropReport::PROCESS_SILENT
                        : j.verdict == SlotVerdict::NeverStarted ? DropReport::NEVER_CONNECTED
                                                                 : DropReport::PROCESS_GONE;
        for (DataMessage* m : l.second) {
            if (!kept)
                drops.add(cause, m->getTo(), l.first);
            else if (!mm.processMemory->addToMsgQ(l.first, m))
                drops.add(DropReport::QUEUE_FULL, m->getTo(), l.first);
            delete m;
        }
    }
}

void Node::failRequestsOf(uint16_t slot, const std::vector<uint32_t>& components,
                          const std::vector<JudgedSlot>& judged) {
    if (!mm.dataMapsMemory)
        return;
    const char* why = "its process has ended";
    for (const JudgedSlot& j : judged)
        if (j.id == slot)
            why = j.verdict == SlotVerdict::Silent         ? "its process stopped answering (no heartbeat)"
                  : j.verdict == SlotVerdict::NeverStarted ? "its space never connected"
                  : j.verdict == SlotVerdict::Ended        ? "its space has ended"
                                                           : "its process has ended";
    for (const DataMapsMemory::EndedRequest& r : mm.dataMapsMemory->failRequestsTo(components)) {
        std::string name;
        for (auto& c : setup.components)
            if (c.id == r.to)
                name = c.name;
        Say("MYRNODE request %u from component %u to component %u '%s' failed after %.3f s: %s (slot %u)\n",
            static_cast<unsigned>(r.id), static_cast<unsigned>(r.from), static_cast<unsigned>(r.to),
            name.c_str(), static_cast<double>(GetTimeAge(r.askedTime)) / 1e6, why,
            static_cast<unsigned>(slot));
    }
}

}  // namespace node
}  // namespace tevaku
