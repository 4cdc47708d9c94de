// The node program: it enters its setup into the port's catalogue, serves
// the port's queues (routing, commands, requests), sweeps the process slots
// and, at SIGINT or SIGTERM, stops. Its parts stand in the units named for
// them: start, serving, commands and requests in Node.cpp, routing in
// NodeRouting.cpp, the sweep in NodeSweep.cpp, the stop in NodeStop.cpp and
// the count of what could not be delivered in NodeDrops.cpp.
#ifndef ZULTA_TOOLS_NODE_NODE_H
#define ZULTA_TOOLS_NODE_NODE_H

#include <cstdint>
#include <string>
#include <utility>

#include <zulta/DataMessage.h>
#include <zulta/MemoryManager.h>

#include "NodeDrops.h"
#include "NodeSetup.h"
#include "NodeSweep.h"

namespace tevaku {
namespace node {

// Prints a line on standard output at once.
__attribute__((format(printf, 1, 2))) void Say(const char* fmt, ...);

// SIGINT and SIGTERM stop the running node.
void InstallStopSignals();

class Node {
public:
    Node(uint16_t port, NodeSetup s) : port(port), setup(std::move(s)), drops(setup) {}

    // Spaces connect once the catalogue is entered: one that came sooner
    // would find no crank to register and no component of its name.
    bool start();

    // False when a newer node took the port over while this one was
    // stalled: it ends without touching the port.
    bool run();

    // Posts this node accepted and never routed: those still in its queue
    // (when it found itself superseded).
    uint64_t unrouted() { return mm.processMemory ? mm.processMemory->peekMsgQCount(0) : 0; }

    // Called before the node object goes: no signal reaches its manager.
    void detachSignals();

    // Messages taken from the node's message queue.
    uint64_t taken = 0;
    // Why start() could not enter the setup, naming its line.
    std::string refusal;

    // Why start failed, when the memory manager said.
    const std::string& failure() const { return mm.connectFailure(); }
    uint32_t portOwner() const { return mm.portOwner(); }

private:
    std::string tableUsage();
    void reportStaleQueues();
    uint16_t processOf(uint32_t compID);
    // Routes one posted message (NodeRouting.cpp).
    void route(DataMessage* msg);
    // Places the components of a space that announced itself.
    void placeSpace(uint16_t proc);
    bool fromSlotOwner(DataMessage* msg, uint16_t from);
    void command(DataMessage* msg);
    // Sets a request's status; a reply, when given and stored, is left
    // readable for 10 s in the temporal store (the status then says so).
    void answer(uint32_t id, uint8_t status, DataMessage* reply = nullptr);
    bool addSubscription(DataMessage* msg);
    void request(DataMessage* msg);
    // Frees the slots of spaces that ended (NodeSweep.cpp).
    void sweep();
    // Fails the requests not yet answered for the components of a freed
    // slot, a line each naming the component and why.
    void failRequestsOf(uint16_t slot, const std::vector<uint32_t>& components,
                        const std::vector<JudgedSlot>& judged);
    // The stop (NodeStop.cpp).
    void shutdownSpaces();
    void drain(uint32_t untilLeftMS);
    bool dropUnrouted(uint32_t most);

    uint16_t port;
    NodeSetup setup;
    MemoryManager mm;
    DropReport drops;
    SlotSilence silence;
};

}  // namespace node
}  // namespace tevaku

#endif  // ZULTA_TOOLS_NODE_NODE_H
