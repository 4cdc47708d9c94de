// Subscription records of a component: triggers with their filter, retrieve,
// query, post and signal records, trigger groups, the component setup and
// custom views.
//
// The records are plain fixed-layout structs without pointers, copied byte
// for byte into messages and shared memory and read in place. A packed
// trigger record is one block: the TriggerSpec head followed by its
// sub-records, kind after kind, back to back. Blocks arrive from other
// processes, so every record lookup stays inside the head's `size`, and
// TriggerSpec::Validate checks a received block against the bytes actually
// available before it is used.
#ifndef ZULTA_SUBSCRIPTIONS_H
#define ZULTA_SUBSCRIPTIONS_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "ObjectIDs.h"
#include "Types.h"
#include "xml_parser.h"

namespace tevaku {

class DataMessage;

// Filter kinds
constexpr uint8_t TRIGGERFILTER_HASKEY = 1;
constexpr uint8_t TRIGGERFILTER_EQUALS = 2;
constexpr uint8_t TRIGGERFILTER_NOTEQUALS = 3;
constexpr uint8_t TRIGGERFILTER_EQUALSNUMERIC = 4;
constexpr uint8_t TRIGGERFILTER_NOTEQUALSNUMERIC = 5;
constexpr uint8_t TRIGGERFILTER_GREATERTHAN = 6;
constexpr uint8_t TRIGGERFILTER_LESSTHAN = 7;
constexpr uint8_t TRIGGERFILTER_MAXAGE = 8;

// Index key kinds of a retrieve record
constexpr uint8_t INDEX_TIME = 1;
constexpr uint8_t INDEX_STRING = 2;
constexpr uint8_t INDEX_INTEGER = 3;
constexpr uint8_t INDEX_FLOAT = 4;

// Trigger groups
constexpr uint32_t TRIGGERGROUP_COUNT_ALL = 0;
enum TriggerGroupMode : uint8_t { TRIGGERGROUP_MODE_NORMAL = 0, TRIGGERGROUP_MODE_SNAPSHOT = 1 };
enum TriggerGroupDup : uint8_t { TRIGGERGROUP_DUP_LATEST = 0, TRIGGERGROUP_DUP_KEEP = 1 };
enum TriggerGroupOrder : uint8_t { TRIGGERGROUP_ORDER_NONE = 0, TRIGGERGROUP_ORDER_STRICT = 1 };
enum TriggerGroupOnTimeout : uint8_t {
    TRIGGERGROUP_ONTIMEOUT_FIRE = 0,
    TRIGGERGROUP_ONTIMEOUT_DISCARD = 1
};

// Component kinds and migration policy: ObjectIDs.h.

// Field sizes: a text of at most N characters plus its terminator.
constexpr uint32_t SUBS_NAMESIZE = MAXKEYNAMELEN + 1;    // 257
constexpr uint32_t SUBS_VALUESIZE = MAXVALUENAMELEN + 1; // 1025
constexpr uint32_t SUBS_CONTENTSIZE = MAXCONTENTLEN + 1; // 4197
constexpr uint32_t COMPONENTSETUP_SETUPSIZE = 1048576;

struct FilterSpec {
    uint8_t filter;
    uint8_t pad1[7];
    uint64_t time;
    char key[SUBS_NAMESIZE];
    char value[SUBS_VALUESIZE];
    uint8_t pad2[6];

    std::string toXML() const;
    bool fromXML(const char* xml);
    bool fromXML(XMLNode node);
};

struct RetrieveSpec {
    uint32_t source;
    uint32_t origin;
    uint64_t maxage;
    uint32_t maxcount;
    MyrType type;
    MyrContext context;
    uint32_t tag;
    char name[SUBS_NAMESIZE];
    char key[SUBS_NAMESIZE];
    uint8_t keytype;
    uint8_t pad1;
    uint32_t from;
    uint32_t to;
    uint8_t pad2[4];
    uint64_t startTime;
    uint64_t endTime;
    int64_t startInt;
    int64_t endInt;
    double startFloat;
    double endFloat;
    char startString[SUBS_VALUESIZE];
    char endString[SUBS_VALUESIZE];
    uint8_t pad3[6];

    std::string toXML() const;
    bool fromXML(const char* xml);
    bool fromXML(XMLNode node);
};

struct QuerySpec {
    uint32_t source;
    uint32_t origin;
    uint64_t maxage;
    uint32_t maxcount;
    MyrContext context;
    bool binary;
    uint8_t pad1[3];
    uint32_t ipHost;
    uint16_t ipPort;
    char sourceName[SUBS_NAMESIZE];
    char hostName[SUBS_NAMESIZE];
    char name[SUBS_NAMESIZE];
    char key[SUBS_NAMESIZE];
    char value[SUBS_VALUESIZE];
    char type[SUBS_NAMESIZE];
    char subdir[SUBS_NAMESIZE];
    char ext[SUBS_NAMESIZE];
    char operation[SUBS_NAMESIZE];
    uint8_t pad2;

