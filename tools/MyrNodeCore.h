// Node stand-in used by tests and demos: the catalogue it reads from a setup
// file, the trigger matching and the routing of posted messages.  Everything
// here is built from the kit's node-side region functions; MyrNode.cpp wraps
// it in a program.
//
// Setup file:
//   <node id="1">
//     <component name="Sink" crank="FiltSink" space="Ext1">
//       <parameter name="ResultFile" value="/tmp/out.txt" />
//       <parameter name="StepDelayMS" value="5" type="integer" />
//       <trigger name="hi" type="101.2" from="0" tag="0">
//         <filter filter="2" time="0" key="k" value="x" />
//         <post name="A" type="100.2" to="0" tag="0" ttl="0" policy="0" />
//         <signal type="7.1" name="sig" />
//       </trigger>
//       <group name="G"><member name="A" /><member name="B" /></group>
//     </component>
//   </node>
// A type level of 0 after the first ends the match (a prefix), 0xFFFF matches
// any value.  Triggers named as group members feed their group only.
#ifndef ZULTA_TOOLS_MYRNODECORE_H
#define ZULTA_TOOLS_MYRNODECORE_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <zulta/DataMapsMemory.h>
#include <zulta/DataMessage.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/ProcessMemory.h>
#include <zulta/Subscriptions.h>
#include <zulta/Utils.h>
#include <zulta/xml_parser.h>

namespace tevaku {
namespace node {

inline bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

inline uint64_t AttrU64(XMLNode n, const char* name) {
    const char* v = n.getAttribute(name);
    return v ? utils::Ascii2Uint64(v, 0, 0) : 0;
}

inline std::string AttrText(XMLNode n, const char* name) {
    const char* v = n.getAttribute(name);
    return v ? std::string(v) : std::string();
}

// Prefix match of a subscription type against a message type.
inline bool TypeMatches(const MyrType& sub, const MyrType& msg) {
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

inline bool FilterPasses(const FilterSpec& f, DataMessage* msg) {
    std::string v = msg->getAsString(f.key);
    switch (f.filter) {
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
        return age >= 0 && static_cast<uint64_t>(age) <= f.time;
    }
    default:
        return false;
    }
}

// One packed trigger record, kept as the bytes that travel in "TriggerSpec".
struct NodeTrigger {
    std::vector<char> block;
    TriggerSpec* subRec() { return reinterpret_cast<TriggerSpec*>(block.data()); }
    const TriggerSpec* subRec() const { return reinterpret_cast<const TriggerSpec*>(block.data()); }
    std::string name() const { return subRec()->name; }

