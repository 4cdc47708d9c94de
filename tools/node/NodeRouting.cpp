// Routing of posted messages (see NodeRouting.h).
#include "NodeRouting.h"

#include "Node.h"

#include <map>
#include <string>

#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/ProcessMemory.h>
#include <zulta/Utils.h>

namespace tevaku {
namespace node {

bool TypeMatches(const MyrType& sub, const MyrType& msg) {
    // Levels are read from the top. A 0 in the subscription ends it and matches whatever follows,
    // and 0xFFFF matches any value at its level. Sub 140.0 takes 140.7.2; sub 140.65535.3 takes
    // 140.7.3 but not 140.7.4; a subscription with no 0 must match every level.
    if (!sub.isValid())
        return false;
    for (uint32_t i = 0; i < MYRTYPELEVELS; i++) {
        uint16_t s = sub[i];
        if (s == 0)
            return true;
        if (s != 0xFFFF && s != msg[i])
            return false;
    }
    return true;
}

bool FilterPasses(const FilterSpec& f, DataMessage* msg) {
    std::string v = msg->getAsString(f.key);
    switch (f.filter) {
    // An empty value counts as no key, so a key present with an empty value fails this filter and
    // every numeric one.
    case TRIGGERFILTER_HASKEY:
        return !v.empty();
    case TRIGGERFILTER_EQUALS:
        return v == f.value;
    case TRIGGERFILTER_NOTEQUALS:
        return v != f.value;
    case TRIGGERFILTER_EQUALSNUMERIC:
    case TRIGGERFILTER_NOTEQUALSNUMERIC:
    case TRIGGERFILTER_GREATERTHAN:
    case TRIGGERFILTER_LESSTHAN: {
        if (v.empty())
            return false;
        double a = utils::Ascii2Float64(v.c_str(), 0, 0);
        double b = utils::Ascii2Float64(f.value, 0, 0);
        if (f.filter == TRIGGERFILTER_EQUALSNUMERIC)
            return a == b;
        if (f.filter == TRIGGERFILTER_NOTEQUALSNUMERIC)
            return a != b;
        if (f.filter == TRIGGERFILTER_GREATERTHAN)
            return a > b;
        return a < b;
    }
    case TRIGGERFILTER_MAXAGE: {
        int64_t age = GetTimeAge(msg->getCreatedTime());
        // A message stamped in the future (negative age) fails, as does one older than the
        // filter's time.
        return age >= 0 && static_cast<uint64_t>(age) <= f.time;
    }
    default:
        // Kinds outside the known set never pass.
        return false;
    }
}

bool NodeTrigger::matches(DataMessage* msg) const {
    const TriggerSpec* t = subRec();
    if (!TypeMatches(t->type, msg->getType()))
        return false;
    // A from or tag of 0 in the record stands for any. Each filter must pass, and a filter the
    // record cannot give fails the match.
    if (t->from && t->from != msg->getFrom())
        return false;
    if (t->tag && t->tag != msg->getTag())
        return false;
    for (uint32_t i = 0; i < t->filterCount; i++) {
        const FilterSpec* f = t->getFilterSpec(i);
        if (!f || !FilterPasses(*f, msg))
            return false;
    }
    return true;
}

std::unique_ptr<DataMessage> MakeTrigger(const NodeComponent& c, NodeTrigger& t,
                                                DataMessage* input) {
    std::unique_ptr<DataMessage> m(new DataMessage(CTRL_TRIGGER, 0));
    m->setTo(c.id);
    t.subRec()->crankID = c.crankID;
    t.subRec()->componentID = c.id;
    m->setData(CTRLKEY_TRIGGERSPEC, t.block.data(), static_cast<uint32_t>(t.block.size()));
    m->setAttachedMessage(CTRLKEY_MESSAGE, input);
    return m;
}

std::unique_ptr<DataMessage> MakeGroupTrigger(const NodeComponent& c, NodeGroup& g) {
    NodeTrigger head;
    // The head carries no filter, post or signal records, only the group's name and the crank and
    // component to run.
    PackTrigger({}, {}, {}, head);
    TriggerSpec* s = head.subRec();
    utils::strcpyavail(s->name, g.name.c_str(), sizeof(s->name), true);
    s->crankID = c.crankID;
    s->componentID = c.id;
    std::unique_ptr<DataMessage> m(new DataMessage(CTRL_TRIGGER_GROUP, 0));
    m->setTo(c.id);
    m->setData(CTRLKEY_TRIGGERSPEC, head.block.data(), static_cast<uint32_t>(head.block.size()));
    std::map<std::string, DataMessage*> members;
    for (auto& p : g.pending)
        members[p.first] = p.second.get();
    m->setAttachedMessageMap(CTRLKEY_MEMBERS, members);
    // The group is emptied once its members are attached, so it waits for a full set again before
    // it fires next.
    g.pending.clear();
    return m;
}

std::vector<Delivery> Route(NodeSetup& setup, DataMessage* msg) {
    std::vector<Delivery> out;
    if (msg->getTo()) {
        // A direct message bypasses triggers and groups entirely and is delivered even when it is
        // addressed to its own sender.
        out.push_back(Delivery{msg->getTo(), std::unique_ptr<DataMessage>(msg->copy())});
        return out;
    }
    for (auto& c : setup.components) {
        // A component's triggers never fire on messages the component posted itself.
        if (c.id == msg->getFrom())
            continue;
        for (auto& t : c.triggers) {
            if (!t.matches(msg))
                continue;
            NodeGroup* g = c.groups.empty() ? nullptr : c.groupOf(t.name());
            if (!g) {
                out.push_back(Delivery{c.id, MakeTrigger(c, t, msg)});
                continue;
            }
            // Pending is keyed by trigger name, so a second message for one trigger before the
            // group fires replaces the first. With members a and b, a message firing a leaves 1
            // pending and no delivery; a later one firing b makes 2 of 2, and one group trigger
            // goes out.
            g->pending[t.name()] = std::shared_ptr<DataMessage>(msg->copy());
            if (g->pending.size() >= g->members.size())
                out.push_back(Delivery{c.id, MakeGroupTrigger(c, *g)});
        }
    }
    return out;
}

std::vector<uint32_t> RouteAndDropDeliveries(NodeSetup& setup, DataMessage* msg) {
    std::vector<uint32_t> targets;
    // The deliveries' messages are freed with Route's vector when the loop ends; only the ids
    // remain.
    for (const Delivery& d : Route(setup, msg))
        targets.push_back(d.compID);
    return targets;
}

// The node places each delivery into the message queue of the process that
// hosts its component, and counts one it cannot.
void Node::route(DataMessage* msg) {
    for (auto& d : Route(setup, msg)) {
        uint16_t proc = processOf(d.compID);
        // Slot 0 means no process hosts the component, and the drop is counted without a slot.
        if (!proc) {
            drops.add(DropReport::NO_PROCESS, d.compID, 0);
        } else if (!mm.processMemory->addToMsgQ(proc, d.msg.get())) {
            // A refused queue is sorted by whether the slot's space still runs: an ended space
            // counts as gone, a running one as full.
            bool gone = !SlotSpaceRuns(*mm.processMemory, proc, 0, false);
            drops.add(gone ? DropReport::PROCESS_GONE : DropReport::QUEUE_FULL, d.compID, proc);
        }
    }
}

}  // namespace node
}  // namespace tevaku