    std::string toXML() const;
    bool fromXML(const char* xml);
    bool fromXML(XMLNode node);
};

struct PostSpec {
    uint32_t to;
    MyrType type;
    MyrContext context;
    MyrContext contextchange;
    uint32_t tag;
    uint64_t ttl;
    uint8_t policy;
    uint8_t pad1[3];
    uint32_t contentCount;
    char name[SUBS_NAMESIZE];
    char content[SUBS_CONTENTSIZE];
    uint8_t pad2[2];

    // Sets the content entries on msg; the number of triples processed, or 0
    // when the content text does not hold exactly contentCount triples. A
    // key that the message refuses (one holding an array or map marker that
    // is no element's key) leaves its entry out, still counted; the first
    // such refusal of each post name and key is logged (level 0).
    uint32_t addContentToMsg(DataMessage* msg) const;
    // The content keys that a message refuses, each once, in content order;
    // none when the content text does not hold exactly contentCount triples.
    std::vector<std::string> refusedContentKeys() const;

    std::string toXML() const;
    bool fromXML(const char* xml);
    bool fromXML(XMLNode node);
    // Appends the content given in a post element; always true.
    bool contentFromXML(XMLNode node);
};

struct SignalSpec {
    MyrType type;
    char name[SUBS_NAMESIZE];
    uint8_t pad1;

    std::string toXML() const;
    bool fromXML(const char* xml);
    bool fromXML(XMLNode node);
};

// Head of a packed trigger record. The sub-records follow in the same block.
struct TriggerSpec {
    uint32_t size;
    uint32_t cid;
    uint32_t id;
    uint32_t componentID;
    uint32_t interval;
    uint32_t from;
    uint32_t to;
    uint32_t tag;
    uint32_t delay;
    uint8_t grouppolicy;
    uint8_t pad1[3];
    uint32_t groupparam;
    uint16_t crankID;
    uint8_t pad2[2];
    uint32_t group;
    MyrType type;
    MyrContext context;
    MyrContext triggerContext;
    char name[SUBS_NAMESIZE];
    uint8_t pad3;
    uint16_t filterCount;
    uint16_t retrieveCount;
    uint16_t queryCount;
    uint16_t postCount;
    uint16_t signalCount;

    // Byte size of a block with these counts.
    static uint64_t CalcSize(uint32_t filters, uint32_t retrieves, uint32_t queries,
                             uint32_t posts, uint32_t signals);
    // True when data holds a whole packed trigger record within `available`
    // bytes: the cid, a size of at least the head and at most `available`,
    // and counts whose records exactly fill that size.
    static bool Validate(const char* data, uint64_t available);

    // Zeroes the head and sets size (416 for 0) and cid; sub-records untouched.
    bool reset(uint32_t size);

    // Record n of a kind; null when n is not below the count or the record
    // would reach past `size`.
    FilterSpec* getFilterSpec(uint32_t n);
    RetrieveSpec* getRetrieveSpec(uint32_t n);
    QuerySpec* getQuerySpec(uint32_t n);
    PostSpec* getPostSpec(uint32_t n);
    SignalSpec* getSignalSpec(uint32_t n);
    const FilterSpec* getFilterSpec(uint32_t n) const;
    const RetrieveSpec* getRetrieveSpec(uint32_t n) const;
    const QuerySpec* getQuerySpec(uint32_t n) const;
    const PostSpec* getPostSpec(uint32_t n) const;
    const SignalSpec* getSignalSpec(uint32_t n) const;

    // First record whose name equals `name` ignoring case.
    RetrieveSpec* getRetrieveSpec(const char* name);
    QuerySpec* getQuerySpec(const char* name);
    PostSpec* getPostSpec(const char* name);
    SignalSpec* getSignalSpec(const char* name);

    // First record whose type matches (null for a type that is not valid).
    PostSpec* getPostSpec(MyrType type);
    SignalSpec* getSignalSpec(MyrType type);

    // New lists owned by the caller (never null); the records stay in the block.
    std::list<PostSpec*>* getPostSpecs(const char* name);
    std::list<PostSpec*>* getPostSpecs(MyrType type);

    std::string toXML() const;