    bool matches(DataMessage* msg) const {
        const TriggerSpec* t = subRec();
        if (!TypeMatches(t->type, msg->getType()))
            return false;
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
};

// Packs the records into one trigger block; the head fields besides the
// counts are left to the caller.
inline NodeTrigger PackTrigger(const std::vector<FilterSpec>& filters,
                               const std::vector<PostSpec>& posts,
                               const std::vector<SignalSpec>& signals) {
    NodeTrigger t;
    uint64_t size = TriggerSpec::CalcSize(static_cast<uint32_t>(filters.size()), 0, 0,
                                          static_cast<uint32_t>(posts.size()),
                                          static_cast<uint32_t>(signals.size()));
    t.block.assign(size, 0);
    TriggerSpec* s = t.subRec();
    s->reset(static_cast<uint32_t>(size));
    s->filterCount = static_cast<uint16_t>(filters.size());
    s->postCount = static_cast<uint16_t>(posts.size());
    s->signalCount = static_cast<uint16_t>(signals.size());
    for (size_t i = 0; i < filters.size(); i++)
        *s->getFilterSpec(static_cast<uint32_t>(i)) = filters[i];
    for (size_t i = 0; i < posts.size(); i++)
        *s->getPostSpec(static_cast<uint32_t>(i)) = posts[i];
    for (size_t i = 0; i < signals.size(); i++)
        *s->getSignalSpec(static_cast<uint32_t>(i)) = signals[i];
    return t;
}

// Post element read leniently: only "name" is needed; unset types and
// contexts are allowed (the record's own reader insists on them).
inline bool ReadPost(XMLNode n, PostSpec& p) {
    std::memset(&p, 0, sizeof(p));
    const char* name = n.getAttribute("name");
    if (!name)
        return false;
    utils::strcpyavail(p.name, name, sizeof(p.name), true);
    const char* type = n.getAttribute("type");
    if (type && *type)
        p.type.fromString(type);
    const char* cc = n.getAttribute("contextchange");
    if (cc && *cc)
        p.contextchange.fromString(cc);
    p.to = static_cast<uint32_t>(AttrU64(n, "to"));
    p.tag = static_cast<uint32_t>(AttrU64(n, "tag"));
    p.ttl = AttrU64(n, "ttl");
    p.policy = static_cast<uint8_t>(AttrU64(n, "policy"));
    p.contentFromXML(n);
    return true;
}

// Trigger element with filter, post and signal children.
inline bool ReadTrigger(XMLNode n, NodeTrigger& out, std::string& err) {
    const char* name = n.getAttribute("name");
    const char* type = n.getAttribute("type");
    MyrType t;
    if (!name || !*name || !type || !t.fromString(type)) {
        err = "trigger needs a name and a valid type";
        return false;
    }
    std::vector<FilterSpec> filters;
    std::vector<PostSpec> posts;
    std::vector<SignalSpec> signals;
    for (int32_t i = 0; i < n.nChildNode("filter"); i++) {
        FilterSpec f;
        std::memset(&f, 0, sizeof(f));
        if (!f.fromXML(n.getChildNode("filter", i))) {
            err = std::string("bad filter in trigger ") + name;
            return false;
        }
        filters.push_back(f);
    }
    for (int32_t i = 0; i < n.nChildNode("post"); i++) {
        PostSpec p;
        if (!ReadPost(n.getChildNode("post", i), p)) {
            err = std::string("bad post in trigger ") + name;
            return false;
        }
        posts.push_back(p);
    }
    for (int32_t i = 0; i < n.nChildNode("signal"); i++) {
        SignalSpec s;
        std::memset(&s, 0, sizeof(s));
        if (!s.fromXML(n.getChildNode("signal", i))) {
            err = std::string("bad signal in trigger ") + name;
            return false;
        }
        signals.push_back(s);
    }
    out = PackTrigger(filters, posts, signals);
    TriggerSpec* s = out.subRec();
    utils::strcpyavail(s->name, name, sizeof(s->name), true);
    s->type = t;
    s->from = static_cast<uint32_t>(AttrU64(n, "from"));
    s->tag = static_cast<uint32_t>(AttrU64(n, "tag"));
    return true;
}

struct NodeParameter {
    std::string name, value, type;
};

struct NodeGroup {
    std::string name;
    std::vector<std::string> members;
    std::map<std::string, std::shared_ptr<DataMessage>> pending;

    bool hasMember(const std::string& n) const {
        for (const auto& m : members)
            if (SameText(m, n))
                return true;
        return false;
    }
};

struct NodeComponent {
    uint32_t id = 0;
    std::string name, crank, space;
    uint16_t crankID = 0;
    uint16_t procID = 0;
    std::vector<NodeTrigger> triggers;
    std::vector<NodeGroup> groups;
    std::vector<NodeParameter> params;

