// Routing of posted messages: which triggers a message fires and what the
// node places into the message queues of the components' processes.
#ifndef ZULTA_TOOLS_NODE_NODEROUTING_H
#define ZULTA_TOOLS_NODE_NODEROUTING_H

#include <cstdint>
#include <memory>
#include <vector>

#include <zulta/DataMessage.h>
#include <zulta/Subscriptions.h>

#include "NodeSetup.h"

namespace tevaku {
namespace node {

// Prefix match of a subscription type against a message type.
bool TypeMatches(const MyrType& sub, const MyrType& msg);

bool FilterPasses(const FilterSpec& f, DataMessage* msg);

// One delivery decided by the router: the message to place into the message
// queue of the component's process.
struct Delivery {
    uint32_t compID;
    std::unique_ptr<DataMessage> msg;
};

// The record goes out with the crank and component of its component; they
// are written into the kept record itself (the same values every time), so
// no copy of it is made per message.
std::unique_ptr<DataMessage> MakeTrigger(const NodeComponent& c, NodeTrigger& t, DataMessage* input);

std::unique_ptr<DataMessage> MakeGroupTrigger(const NodeComponent& c, NodeGroup& g);

// Decides the deliveries for one posted message.  A direct message (one with
// a receiver) goes to that component unchanged; any other message triggers
// every matching trigger of other components once per trigger, and feeds
// the groups, which fire once each of their members holds a message.
std::vector<Delivery> Route(NodeSetup& setup, DataMessage* msg);

// Routes a message as Route does and drops the deliveries, returning the
// components they were for, one entry per delivery. Like Route it changes
// the trigger groups' state (feeds them, and empties a group it fires): a
// message that feeds a group counts only when it completes the group, once
// for the group. What a stop with no time left to route counts as not
// routed.
std::vector<uint32_t> RouteAndDropDeliveries(NodeSetup& setup, DataMessage* msg);

}  // namespace node
}  // namespace tevaku

#endif  // ZULTA_TOOLS_NODE_NODEROUTING_H