    static bool UnitTest();
};

struct GroupMemberSpec {
    char name[SUBS_NAMESIZE];
    uint8_t pad1[3];
    uint32_t maxage;
    uint8_t optional;
    uint8_t primary;
    uint8_t pad[2];
};

// Head of a packed trigger-group record; the members follow in the block.
struct TriggerGroupSpec {
    uint32_t size;
    uint32_t cid;
    uint32_t id;
    uint32_t componentID;
    uint16_t crankID;
    char name[SUBS_NAMESIZE];
    uint8_t pad1;
    uint32_t maxage;
    uint32_t count;
    uint32_t minCount;
    uint32_t within;
    uint32_t timeWindow;
    uint32_t debounce;
    uint32_t timeout;
    uint8_t hasTimeWindow;
    uint8_t mode;
    uint8_t slide;
    uint8_t dup;
    uint8_t order;
    uint8_t ontimeout;
    uint16_t memberCount;

    static uint64_t CalcSize(uint32_t members);
    // True when data holds a whole trigger-group record within `available`.
    static bool Validate(const char* data, uint64_t available);

    bool reset(uint32_t size);
    // Member n; null when n is not below memberCount or reaches past `size`.
    GroupMemberSpec* getMemberSpec(uint32_t n);
    GroupMemberSpec* getMemberSpec(const char* name);
};

struct ComponentSetup {
    uint32_t size;
    uint32_t cid;
    uint32_t componentID;
    uint16_t spaceID;
    uint8_t pad1[2];
    uint32_t tag;
    uint8_t type;
    char name[SUBS_NAMESIZE];
    char logfile[SUBS_NAMESIZE];
    uint8_t verbose;
    uint8_t debug;
    uint8_t migration;
    uint8_t priority;
    char function[SUBS_NAMESIZE];
    char root[SUBS_NAMESIZE];
    bool rotate;
    uint8_t consoleOutput;
    uint8_t autoRestart;
    char subdir[SUBS_NAMESIZE];
    char extension[SUBS_NAMESIZE];
    char base[SUBS_NAMESIZE];
    char keys[SUBS_VALUESIZE];
    char value[SUBS_VALUESIZE];
    char operation[SUBS_NAMESIZE];
    uint8_t pad2[2];
    uint32_t timeout;
    uint32_t maxcount;
    uint64_t maxsize;
    uint32_t interval;
    char cmdline[SUBS_NAMESIZE];
    char setup[COMPONENTSETUP_SETUPSIZE];
    uint8_t pad3[3];

    bool reset();
};

struct CustomView {
    uint32_t compID;
    char name[SUBS_NAMESIZE];
    char templateURL[SUBS_NAMESIZE];
    uint8_t pad1[2];
};

// One component's setup, triggers, trigger groups and custom views; owns
// every record it points to (blocks released with free, the setup with delete).
class ComponentSpec {
public:
    ComponentSetup* setup;
    std::list<TriggerSpec*> triggers;
    std::list<TriggerGroupSpec*> triggerGroups;
    std::list<CustomView> customViews;