    NodeGroup* groupOf(const std::string& trigger) {
        for (auto& g : groups)
            if (g.hasMember(trigger))
                return &g;
        return nullptr;
    }
};

struct NodeSetup {
    uint16_t nodeID = 1;
    std::vector<NodeComponent> components;
};

// Reads the setup text; component ids are given from 1 in document order.
inline bool ParseSetup(const char* xml, NodeSetup& setup, std::string& err) {
    XMLResults res;
    XMLNode root = XMLNode::parseString(xml, "node", &res);
    if (root.isEmpty()) {
        err = "no <node> element";
        return false;
    }
    uint64_t id = AttrU64(root, "id");
    setup.nodeID = id ? static_cast<uint16_t>(id) : 1;
    for (int32_t i = 0; i < root.nChildNode("component"); i++) {
        XMLNode c = root.getChildNode("component", i);
        NodeComponent comp;
        comp.id = static_cast<uint32_t>(setup.components.size() + 1);
        comp.name = AttrText(c, "name");
        comp.crank = AttrText(c, "crank");
        comp.space = AttrText(c, "space");
        if (comp.name.empty() || comp.crank.empty()) {
            err = "component needs a name and a crank";
            return false;
        }
        for (int32_t k = 0; k < c.nChildNode("parameter"); k++) {
            XMLNode p = c.getChildNode("parameter", k);
            NodeParameter np{AttrText(p, "name"), AttrText(p, "value"), AttrText(p, "type")};
            if (np.name.empty()) {
                err = "parameter without a name in " + comp.name;
                return false;
            }
            comp.params.push_back(np);
        }
        for (int32_t k = 0; k < c.nChildNode("trigger"); k++) {
            NodeTrigger t;
            if (!ReadTrigger(c.getChildNode("trigger", k), t, err))
                return false;
            t.subRec()->componentID = comp.id;
            comp.triggers.push_back(std::move(t));
        }
        for (int32_t k = 0; k < c.nChildNode("group"); k++) {
            XMLNode g = c.getChildNode("group", k);
            NodeGroup ng;
            ng.name = AttrText(g, "name");
            for (int32_t m = 0; m < g.nChildNode("member"); m++)
                ng.members.push_back(AttrText(g.getChildNode("member", m), "name"));
            if (ng.name.empty() || ng.members.empty()) {
                err = "group needs a name and members in " + comp.name;
                return false;
            }
            comp.groups.push_back(ng);
        }
        setup.components.push_back(std::move(comp));
    }
    return true;
}

// One delivery decided by the router: the message to place into the message
// queue of the component's process.
struct Delivery {
    uint32_t compID;
    std::unique_ptr<DataMessage> msg;
};

// The record goes out with the crank and component of its component; they
// are written into the kept record itself (the same values every time), so
// no copy of it is made per message.
inline std::unique_ptr<DataMessage> MakeTrigger(const NodeComponent& c, NodeTrigger& t,
                                                DataMessage* input) {
    std::unique_ptr<DataMessage> m(new DataMessage(CTRL_TRIGGER, 0));
    m->setTo(c.id);
    t.subRec()->crankID = c.crankID;
    t.subRec()->componentID = c.id;
    m->setData(CTRLKEY_TRIGGERSPEC, t.block.data(), static_cast<uint32_t>(t.block.size()));
    m->setAttachedMessage(CTRLKEY_MESSAGE, input);
    return m;
}

inline std::unique_ptr<DataMessage> MakeGroupTrigger(const NodeComponent& c, NodeGroup& g) {
    NodeTrigger head = PackTrigger({}, {}, {});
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
    g.pending.clear();
    return m;
}

// Decides the deliveries for one posted message.  A direct message (one with
// a receiver) goes to that component unchanged; any other message triggers
// every matching trigger of other components once per trigger, and feeds
// the groups, which fire once each of their members holds a message.
inline std::vector<Delivery> Route(NodeSetup& setup, DataMessage* msg) {
    std::vector<Delivery> out;
    if (msg->getTo()) {
        out.push_back(Delivery{msg->getTo(), std::unique_ptr<DataMessage>(msg->copy())});
        return out;
    }
    for (auto& c : setup.components) {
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
            g->pending[t.name()] = std::shared_ptr<DataMessage>(msg->copy());
            if (g->pending.size() >= g->members.size())
                out.push_back(Delivery{c.id, MakeGroupTrigger(c, *g)});
        }
    }
    return out;
}

}  // namespace node
}  // namespace tevaku

#endif  // ZULTA_TOOLS_MYRNODECORE_H
