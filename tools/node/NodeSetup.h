// The node's setup: the records it reads from a setup file (components,
// their parameters, triggers and groups) and from the subscriptions spaces
// ask for, and the readers that make them.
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
#ifndef ZULTA_TOOLS_NODE_NODESETUP_H
#define ZULTA_TOOLS_NODE_NODESETUP_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include <zulta/DataMessage.h>
#include <zulta/Subscriptions.h>
#include <zulta/xml_parser.h>

namespace tevaku {
namespace node {

inline bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// One packed trigger record, kept as the bytes that travel in "TriggerSpec".
struct NodeTrigger {
    std::vector<char> block;
    TriggerSpec* subRec() { return reinterpret_cast<TriggerSpec*>(block.data()); }
    const TriggerSpec* subRec() const { return reinterpret_cast<const TriggerSpec*>(block.data()); }
    std::string name() const { return subRec()->name; }

    // Whether a posted message fires the trigger (NodeRouting.cpp).
    bool matches(DataMessage* msg) const;
};

// A trigger's record counts its filters, posts and signals in 16 bits.
constexpr uint32_t kMaxTriggerRecords = 0xFFFF;
static_assert(sizeof(TriggerSpec::filterCount) == 2 && sizeof(TriggerSpec::postCount) == 2 &&
                  sizeof(TriggerSpec::signalCount) == 2,
              "the record's counts are 16 bits wide");
// A component record counts its parameters in 16 bits.
constexpr size_t kMaxComponentParameters = 0xFFFF;

// The bytes of trigger records the node holds in all, those of its setup
// and of the subscriptions spaces ask for.  A packed record gives every post
// its full 4576 bytes whatever its text took (a post of 16 characters), so
// without a bound a request of a megabyte held about 300 MB, and a few such
// requests took all the machine's memory.
constexpr uint64_t kMaxHeldTriggerBytes = 64ull << 20;

// The longest texts the records keep: names of trigger, post, signal, group
// and member records and a filter's key (their arrays hold a terminator
// besides), a filter's value; a component record keeps a name of at most
// 254 characters, the crank map and the process table (space) 255.
constexpr size_t kMaxRecordName = MAXKEYNAMELEN - 1;
constexpr size_t kMaxRecordValue = MAXVALUENAMELEN - 1;
constexpr size_t kMaxComponentName = 254;
constexpr size_t kMaxCrankName = 255;
constexpr size_t kMaxSpaceName = 255;
// Packs the records into one trigger block; the head fields besides the
// counts are left to the caller.  False, with nothing packed, when a count
// does not fit the record.
bool PackTrigger(const std::vector<FilterSpec>& filters, const std::vector<PostSpec>& posts,
                 const std::vector<SignalSpec>& signals, NodeTrigger& t);

// ---------------------------------------------------------------------------
// Reading setup and subscription texts.  The readers are lenient where the
// format is (optional attributes, posts without types), but every element,
// attribute or value they leave out or cannot read is named, with its line,
// in a note; what they cannot do without (a component's name, a trigger's
// type, a well-formed document) refuses the text with an error that names
// its line too.

// Where an element stands in its text: "line N: <name>".
std::string Where(const XMLNode& n);

struct SetupNotes {
    std::vector<std::string>* out = nullptr;
    void add(const XMLNode& n, const std::string& what) {
        if (out)
            out->push_back(Where(n) + " " + what);
    }
};

struct NodeParameter {
    std::string name, value, type;
    int32_t line = 0;  // where the setup text gives it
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
    int32_t line = 0;  // where the setup text gives it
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
    // Bytes of the packed trigger records held, at most kMaxHeldTriggerBytes.
    uint64_t triggerBytes = 0;
};

// Trigger element with filter, post and signal children, packed in place:
// the record is refused before anything is allocated for it when its counts
// do not fit its head or its packed size passes `budget` (the bytes of
// trigger records the node may still take).
bool ReadTrigger(XMLNode n, NodeTrigger& out, std::string& err, SetupNotes& notes,
                 uint64_t budget = kMaxHeldTriggerBytes);
bool ReadTrigger(XMLNode n, NodeTrigger& out, std::string& err);

// A subscription a component asks for: one trigger element.
bool ReadSubscription(const char* xml, NodeTrigger& out, std::string& err,
                      std::vector<std::string>* notes = nullptr,
                      uint64_t budget = kMaxHeldTriggerBytes);

// Adds the trigger of a subscription text to component `c` of the setup.
// Refused, with the reason in `err`, when the text is not one sound trigger,
// when the node's trigger records would pass their bound, or when the
// component has a trigger of that name already (each message would reach
// it twice).
bool AddSubscription(NodeSetup& setup, NodeComponent& c, const char* xml, std::string& err,
                     std::vector<std::string>* notes = nullptr);

// Reads the setup text; component ids are given from 1 in document order.
// Each note names something of the text that was left out or not understood.
bool ParseSetup(const char* xml, NodeSetup& setup, std::string& err,
                std::vector<std::string>* noteLines = nullptr);

// A setup as read from its file: a NUL character would end the text there
// and hide whatever follows it, so a text with one before its end is refused.
bool ParseSetup(const std::string& text, NodeSetup& setup, std::string& err,
                std::vector<std::string>* noteLines = nullptr);

// Reads a setup file whole. False with the reason in `err` when it cannot:
// the system's reason for a file that does not open or read, or that it is
// a directory, not a regular file, or empty.
bool ReadSetupFile(const std::string& path, std::string& text, std::string& err);

}  // namespace node
}  // namespace tevaku

#endif  // ZULTA_TOOLS_NODE_NODESETUP_H