    ComponentSpec();
    ~ComponentSpec();
    ComponentSpec(const ComponentSpec&) = delete;
    ComponentSpec& operator=(const ComponentSpec&) = delete;
};

void Register_Subscriptions_Tests();

// ---- layout checks ----
static_assert(sizeof(MyrType) == 32 && sizeof(MyrContext) == 32, "16-level ids");
static_assert(sizeof(FilterSpec) == 1304, "FilterSpec size");
static_assert(offsetof(FilterSpec, time) == 8 && offsetof(FilterSpec, key) == 16 &&
                  offsetof(FilterSpec, value) == 273,
              "FilterSpec layout");
static_assert(sizeof(RetrieveSpec) == 2720, "RetrieveSpec size");
static_assert(offsetof(RetrieveSpec, maxage) == 8 && offsetof(RetrieveSpec, maxcount) == 16 &&
                  offsetof(RetrieveSpec, type) == 20 && offsetof(RetrieveSpec, context) == 52 &&
                  offsetof(RetrieveSpec, tag) == 84 && offsetof(RetrieveSpec, name) == 88 &&
                  offsetof(RetrieveSpec, key) == 345 && offsetof(RetrieveSpec, keytype) == 602 &&
                  offsetof(RetrieveSpec, from) == 604 && offsetof(RetrieveSpec, to) == 608 &&
                  offsetof(RetrieveSpec, startTime) == 616 &&
                  offsetof(RetrieveSpec, endTime) == 624 &&
                  offsetof(RetrieveSpec, startInt) == 632 &&
                  offsetof(RetrieveSpec, endInt) == 640 &&
                  offsetof(RetrieveSpec, startFloat) == 648 &&
                  offsetof(RetrieveSpec, endFloat) == 656 &&
                  offsetof(RetrieveSpec, startString) == 664 &&
                  offsetof(RetrieveSpec, endString) == 1689,
              "RetrieveSpec layout");
static_assert(sizeof(QuerySpec) == 3144, "QuerySpec size");
static_assert(offsetof(QuerySpec, context) == 20 && offsetof(QuerySpec, binary) == 52 &&
                  offsetof(QuerySpec, ipHost) == 56 && offsetof(QuerySpec, ipPort) == 60 &&
                  offsetof(QuerySpec, sourceName) == 62 && offsetof(QuerySpec, hostName) == 319 &&
                  offsetof(QuerySpec, name) == 576 && offsetof(QuerySpec, key) == 833 &&
                  offsetof(QuerySpec, value) == 1090 && offsetof(QuerySpec, type) == 2115 &&
                  offsetof(QuerySpec, subdir) == 2372 && offsetof(QuerySpec, ext) == 2629 &&
                  offsetof(QuerySpec, operation) == 2886,
              "QuerySpec layout");
static_assert(sizeof(PostSpec) == 4576, "PostSpec size");
static_assert(offsetof(PostSpec, type) == 4 && offsetof(PostSpec, context) == 36 &&
                  offsetof(PostSpec, contextchange) == 68 && offsetof(PostSpec, tag) == 100 &&
                  offsetof(PostSpec, ttl) == 104 && offsetof(PostSpec, policy) == 112 &&
                  offsetof(PostSpec, contentCount) == 116 && offsetof(PostSpec, name) == 120 &&
                  offsetof(PostSpec, content) == 377,
              "PostSpec layout");
static_assert(sizeof(SignalSpec) == 290 && offsetof(SignalSpec, name) == 32, "SignalSpec layout");
static_assert(sizeof(TriggerSpec) == 416, "TriggerSpec head size");
static_assert(offsetof(TriggerSpec, grouppolicy) == 36 && offsetof(TriggerSpec, groupparam) == 40 &&
                  offsetof(TriggerSpec, crankID) == 44 && offsetof(TriggerSpec, group) == 48 &&
                  offsetof(TriggerSpec, type) == 52 && offsetof(TriggerSpec, context) == 84 &&
                  offsetof(TriggerSpec, triggerContext) == 116 &&
                  offsetof(TriggerSpec, name) == 148 &&
                  offsetof(TriggerSpec, filterCount) == 406 &&
                  offsetof(TriggerSpec, retrieveCount) == 408 &&
                  offsetof(TriggerSpec, queryCount) == 410 &&
                  offsetof(TriggerSpec, postCount) == 412 &&
                  offsetof(TriggerSpec, signalCount) == 414,
              "TriggerSpec layout");
static_assert(sizeof(GroupMemberSpec) == 268 && offsetof(GroupMemberSpec, maxage) == 260 &&
                  offsetof(GroupMemberSpec, optional) == 264 &&
                  offsetof(GroupMemberSpec, primary) == 265,
              "GroupMemberSpec layout");
static_assert(sizeof(TriggerGroupSpec) == 312, "TriggerGroupSpec head size");
static_assert(offsetof(TriggerGroupSpec, crankID) == 16 && offsetof(TriggerGroupSpec, name) == 18 &&
                  offsetof(TriggerGroupSpec, maxage) == 276 &&
                  offsetof(TriggerGroupSpec, timeout) == 300 &&
                  offsetof(TriggerGroupSpec, hasTimeWindow) == 304 &&
                  offsetof(TriggerGroupSpec, ontimeout) == 309 &&
                  offsetof(TriggerGroupSpec, memberCount) == 310,
              "TriggerGroupSpec layout");
static_assert(sizeof(ComponentSetup) == 1052992, "ComponentSetup size");
static_assert(offsetof(ComponentSetup, spaceID) == 12 && offsetof(ComponentSetup, tag) == 16 &&
                  offsetof(ComponentSetup, type) == 20 && offsetof(ComponentSetup, name) == 21 &&
                  offsetof(ComponentSetup, logfile) == 278 &&
                  offsetof(ComponentSetup, verbose) == 535 &&
                  offsetof(ComponentSetup, function) == 539 &&
                  offsetof(ComponentSetup, root) == 796 &&
                  offsetof(ComponentSetup, rotate) == 1053 &&
                  offsetof(ComponentSetup, subdir) == 1056 &&
                  offsetof(ComponentSetup, keys) == 1827 &&
                  offsetof(ComponentSetup, value) == 2852 &&
                  offsetof(ComponentSetup, operation) == 3877 &&
                  offsetof(ComponentSetup, timeout) == 4136 &&
                  offsetof(ComponentSetup, maxsize) == 4144 &&
                  offsetof(ComponentSetup, interval) == 4152 &&
                  offsetof(ComponentSetup, cmdline) == 4156 &&
                  offsetof(ComponentSetup, setup) == 4413,
              "ComponentSetup layout");
static_assert(sizeof(CustomView) == 520 && offsetof(CustomView, templateURL) == 261,
              "CustomView layout");

}  // namespace tevaku

#endif  // ZULTA_SUBSCRIPTIONS_H
