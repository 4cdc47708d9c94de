// The node's stop (see Node.h).
#include "Node.h"

#include <utility>
#include <vector>

#include <zulta/ProcessMemory.h>
#include <zulta/Utils.h>

#include "NodeRouting.h"

namespace tevaku {
namespace node {

namespace {

// A stop's bound from its start (the signal, give or take a lock wait's
// slice): routing what is queued gets the first STOPROUTEMS of it, the
// spaces (which take what was routed to them for up to 2 s once told) all
// of it but the last part, which is the clean-up's; the unmapping after the
// bound adds a little.
const uint32_t STOPBOUNDMS = 4800;
const uint32_t STOPROUTEMS = 800;
const uint32_t STOPCLEANUPMS = 800;

}  // namespace

// The stop, in this order: mark the port's record stopping (from then
// on no space connects and no post is accepted, and every post accepted
// before is in the queue); take and route everything queued while the
// receivers still run, for up to STOPROUTEMS; tell every space that
// holds a slot to end (it first lets its cranks take what was routed to
// it) and keep serving until each has. The whole stop, with the memory
// manager's clean-up, ends within STOPBOUNDMS of its start; a lock
// another process holds that long is given up on (the log names it).
// What was accepted and never reached a crank is counted in the drop
// report: not routed in time, or left in a receiver's queue when the
// receiver ended or the time ran out.
void Node::shutdownSpaces() {
    if (!mm.beginStop(STOPBOUNDMS))
        Say("MYRNODE stop: the port's record was not live or its process table's lock could not be had\n");
    drain(STOPBOUNDMS - STOPROUTEMS);
    DataMessage bye(CTRL_SYSTEM_SHUTDOWN, 0);
    std::vector<std::pair<uint16_t, uint64_t>> told;
    for (uint16_t id = 1; id < MAXPROCESSES; id++) {
        // A slot made for a space that never took it has nobody to
        // tell; a claim after the mark is undone by its space.
        ProcessSlotView v;
        if (mm.processMemory->getProcessSlotView(id, v) && v.createdTime && SlotSpaceRuns(*mm.processMemory, id, v.createdTime) &&
            mm.processMemory->addToCmdQ(id, &bye))
            told.push_back({id, v.createdTime});
    }
    bool unrouted = true;
    while (!told.empty() && mm.stopTimeLeftMS() > STOPCLEANUPMS) {
        DataMessage* m = nullptr;
        if (!unrouted || !(unrouted = dropUnrouted(1000)))
            utils::Sleep(10);
        while ((m = mm.processMemory->waitForCmdQ(0, 0)) != nullptr) {
            command(m);
            delete m;
        }
        for (size_t i = 0; i < told.size();) {
            if (!SlotSpaceRuns(*mm.processMemory, told[i].first, told[i].second))
                told.erase(told.begin() + static_cast<long>(i));
            else
                i++;
        }
    }
    for (auto& t : told)
        Say("MYRNODE stop: the space in slot %u did not end in time\n", t.first);
    // What is still queued is counted; with no time left for taking it
    // message by message, by the queue's count (its receivers unnamed).
    while (mm.stopTimeLeftMS() > STOPCLEANUPMS / 2 && dropUnrouted(1000)) {
    }
    drops.addStillQueued(DropReport::NOT_ROUTED, 0, mm.processMemory->getMsgQCount(0));
    // Read the log lines the spaces sent on their way out.
    while (DataMessage* m = mm.processMemory->waitForCmdQ(0, 0)) {
        command(m);
        delete m;
    }
    for (uint16_t id = 1; id < MAXPROCESSES; id++) {
        ProcessSlotView v;
        if (!mm.processMemory->getProcessSlotView(id, v) || !v.createdTime)
            continue;
        const auto cause = SlotSpaceRuns(*mm.processMemory, id, v.createdTime) ? DropReport::NOT_TAKEN
                                                                               : DropReport::PROCESS_GONE;
        while (mm.stopTimeLeftMS() > STOPCLEANUPMS / 4) {
            DataMessage* m = mm.processMemory->waitForMsgQ(id, 0, v.createdTime);
            if (!m)
                break;
            drops.add(cause, m->getTo(), id);
            delete m;
        }
        drops.addStillQueued(cause, id, mm.processMemory->getMsgQCount(id));
    }
}

// Routes what is in the node's message queue while the stop has more
// than untilLeftMS to run (all of it for 0); what is left stays queued.
void Node::drain(uint32_t untilLeftMS) {
    while (!untilLeftMS || mm.stopTimeLeftMS() > untilLeftMS) {
        DataMessage* m = mm.processMemory->waitForMsgQ(0, 0);
        if (!m)
            break;
        route(m);
        delete m;
        taken++;
    }
}

// Takes up to `most` messages off the node's queue without routing
// them (the stop has no time left for that), counting each delivery
// routing would have made (a group's once, when the message completes it).
// False once the queue is empty.
bool Node::dropUnrouted(uint32_t most) {
    for (uint32_t n = 0; n < most; n++) {
        DataMessage* m = mm.processMemory->waitForMsgQ(0, 0);
        if (!m)
            return false;
        taken++;
        for (uint32_t compID : RouteAndDropDeliveries(setup, m))
            drops.add(DropReport::NOT_ROUTED, compID, 0);
        delete m;
    }
    return true;
}

}  // namespace node
}  // namespace tevaku
