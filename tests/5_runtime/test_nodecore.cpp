// The node stand-in's setup reader and routing, without shared memory, and
// its sweep of process slots over a process table of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include <zulta/MyrTime.h>

#include "MyrNodeCore.h"
#include "node/NodeDrops.h"
#include "proc_stats.h"
#include "shm_port_guard.h"
#include "wait_helpers.h"

using namespace tevaku;
using namespace tevaku::node;

namespace {

MyrType T(const char* text) {
    MyrType t;
    t.fromString(text);
    return t;
}

TEST(NodeCore, TypeMatching) {
    struct Case {
        const char* sub;
        const char* msg;
        bool match;
    } cases[] = {
        {"5", "5.1.2", true},        // prefix
        {"5.1", "5.1", true},
        {"5.1", "5.2", false},
        {"5.65535.3", "5.9.3", true},  // wildcard level
        {"5.65535.3", "5.9.4", false},
        {"6", "5", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TypeMatches(T(c.sub), T(c.msg)), c.match) << c.sub << " vs " << c.msg;
    EXPECT_FALSE(TypeMatches(NOTYPE, T("5")));  // an unset subscription matches nothing
}

TEST(NodeCore, Filters) {
    DataMessage msg(T("1.2"), 0);
    msg.setString("k", "x");
    msg.setInt("n", 7);
    struct Case {
        uint8_t kind;
        const char* key;
        const char* value;
        bool pass;
    } cases[] = {
        {TRIGGERFILTER_HASKEY, "k", "", true},
        {TRIGGERFILTER_HASKEY, "missing", "", false},
        {TRIGGERFILTER_EQUALS, "k", "x", true},
        {TRIGGERFILTER_EQUALS, "k", "y", false},
        {TRIGGERFILTER_NOTEQUALS, "k", "y", true},
        {TRIGGERFILTER_EQUALSNUMERIC, "n", "7.0", true},
        {TRIGGERFILTER_GREATERTHAN, "n", "6", true},
        {TRIGGERFILTER_LESSTHAN, "n", "6", false},
        {TRIGGERFILTER_LESSTHAN, "missing", "6", false},  // no value never compares
        {99, "k", "x", false},                             // unknown kind
    };
    for (const Case& c : cases) {
        FilterSpec f;
        std::memset(&f, 0, sizeof(f));
        f.filter = c.kind;
        std::strcpy(f.key, c.key);
        std::strcpy(f.value, c.value);
        EXPECT_EQ(FilterPasses(f, &msg), c.pass) << int(c.kind) << " " << c.key;
    }
}

const char* kSetup =
    "<node id=\"3\">"
    "<component name=\"Drv\" crank=\"TGDriver\">"
    "<parameter name=\"Steps\" value=\"A\" />"
    "<trigger name=\"go\" type=\"100.1\">"
    "<filter filter=\"1\" time=\"0\" key=\"k\" value=\"\" />"
    "<post name=\"A\" type=\"100.2\"><content type=\"string\" key=\"c\" value=\"v\" /></post>"
    "<signal type=\"7.1\" name=\"sig\" />"
    "</trigger></component>"
    "<component name=\"Sink\" crank=\"TGSink\">"
    "<trigger name=\"A\" type=\"100.2\" /><trigger name=\"B\" type=\"100.3\" />"
    "<trigger name=\"Solo\" type=\"100.2\" />"
    "<group name=\"G\"><member name=\"a\" /><member name=\"B\" /></group>"
    "</component></node>";

TEST(NodeCore, SetupPacksValidTriggerRecords) {
    NodeSetup setup;
    std::string err;
    ASSERT_TRUE(ParseSetup(kSetup, setup, err)) << err;
    EXPECT_EQ(setup.nodeID, 3);
    ASSERT_EQ(setup.components.size(), 2u);
    NodeComponent& drv = setup.components[0];
    EXPECT_EQ(drv.id, 1u);
    ASSERT_EQ(drv.triggers.size(), 1u);
    NodeTrigger& go = drv.triggers[0];
    ASSERT_TRUE(TriggerSpec::Validate(go.block.data(), go.block.size()));
    EXPECT_EQ(go.subRec()->componentID, 1u);
    EXPECT_EQ(go.subRec()->filterCount, 1);
    EXPECT_EQ(go.subRec()->postCount, 1);
    EXPECT_EQ(go.subRec()->signalCount, 1);
    PostSpec* post = go.subRec()->getPostSpec("a");
    ASSERT_NE(post, nullptr);
    EXPECT_TRUE(post->type == T("100.2"));
    EXPECT_EQ(post->contentCount, 1u);
    ASSERT_NE(go.subRec()->getSignalSpec("sig"), nullptr);
}

// A setup's post content keeps its keys and values whole, UTF-8 and all:
// in the packed record, in the messages the post makes, and in the record's
// XML form and back.
TEST(NodeCore, SetupPostContentKeepsEveryByte) {
    const std::string text =
        "<node id=\"1\">\n"
        "<component name=\"Caf\xc3\xa9 feeder\" crank=\"X\" space=\"Caf\xc3\xa9\">\n"
        "<trigger name=\"t\" type=\"1\">\n"
        "<post name=\"p\" type=\"1.2\">\n"
        "<content type=\"string\" key=\"city\" value=\"caf\xc3\xa9\"/>\n"
        "<content type=\"string\" key=\"\xc3\xa9t\xc3\xa9\" value=\"\xe6\x97\xa5\xe6\x9c\xac\"/>\n"
        "<content type=\"string\" key=\"tab\" value=\"v&#x9;\"/>\n"
        "</post></trigger></component></node>\n";
    NodeSetup setup;
    std::string err;
    std::vector<std::string> notes;
    ASSERT_TRUE(ParseSetup(text, setup, err, &notes)) << err;
    EXPECT_TRUE(notes.empty()) << notes.front();
    ASSERT_EQ(setup.components.size(), 1u);
    EXPECT_EQ(setup.components[0].space, "Caf\xc3\xa9");
    PostSpec* post = setup.components[0].triggers.at(0).subRec()->getPostSpec("p");
    ASSERT_NE(post, nullptr);
    EXPECT_EQ(post->contentCount, 3u);
    EXPECT_STREQ(post->content, "||S||city||caf\xc3\xa9||S||\xc3\xa9t\xc3\xa9||\xe6\x97\xa5\xe6\x9c\xac"
                                "||S||tab||v\t");
    DataMessage msg(T("1.2"), 0);
    EXPECT_EQ(post->addContentToMsg(&msg), 3u);
    EXPECT_STREQ(msg.getString("city"), "caf\xc3\xa9");
    EXPECT_STREQ(msg.getString("\xc3\xa9t\xc3\xa9"), "\xe6\x97\xa5\xe6\x9c\xac");
    EXPECT_STREQ(msg.getString("tab"), "v\t");
    EXPECT_FALSE(msg.hasKey("t"));
    std::string xml = post->toXML();
    EXPECT_NE(xml.find("key=\"city\" value=\"caf\xc3\xa9\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("key=\"\xc3\xa9t\xc3\xa9\" value=\"\xe6\x97\xa5\xe6\x9c\xac\""),
              std::string::npos)
        << xml;
    PostSpec back;
    std::memset(&back, 0, sizeof(back));
    ASSERT_TRUE(back.fromXML(xml.c_str())) << xml;
    EXPECT_STREQ(back.content, post->content);
    EXPECT_EQ(back.contentCount, 3u);
}

TEST(NodeCore, SetupErrors) {
    const char* bad[] = {
        "<nothing />",
        "<node><component crank=\"X\" /></node>",
        "<node><component name=\"A\" crank=\"X\"><trigger name=\"t\" /></component></node>",
        "<node><component name=\"A\" crank=\"X\"><trigger name=\"t\" type=\"1\">"
        "<filter filter=\"1\" /></trigger></component></node>",
        "<node><component name=\"A\" crank=\"X\"><group name=\"g\" /></component></node>",
    };
    for (const char* text : bad) {
        NodeSetup setup;
        std::string err;
        EXPECT_FALSE(ParseSetup(text, setup, err)) << text;
        EXPECT_FALSE(err.empty());
    }
}

TEST(NodeCore, RoutingTriggersGroupsAndDirectMessages) {
    NodeSetup setup;
    std::string err;
    ASSERT_TRUE(ParseSetup(kSetup, setup, err)) << err;
    setup.components[0].crankID = 4;
    setup.components[1].crankID = 5;

    // A filter that fails delivers nothing; the message is not the sender's own.
    DataMessage go(T("100.1"), 99);
    EXPECT_TRUE(Route(setup, &go).empty());
    go.setString("k", "x");
    auto d = Route(setup, &go);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].compID, 1u);
    EXPECT_TRUE(d[0].msg->getType() == CTRL_TRIGGER);
    EXPECT_EQ(d[0].msg->getTo(), 1u);
    uint32_t size = 0;
    const char* rec = d[0].msg->getData(CTRLKEY_TRIGGERSPEC, size);
    ASSERT_TRUE(TriggerSpec::Validate(rec, size));
    EXPECT_EQ(reinterpret_cast<const TriggerSpec*>(rec)->crankID, 4);
    std::unique_ptr<DataMessage> attached(d[0].msg->getAttachedMessageCopy(CTRLKEY_MESSAGE));
    ASSERT_TRUE(attached);
    EXPECT_EQ(attached->getAsString("k"), "x");

    // Posts of the driver itself do not trigger it; group members wait for
    // each other, the latest message of a member wins, and a trigger
    // outside the group still fires alone.
    DataMessage a1(T("100.2"), 1), a2(T("100.2"), 1), b(T("100.3"), 1);
    a2.setString("n", "second");
    auto r1 = Route(setup, &a1);
    ASSERT_EQ(r1.size(), 1u);  // Solo only
    EXPECT_TRUE(r1[0].msg->getType() == CTRL_TRIGGER);
    EXPECT_EQ(Route(setup, &a2).size(), 1u);
    auto r3 = Route(setup, &b);
    ASSERT_EQ(r3.size(), 1u);
    DataMessage* group = nullptr;
    for (auto& x : r3)
        if (x.msg->getType() == CTRL_TRIGGER_GROUP)
            group = x.msg.get();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->getTo(), 2u);
    const char* grec = group->getData(CTRLKEY_TRIGGERSPEC, size);
    ASSERT_TRUE(TriggerSpec::Validate(grec, size));
    EXPECT_STREQ(reinterpret_cast<const TriggerSpec*>(grec)->name, "G");
    auto members = group->getAttachedMessageMap(CTRLKEY_MEMBERS);
    ASSERT_EQ(members.size(), 2u);
    ASSERT_TRUE(members.count("A"));
    EXPECT_EQ(members["A"]->getAsString("n"), "second");
    for (auto& m : members)
        delete m.second;
    // The group starts over after firing.
    EXPECT_TRUE(Route(setup, &b).empty());

    // A direct message goes unchanged to its receiver only.
    DataMessage direct(T("100.2"), 1);
    direct.setTo(2);
    auto dd = Route(setup, &direct);
    ASSERT_EQ(dd.size(), 1u);
    EXPECT_EQ(dd[0].compID, 2u);
    EXPECT_TRUE(dd[0].msg->getType() == T("100.2"));
}

// What a stop with no time left to route counts as not routed is what
// routing would have delivered: a message that feeds a group counts once,
// when it completes the group (10 a, 1 b, 5 a: one delivery, not 16), a
// trigger outside a group once per message, a direct message once, and a
// component's own message nothing.
TEST(NodeCore, UnroutedMessagesCountAsRoutingWouldDeliverThem) {
    const char* xml =
        "<node><component name=\"Drv\" crank=\"D\" />"
        "<component name=\"Sink\" crank=\"S\">"
        "<trigger name=\"a\" type=\"100.2\" /><trigger name=\"b\" type=\"100.3\" />"
        "<trigger name=\"solo\" type=\"100.4\" />"
        "<group name=\"G\"><member name=\"a\" /><member name=\"b\" /></group>"
        "</component></node>";
    NodeSetup setup;
    std::string err;
    ASSERT_TRUE(ParseSetup(xml, setup, err)) << err;
    struct Step {
        const char* type;
        uint32_t from, to;
        int times;
        size_t countedEach;  // deliveries counted per message
        size_t countedLast;  // for the last of them
    };
    const Step steps[] = {
        {"100.2", 1, 0, 10, 0, 0},  // a: held by the group, the latest replacing the one before
        {"100.3", 1, 0, 1, 1, 1},   // b completes it: one delivery, the group's
        {"100.2", 1, 0, 5, 0, 0},   // a again: the group waits for b
        {"100.4", 1, 0, 3, 1, 1},   // outside the group: once per message
        {"100.4", 2, 0, 2, 0, 0},   // the component's own post reaches not itself
        {"100.9", 1, 2, 1, 1, 1},   // a direct message: its receiver
    };
    size_t total = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.type);
        for (int i = 0; i < st.times; i++) {
            DataMessage m(T(st.type), st.from);
            if (st.to)
                m.setTo(st.to);
            std::vector<uint32_t> targets = RouteAndDropDeliveries(setup, &m);
            EXPECT_EQ(targets.size(), i + 1 == st.times ? st.countedLast : st.countedEach) << i;
            for (uint32_t c : targets)
                EXPECT_EQ(c, 2u);
            total += targets.size();
        }
    }
    EXPECT_EQ(total, 1u + 3u + 1u);
}

// ---------------------------------------------------------------------------
// Trigger counts, reading time and notes

std::string Repeat(const std::string& piece, size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (size_t i = 0; i < n; i++)
        out += piece;
    return out;
}

// n pieces, each `before`, its number from 0 and `after`.
std::string Numbered(const std::string& before, const std::string& after, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += before + std::to_string(i) + after;
    return out;
}

// A trigger with `n` records of one kind; the record's head counts each kind
// in 16 bits.  Read as a setup file and as a space's subscription request
// (which any space can send), each in a child bounded in CPU time: a count
// that does not fit is refused with a message naming the trigger's line,
// never packed short (the head's count wrapped and the write through the
// record accessor crashed the node).
TEST(NodeCore, TriggerCountsBeyondTheRecordAreRefused) {
    struct Case {
        const char* kind;
        const char* element;
        size_t count;
        bool fits;
    } cases[] = {
        {"filters", "<filter filter=\"1\" time=\"0\" key=\"k\" value=\"\"/>", 65536, false},
        {"posts", "<post name=\"p\"/>", 65536, false},
        {"signals", "<signal type=\"7.1\" name=\"s\"/>", 65536, false},
        {"signals", "<signal type=\"7.1\" name=\"s\"/>", 65537, false},
        {"posts", "<post name=\"p\"/>", 131072, false},  // a multiple of 65536
        {"signals", "<signal type=\"7.1\" name=\"s\"/>", 65535, true},
        {"filters", "<filter filter=\"1\" time=\"0\" key=\"k\" value=\"\"/>", 1000, true},
    };
    for (const Case& c : cases) {
        std::string trigger =
            "<trigger name=\"big\" type=\"102.1\">\n" + Repeat(c.element, c.count) + "</trigger>";
        std::string setupText = "<node>\n<component name=\"A\" crank=\"X\">\n" + trigger +
                                "\n</component></node>";
        std::string what = std::to_string(c.count) + " " + c.kind;
        for (bool asSetup : {true, false}) {
            BoundedRun run = RunCpuBounded(
                [&] {
                    std::string err;
                    NodeTrigger t;
                    bool ok;
                    if (asSetup) {
                        NodeSetup setup;
                        ok = ParseSetup(setupText.c_str(), setup, err);
                        if (ok)
                            t = setup.components.at(0).triggers.at(0);
                    } else {
                        ok = ReadSubscription(trigger.c_str(), t, err);
                    }
                    if (!c.fits) {
                        std::string want = asSetup ? "line 3: <trigger>" : "line 1: <trigger>";
                        return !ok && err.find(want) == 0 &&
                                       err.find("holds at most 65535") != std::string::npos
                                   ? 0
                                   : 1;
                    }
                    if (!ok || !TriggerSpec::Validate(t.block.data(), t.block.size()))
                        return 2;
                    const TriggerSpec* s = t.subRec();
                    size_t got = s->filterCount + s->postCount + s->signalCount;
                    return got == c.count ? 0 : 3;
                },
                5);
            EXPECT_TRUE(run.finished && run.code == 0)
                << what << (asSetup ? " in a setup file: " : " in a subscription: ")
                << run.describe();
        }
    }
}

// Reading a setup takes time in proportion to its entries: 100,000
// parameters, triggers and group members take about ten times what 10,000
// take (a reader that scans from the first child for every entry takes a
// hundred times as long, over a minute for 100,000 parameters).  Both reads
// run in one child process, the large one bounded by 20 times the small
// one's CPU time (at least 2 s).
TEST(NodeCore, SetupReadsInLinearTime) {
    // The parameters go to components of their own, 50,000 each (a
    // component holds at most 65,535).
    const size_t perComponent = 50000;
    auto text = [&](size_t n) {
        std::string t = "<node>\n";
        for (size_t i = 0; i < n; i++) {
            if (i % perComponent == 0)
                t += std::string(i ? "</component>\n" : "") + "<component name=\"P" + std::to_string(i) +
                     "\" crank=\"X\">\n";
            t += "<parameter name=\"p" + std::to_string(i) + "\" value=\"" + std::to_string(i) +
                 "\" type=\"integer\"/>\n";
        }
        t += std::string(n ? "</component>\n" : "") + "<component name=\"A\" crank=\"X\">\n";
        for (size_t i = 0; i < n; i++)
            t += "<trigger name=\"t" + std::to_string(i) + "\" type=\"100." +
                 std::to_string(i % 60000 + 1) + "\"/>\n";
        t += "<group name=\"G\">";
        for (size_t i = 0; i < n; i++)
            t += "<member name=\"t" + std::to_string(i) + "\"/>";
        return t + "</group>\n</component></node>";
    };
    auto read = [](const std::string& t, size_t n) {
        NodeSetup setup;
        std::string err;
        std::vector<std::string> notes;
        if (!ParseSetup(t.c_str(), setup, err, &notes) || !notes.empty() || setup.components.empty())
            return false;
        size_t params = 0;
        for (const NodeComponent& c : setup.components)
            params += c.params.size();
        const NodeComponent& a = setup.components.back();
        return params == n && a.triggers.size() == n && a.groups.at(0).members.size() == n;
    };
    std::string small = text(10000), large = text(100000);
    TenfoldRun run = RunTenfold([&] { return read(small, 10000); },
                                [&] { return read(large, 100000); });
    ASSERT_TRUE(run.smallOk);
    EXPECT_TRUE(run.largeOk()) << "100,000 entries: " << run.describe();
}

// A member named twice is read once, so its group fires (it waited for the
// name twice before and never fired); names as long as their records keep
// are kept whole.
TEST(NodeCore, SetupsThatCouldNeverWorkAreMendedOrKeptWhole) {
    const std::string longName(255, 'n');
    const std::string text = "<node>\n<component name=\"" + std::string(254, 'c') +
                             "\" crank=\"" + std::string(255, 'x') + "\">\n"
                             "<trigger name=\"A\" type=\"100.2\"/>\n"
                             "<trigger name=\"" + longName + "\" type=\"100.3\">"
                             "<post name=\"" + longName + "\"/><signal type=\"7\" name=\"" +
                             longName + "\"/></trigger>\n"
                             "<group name=\"" + longName + "\"><member name=\"A\"/>"
                             "<member name=\"a\"/></group>\n</component></node>";
    NodeSetup setup;
    std::string err;
    std::vector<std::string> notes;
    ASSERT_TRUE(ParseSetup(text.c_str(), setup, err, &notes)) << err;
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].find("line 5: <member> member 'a' given again"), 0u) << notes[0];
    NodeComponent& c = setup.components.at(0);
    ASSERT_EQ(c.groups.at(0).members.size(), 1u);
    const TriggerSpec* t = c.triggers.at(1).subRec();
    EXPECT_EQ(std::string(t->name), longName);
    ASSERT_NE(t->getPostSpec(0), nullptr);
    EXPECT_EQ(std::string(t->getPostSpec(0)->name), longName);
    EXPECT_EQ(std::string(t->getSignalSpec(0)->name), longName);
    DataMessage a(T("100.2"), 9);
    auto d = Route(setup, &a);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(d[0].msg->getType() == CTRL_TRIGGER_GROUP);
    uint32_t size = 0;
    const char* rec = d[0].msg->getData(CTRLKEY_TRIGGERSPEC, size);
    ASSERT_TRUE(TriggerSpec::Validate(rec, size));
    EXPECT_EQ(std::string(reinterpret_cast<const TriggerSpec*>(rec)->name), longName);
    for (auto& m : d[0].msg->getAttachedMessageMap(CTRLKEY_MEMBERS))
        delete m.second;
}

// A subscription counts against the node's bound on trigger records, with
// what the setup holds: one over what is left is refused and adds nothing,
// and so is one naming a trigger its component has (each message would
// reach it twice).
TEST(NodeCore, SubscriptionsCountAgainstTheBoundAndTheirComponentsNames) {
    NodeSetup setup;
    std::string err;
    ASSERT_TRUE(ParseSetup("<node><component name=\"A\" crank=\"X\">"
                           "<trigger name=\"t\" type=\"1\"/></component></node>",
                           setup, err))
        << err;
    NodeComponent& c = setup.components.at(0);
    EXPECT_EQ(setup.triggerBytes, 416u);
    auto posts = [](const char* name, size_t n) {
        return std::string("<trigger name=\"") + name + "\" type=\"2\">" +
               Numbered("<post name=\"p", "\"/>", n) + "</trigger>";
    };
    // 7000 posts: 32,032,416 bytes; two fit in 64 MB, a third does not.
    struct Step {
        std::string xml;
        bool ok;
        const char* err;  // the end of the refusal
    } steps[] = {
        {"<trigger name=\"T\" type=\"2\"/>", false,
         "trigger 'T' given again: component A has a trigger of that name"},
        {posts("s1", 7000), true, ""},
        {posts("s2", 7000), true, ""},
        {posts("s3", 7000), false,
         "takes 32032416 bytes as a packed record; the node holds at most 67108864 bytes of "
         "trigger records and has 3043616 left"},
        {posts("s4", 600), true, ""},
        {"<trigger name=\"s1\" type=\"3\"/>", false, "trigger 's1' given again"},
    };
    uint64_t held = setup.triggerBytes;
    for (const Step& st : steps) {
        std::string why;
        bool ok = AddSubscription(setup, c, st.xml.c_str(), why);
        EXPECT_EQ(ok, st.ok) << st.xml.substr(0, 40) << ": " << why;
        if (ok) {
            held += c.triggers.back().block.size();
            EXPECT_TRUE(TriggerSpec::Validate(c.triggers.back().block.data(),
                                              c.triggers.back().block.size()));
        } else {
            EXPECT_NE(why.find(st.err), std::string::npos) << why;
        }
        EXPECT_EQ(setup.triggerBytes, held);
    }
    EXPECT_EQ(c.triggers.size(), 4u);
    EXPECT_LE(setup.triggerBytes, kMaxHeldTriggerBytes);
}

// What the reader leaves out or cannot read is named with its line; what it
// cannot do without, or a document that is not well formed, refuses the
// setup with a message that says why.
TEST(NodeCore, SetupNotesNameTheirLines) {
    const std::string head = "<node id=\"2\">\n<component name=\"A\" crank=\"X\">\n";  // lines 1-2
    const std::string tail = "\n</component>\n</node>\n";
    struct Case {
        std::string body;  // starts on line 3
        const char* note;  // a note that must be given
    } notes[] = {
        {"<componnt name=\"B\" crank=\"Y\"/>", "line 3: <componnt> is not an element of <component>"},
        {"<trigger name=\"t\" type=\"1\"/>\n<triger name=\"u\" type=\"2\"/>",
         "line 4: <triger> is not an element of <component>"},
        {"<parameter name=\"n\" value=\"5\" type=\"integr\"/>",
         "line 3: <parameter> parameter 'n': type 'integr' is none of integer, float and text"},
        {"\n<parameter name=\"n\" value=\"five\" type=\"integer\"/>",
         "line 4: <parameter> parameter 'n': value 'five' is not an integer; parameter left out"},
        {"<parameter name=\"f\" value=\"1.5x\" type=\"float\"/>",
         "line 3: <parameter> parameter 'f': value '1.5x' is not a number"},
        {"<parameter name=\"n\" valu=\"5\"/>", "line 3: <parameter> attribute 'valu' is not read here"},
        {"<trigger name=\"t\" type=\"1\" from=\"one\"/>",
         "line 3: <trigger> from 'one' is not a number from 0 to 4294967295; read as 0"},
        {"<trigger name=\"t\" type=\"1\" tag=\"1\" tag=\"2\"/>",
         "line 3: <trigger> attribute 'tag' given again"},
        {"<trigger name=\"t\" type=\"1\">\n<retrieve name=\"r\"/>\n</trigger>",
         "line 4: <retrieve> is not an element of <trigger>"},
        {"<trigger name=\"t\" type=\"1\">\n<filter filter=\"equals\" time=\"0\" key=\"k\" "
         "value=\"v\"/></trigger>",
         "line 4: <filter> filter 'equals' is no filter kind (1 to 8)"},
        {"<trigger name=\"t\" type=\"1\">\n\n<post name=\"p\" type=\"x\"/></trigger>",
         "line 5: <post> type 'x' is not a message type; the post has none"},
        {"<trigger name=\"t\" type=\"1\">\n<post name=\"p\" type=\"1.x\"/></trigger>",
         "line 4: <post> type '1.x' is not a dotted number; read as 1"},
        {"<trigger name=\"t\" type=\"1\"><signal type=\"7.1s\" name=\"s\"/></trigger>",
         "line 3: <signal> type '7.1s' is not a dotted number; read as 7.1"},
        {"<trigger name=\"t\" type=\"1\"><post name=\"p\" ttl=\"-1\"/></trigger>",
         "line 3: <post> ttl '-1' is not a number"},
        {"<trigger name=\"t\" type=\"1\"><post name=\"p\">\n<content key=\"k\"/></post></trigger>",
         "line 4: <content> needs a key and a value; ignored"},
        {"<trigger name=\"t\" type=\"1\"><post name=\"p\">\n<contnt key=\"k\" value=\"v\"/>"
         "</post></trigger>",
         "line 4: <contnt> is not an element of <post>"},
        // A key messages refuse is named with its post: no message holds it.
        {"<trigger name=\"t\" type=\"1\">\n<post name=\"p\"><content key=\"ok\" value=\"v\"/>\n"
         "<content key=\"a_-|01|-_\" value=\"v\"/></post></trigger>",
         "line 4: <post> post 'p': content key 'a_-|01|-_' is refused as a message key"},
        {"<trigger name=\"t\" type=\"1\"><post name=\"p\" contentkey=\"m]-_-[x]-_\" content=\"v\">"
         "</post></trigger>",
         "line 3: <post> post 'p': content key 'm]-_-[x]-_' is refused as a message key"},
        {"<trigger name=\"t\" type=\"1\"><signal type=\"7\" name=\"s\" nme=\"x\"/></trigger>",
         "line 3: <signal> attribute 'nme' is not read here"},
        {"<trigger name=\"A\" type=\"1\"/>\n<group name=\"G\"><member name=\"A\"/>"
         "<member name=\"B\"/>\n<membr name=\"C\"/></group>",
         "line 5: <membr> is not an element of <group>"},
        {"<trigger name=\"A\" type=\"1\"/>\n<group name=\"G\"><member name=\"A\"/>"
         "<member name=\"B\"/></group>",
         "line 2: <component> group 'G': member 'B' names no trigger of component A"},
        {"stray words", "line 2: <component> text 'stray words' is not read"},
        // Kinds above 8 passed the range check (its bound wrapped for a digit
        // above 8) and the filter never matched without a word.
        {"<trigger name=\"t\" type=\"1\">\n<filter filter=\"9\" time=\"0\" key=\"k\" "
         "value=\"v\"/></trigger>",
         "line 4: <filter> filter '9' is no filter kind (1 to 8); the filter never passes"},
        // A group waits for a message per member name given: a name given
        // twice is read once, or the group would never fire.
        {"<trigger name=\"A\" type=\"1\"/>\n<group name=\"G\"><member name=\"A\"/>\n"
         "<member name=\"a\"/></group>",
         "line 5: <member> member 'a' given again in group 'G' (first at line 4); read once"},
        // A trigger feeds its first group only.
        {"<trigger name=\"A\" type=\"1\"/><trigger name=\"B\" type=\"2\"/>\n"
         "<group name=\"G1\"><member name=\"A\"/></group>\n"
         "<group name=\"G2\"><member name=\"B\"/><member name=\"a\"/></group>",
         "line 5: <group> group 'G2': member 'a' feeds group 'G1' (line 4) already; a trigger "
         "feeds one group, so this group never fires"},
    };
    for (const Case& c : notes) {
        NodeSetup setup;
        std::string err;
        std::vector<std::string> lines;
        ASSERT_TRUE(ParseSetup((head + c.body + tail).c_str(), setup, err, &lines))
            << c.body << ": " << err;
        bool found = false;
        std::string all;
        for (const auto& l : lines) {
            found = found || l.find(c.note) == 0;
            all += l + "\n";
        }
        EXPECT_TRUE(found) << c.body << "\nwanted: " << c.note << "\ngot:\n" << all;
    }
    // The node's own attributes.
    for (const char* id : {"one", "0", "70000", ""}) {
        NodeSetup setup;
        std::string err;
        std::vector<std::string> lines;
        std::string text = std::string("<node id=\"") + id + "\"></node>";
        ASSERT_TRUE(ParseSetup(text.c_str(), setup, err, &lines)) << err;
        EXPECT_EQ(setup.nodeID, 1);
        ASSERT_EQ(lines.size(), 1u) << id;
        EXPECT_EQ(lines[0], std::string("line 1: <node> id '") + id +
                                "' is not a number from 1 to 65535; node id 1 taken");
    }
    // A setup without any of that gives no note at all.
    {
        NodeSetup setup;
        std::string err;
        std::vector<std::string> lines;
        ASSERT_TRUE(ParseSetup(kSetup, setup, err, &lines)) << err;
        EXPECT_TRUE(lines.empty()) << lines.at(0);
    }

    struct Refused {
        std::string text;
        std::string err;  // the start of the error
    } refused[] = {
        // A text that ends inside elements names the innermost one left
        // open and its line (not a warning, nor a line past the end).
        {head + "<trigger name=\"t\" type=\"1\"/>",
         "not well-formed XML: line 2: <component> is not closed where the text ends"},
        {head + "<trigger name=\"t\" type=\"1\"/>\n</component>\n",
         "not well-formed XML: line 1: <node> is not closed where the text ends"},
        {head + "</component>",
         "not well-formed XML: line 1: <node> is not closed where the text ends"},
        {head + "<trigger name=\"t\" type=\"1\">\n<post name=\"p\"/>\n",
         "not well-formed XML: line 3: <trigger> is not closed where the text ends"},
        {"<node>\n<component name=\"A\" crank=\"X\">\n</node>\n",
         "not well-formed XML: Unmatched end tag at line 3, column 8"},
        {"<node/>\n<!-- c\n", "not well-formed XML: Unmatched clear tag end at line 2, column 5"},
        {"<node>\n<component name=\"A\"\n",
         "not well-formed XML: Unexpected token found at the end of the text, after line 2"},
        // A byte-order mark or blanks outside the element are no text; a
        // text with them is still named by what it holds.
        {"\xEF\xBB\xBFwords <node/>",
         "not well-formed XML: line 1: text 'words' outside the <node> element"},
        {"<node/>\n\xEF\xBB\xBF \nx",
         "not well-formed XML: line 2: text '\xEF\xBB\xBF \nx' outside the <node> element"},
        {head + "<trigger name=\"t\" type=\"1\"></component></node>", "not well-formed XML"},
        {"<node/>\n<node/>", "not well-formed XML: line 2: <node> is a second element at the top"},
        {"<node/>\n<extra/>", "not well-formed XML: line 2: <extra> is a second element"},
        {"words <node/>", "not well-formed XML: line 1: text 'words' outside the <node> element"},
        // Text outside the element is named by its line and its start, not
        // repeated whole; a NUL no longer hides what follows it.
        {"<node/>\n\n" + std::string(100000, 'x'),
         "not well-formed XML: line 3: text '" + std::string(40, 'x') +
             "...' (100000 characters) outside the <node> element"},
        {std::string("<node/>\n\0junk", 13), "line 2: a NUL character in the text"},
        {"<nodes/>", "line 1: <nodes> is not <node>"},
        {"", "not well-formed XML"},
        {"<node><component name=\"A\"/></node>", "line 1: <component> a component needs a name"},
        {head + "\n<trigger name=\"t\" type=\"x\"/>" + tail,
         "line 4: <trigger> a trigger needs a name and a valid type"},
        // A type read only in part widened the trigger: 140.x fired for
        // every message of type 140, 101.70000 for 101.4464.
        {head + "\n<trigger name=\"t\" type=\"140.x\"/>" + tail,
         "line 4: <trigger> trigger 't': type '140.x' is not a dotted number (1 to 16 numbers "
         "from 0 to 65535 joined by dots, the first not 0)"},
        {head + "<trigger name=\"t\" type=\"101.70000\"/>" + tail,
         "line 3: <trigger> trigger 't': type '101.70000' is not a dotted number"},
        {head + "<parameter value=\"1\"/>" + tail, "line 3: <parameter> parameter without a name"},
        {head + "<group name=\"g\"><member/></group>" + tail, "line 3: <group> a group needs"},
        {head + Numbered("<parameter name=\"p", "\" value=\"1\"/>", 65536) + tail,
         "line 2: <component> component A has 65536 parameters; a component holds at most 65535"},
        // Names are looked up ignoring case: a second one of a name would
        // never be found (a component or parameter given again stopped the
        // node only once it entered them, without saying where or why).
        {"<node>\n<component name=\"A\" crank=\"X\"/>\n<component name=\"a\" crank=\"Y\"/>\n"
         "</node>",
         "line 3: <component> component 'a' given again (first at line 2)"},
        {head + "<parameter name=\"p\" value=\"1\"/>\n<parameter name=\"P\" value=\"2\"/>" + tail,
         "line 4: <parameter> parameter 'P' given again in component A (first at line 3)"},
        {head + "<trigger name=\"t\" type=\"1\"/>\n<trigger name=\"T\" type=\"2\"/>" + tail,
         "line 4: <trigger> trigger 'T' given again in component A (first at line 3)"},
        {head + "<trigger name=\"t\" type=\"1\"><post name=\"p\"/>\n<post name=\"P\"/></trigger>" +
             tail,
         "line 4: <post> post 'P' given again in trigger 't' (first at line 3)"},
        {head + "<trigger name=\"t\" type=\"1\"/><group name=\"g\"><member name=\"t\"/></group>\n"
                "<group name=\"G\"><member name=\"u\"/></group>" + tail,
         "line 4: <group> group 'G' given again in component A (first at line 3)"},
        // Names longer than their records keep were cut, and no longer
        // matched what members and lookups give.
        {head + "<trigger name=\"" + std::string(256, 't') + "\" type=\"1\"/>" + tail,
         "line 3: <trigger> name of 256 characters; its record keeps at most 255"},
        {head + "<trigger name=\"t\" type=\"1\"><post name=\"" + std::string(300, 'p') +
             "\"/></trigger>" + tail,
         "line 3: <post> name of 300 characters; its record keeps at most 255"},
        {head + "<trigger name=\"t\" type=\"1\"><signal type=\"7\" name=\"" +
             std::string(256, 's') + "\"/></trigger>" + tail,
         "line 3: <signal> name of 256 characters; its record keeps at most 255"},
        {head + "<trigger name=\"t\" type=\"1\"><filter filter=\"2\" time=\"0\" key=\"" +
             std::string(256, 'k') + "\" value=\"v\"/></trigger>" + tail,
         "line 3: <filter> key of 256 characters; its record keeps at most 255"},
        {head + "<trigger name=\"t\" type=\"1\"><filter filter=\"2\" time=\"0\" key=\"k\" "
                "value=\"" + std::string(1024, 'v') + "\"/></trigger>" + tail,
         "line 3: <filter> value of 1024 characters; its record keeps at most 1023"},
        {head + "<trigger name=\"t\" type=\"1\"/><group name=\"" + std::string(256, 'g') +
             "\"><member name=\"t\"/></group>" + tail,
         "line 3: <group> name of 256 characters; its record keeps at most 255"},
        {head + "<group name=\"g\">\n<member name=\"" + std::string(256, 'm') + "\"/></group>" +
             tail,
         "line 4: <member> name of 256 characters; its record keeps at most 255"},
        {"<node>\n<component name=\"" + std::string(255, 'c') + "\" crank=\"X\"/></node>",
         "line 2: <component> name of 255 characters; its record keeps at most 254"},
        {"<node>\n<component name=\"A\" crank=\"" + std::string(256, 'x') + "\"/></node>",
         "line 2: <component> crank of 256 characters; its record keeps at most 255"},
        // Trigger records take their full size per post: their bytes are
        // bounded in all, and a trigger over what is left is refused before
        // anything is allocated for it.
        {head + "<trigger name=\"big\" type=\"1\">" +
             Numbered("<post name=\"p", "\"/>", 15000) + "</trigger>" + tail,
         "line 3: <trigger> trigger 'big' takes 68640416 bytes as a packed record; the node holds "
         "at most 67108864 bytes of trigger records and has 67108864 left"},
        {head + "<trigger name=\"a\" type=\"1\">" + Numbered("<post name=\"p", "\"/>", 8000) +
             "</trigger>\n<trigger name=\"b\" type=\"1\">" +
             Numbered("<post name=\"p", "\"/>", 8000) + "</trigger>" + tail,
         "line 4: <trigger> trigger 'b' takes 36608416 bytes as a packed record; the node holds "
         "at most 67108864 bytes of trigger records and has 30500448 left"},
    };
    for (const Refused& r : refused) {
        NodeSetup setup;
        std::string err;
        EXPECT_FALSE(ParseSetup(r.text, setup, err)) << r.text;
        EXPECT_EQ(err.find(r.err), 0u) << r.text << "\nwanted: " << r.err << "\ngot: " << err;
    }
    // Declarations and comments around the element are fine.
    NodeSetup setup;
    std::string err;
    EXPECT_TRUE(ParseSetup("<?xml version=\"1.0\"?>\n<!-- c -->\n<node id=\"4\"/>\n<!-- d -->",
                           setup, err))
        << err;
    EXPECT_EQ(setup.nodeID, 4);
    // So are byte-order marks and blanks: files written by XMLNode begin
    // with the mark.
    for (std::string text : {std::string("\xEF\xBB\xBF<node id=\"5\"/>\n"),
                             std::string("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<node id=\"5\"/>"),
                             std::string("\xEF\xBB\xBF\n<node id=\"5\"/>\n\xEF\xBB\xBF\n")}) {
        NodeSetup marked;
        EXPECT_TRUE(ParseSetup(text, marked, err)) << text << "\n" << err;
        EXPECT_EQ(marked.nodeID, 5) << text;
    }
}

// A setup file written by the kit's own XML writer (which begins every file
// with a UTF-8 byte-order mark) is read as the node reads its setup file;
// files that cannot be read say why.
TEST(NodeCore, SetupFilesWrittenByTheXMLWriterAreReadAndUnreadableOnesSayWhy) {
    char dirTemplate[] = "/tmp/zulta_setupfile_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string file = dir + "/written.xml";

    XMLNode top = XMLNode::createXMLTopNode("xml", true);
    top.addAttribute("version", "1.0");
    XMLNode node = top.addChild("node");
    node.addAttribute("id", "7");
    XMLNode comp = node.addChild("component");
    comp.addAttribute("name", "Sink");
    comp.addAttribute("crank", "X");
    XMLNode trig = comp.addChild("trigger");
    trig.addAttribute("name", "t");
    trig.addAttribute("type", "101.2");
    for (XMLNode written : {top, node}) {
        ASSERT_EQ(written.writeToFile(file.c_str()), eXMLErrorNone);
        std::string text, err;
        ASSERT_TRUE(ReadSetupFile(file, text, err)) << err;
        ASSERT_EQ(text.compare(0, 3, "\xEF\xBB\xBF"), 0) << "the writer no longer writes the mark";
        NodeSetup setup;
        std::vector<std::string> notes;
        ASSERT_TRUE(ParseSetup(text, setup, err, &notes)) << err << "\n" << text;
        EXPECT_TRUE(notes.empty()) << notes.at(0);
        EXPECT_EQ(setup.nodeID, 7);
        ASSERT_EQ(setup.components.size(), 1u);
        EXPECT_EQ(setup.components[0].name, "Sink");
        ASSERT_EQ(setup.components[0].triggers.size(), 1u);
    }

    const std::string empty = dir + "/empty.xml";
    ASSERT_TRUE(utils::WriteAFile(empty.c_str(), "", 0));
    struct Unreadable {
        std::string path;
        std::string err;
    } unreadable[] = {
        {empty, "the file is empty"},
        {dir + "/missing.xml", "cannot open it: " + std::string(std::strerror(ENOENT))},
        {dir, "cannot read it: " + std::string(std::strerror(EISDIR))},
    };
    for (const Unreadable& u : unreadable) {
        std::string text, err;
        EXPECT_FALSE(ReadSetupFile(u.path, text, err)) << u.path;
        EXPECT_EQ(err, u.err) << u.path;
    }
    unlink(file.c_str());
    unlink(empty.c_str());
    rmdir(dir.c_str());
}

}  // namespace

namespace {

const uint16_t PORT_SWEEP = TestPort(47094);

struct SlotTable {
    SlotTable() : guard(PORT_SWEEP) { ok = master.create(PORT_SWEEP) && pm.create(16); }
    ShmPortGuard guard;
    MasterMemory master;
    ProcessMemory pm{&master};
    bool ok = false;
};

// Children a test forked: killed (also when stopped) and collected at the end.
}  // namespace

// The sweep frees a slot whose space ended, went silent or whose process no
// longer runs, judged by the one rule of the foundation: a process that
// ended but is not collected has ended, and a pid now held by a process
// that started at another time is not the slot's process. A slot claimed
// but never connected is freed after a long silence whoever holds it.
TEST(NodeCore, SweepFreesTheSlotsOfSpacesThatEnded) {
    SlotTable t;
    ASSERT_TRUE(t.ok);
    OwnerChildren owners;
    ASSERT_TRUE(owners.ok());
    const uint32_t L = static_cast<uint32_t>(owners.live), Z = static_cast<uint32_t>(owners.zombie),
                   G = static_cast<uint32_t>(owners.gone);
    struct Case {
        const char* what;
        uint32_t owner;  // the claimer's pid, or the maker's of a slot made for a space
        bool made;       // made for a space, not claimed by one yet
        uint8_t status;
        int64_t silentMS;
        int64_t startShift;  // the owner's recorded start time is off by this
        bool freed;
    };
    const Case cases[] = {
        {"running, owner lives", L, false, PROCESS_RUNNING, 0, 0, false},
        {"connecting, owner lives", L, false, PROCESS_CONNECTING, 1000, 0, false},
        {"running, silent 4 s", L, false, PROCESS_RUNNING, 4000, 0, true},
        {"stopped", L, false, PROCESS_STOPPED, 0, 0, true},
        {"ended", L, false, PROCESS_ENDED, 0, 0, true},
        {"owner ended, not collected", Z, false, PROCESS_RUNNING, 0, 0, true},
        {"owner gone", G, false, PROCESS_RUNNING, 0, 0, true},
        {"running, owner's pid now another process's", L, false, PROCESS_RUNNING, 0, -1, true},
        {"claimed, owner lives, silent 10 s", L, false, PROCESS_CREATED, 10000, 0, false},
        {"claimed, owner's pid now another process's", L, false, PROCESS_CREATED, 0, 1, true},
        {"claimed, owner lives, silent 31 s", L, false, PROCESS_CREATED, 31000, 0, true},
        {"made for a space, maker lives, silent 10 s", L, true, PROCESS_CREATED, 10000, 0, false},
        {"made for a space, maker lives, silent 31 s", L, true, PROCESS_CREATED, 31000, 0, true},
        {"made for a space, maker gone", G, true, PROCESS_CREATED, 0, 0, true},
        {"made for a space, no maker known, silent 10 s", 0, true, PROCESS_CREATED, 10000, 0, false},
        {"made for a space, no maker known, silent 31 s", 0, true, PROCESS_CREATED, 31000, 0, true},
    };
    std::vector<uint16_t> ids;
    for (const Case& c : cases) {
        uint16_t id = 0;
        ASSERT_TRUE(t.pm.createNewProcess(c.what, id)) << c.what;
        ASSERT_TRUE(t.pm.setProcessOSID(id, c.owner)) << c.what;
        ProcessInfoStruct& p = t.pm.header->processes[id];
        p.spaceClaimed = c.made ? 0 : 1;
        if (c.startShift) {
            uint64_t start = utils::GetProcessStartTime(c.owner) + c.startShift;
            for (size_t i = 0; i < sizeof(p.osStart); i++)
                p.osStart[i] = static_cast<uint8_t>(start >> (8 * i));
        }
        p.status = c.status;
        p.lastseen = GetTimeNow() - static_cast<uint64_t>(c.silentMS) * 1000;
        ids.push_back(id);
    }
    std::vector<uint16_t> freed = SweepSlots(t.pm);
    std::vector<uint16_t> expected;
    for (size_t i = 0; i < ids.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(t.pm.getProcessCreateTime(ids[i]) == 0, cases[i].freed);
        if (cases[i].freed)
            expected.push_back(ids[i]);
    }
    EXPECT_EQ(freed, expected);
}

// A slot is freed only as the sweep judged it: claimed again by a
// restarting space (a new creation time), taken by the space it was made
// for (its creation time kept), written to by its owner (a status write),
// or given the process id of the space its maker started, between the
// judgement and the freeing, it stays.
TEST(NodeCore, SweepFreesOnlyTheClaimItJudged) {
    SlotTable t;
    ASSERT_TRUE(t.ok);
    const uint32_t me = static_cast<uint32_t>(getpid());
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    struct Case {
        const char* what;
        bool made;   // made for a space by a maker that is gone (else ended)
        int change;  // 0 none, 1 the name claimed (anew), 2 a status write of the owner,
                     // 3 a running process recorded as the slot's
        bool freed;
    };
    const Case cases[] = {
        {"ended, unchanged", false, 0, true},
        {"ended, claimed anew", false, 1, false},
        {"ended, status written", false, 2, false},
        {"maker gone, unchanged", true, 0, true},
        {"maker gone, taken by its space", true, 1, false},
        {"maker gone, the space it started recorded", true, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint16_t id = 0;
        uint64_t claim = 0;
        if (c.made) {
            ASSERT_TRUE(t.pm.createNewProcess("Restarting", id));
            ASSERT_TRUE(t.pm.setProcessOSID(id, static_cast<uint32_t>(gone)));
            claim = t.pm.getProcessCreateTime(id);
        } else {
            ASSERT_EQ(t.pm.claimProcess("Restarting", true, me, id, claim), CLAIM_NEW);
            ASSERT_TRUE(t.pm.setProcessStatus(id, PROCESS_ENDED, 0));
        }
        std::vector<JudgedSlot> judged = JudgeSlots(t.pm);
        ASSERT_EQ(judged.size(), 1u);
        EXPECT_EQ(judged[0].id, id);
        EXPECT_EQ(judged[0].verdict, c.made ? SlotVerdict::Gone : SlotVerdict::Ended);
        // The writes come later than the judged ones on the clock.
        while (GetTimeNow() <= judged[0].seen.lastseen)
            usleep(100);
        uint64_t now = claim;
        uint16_t again = 0;
        if (c.change == 1) {
            ASSERT_EQ(t.pm.claimProcess("Restarting", true, me, again, now), CLAIM_REUSED);
        } else if (c.change == 2) {
            ASSERT_EQ(t.pm.setClaimedStatus(id, claim, PROCESS_RUNNING, 0), SLOT_HELD);
        } else if (c.change == 3) {
            ASSERT_TRUE(t.pm.setProcessOSID(id, me));
        }
        std::vector<uint16_t> freed = FreeJudgedSlots(t.pm, judged);
        EXPECT_EQ(freed.size(), c.freed ? 1u : 0u);
        EXPECT_EQ(t.pm.getProcessCreateTime(id) == 0, c.freed);
        t.pm.deleteProcess(id);  // a slot kept goes before the next case
    }
}

// The drop report keeps the number of drops it has counted and not printed
// in the port's record (for the next node when this one is killed), but not
// those it counts while they are still in a queue (the next node counts
// them there). The first drop of a cause is printed at once, later ones
// within its second with the next report: a step that took that second on
// a busy machine may find them printed.
TEST(NodeCore, DropsNotReportedYetAreKeptInThePortsRecordButNotThoseStillQueued) {
    SlotTable t;
    ASSERT_TRUE(t.ok);
    NodeSetup setup;
    node::DropReport drops(setup);
    drops.keepIn(&t.master);
    auto kept = [&] {
        uint64_t n = 99;
        EXPECT_TRUE(t.master.readUnreportedDrops(n));
        return n;
    };
    EXPECT_EQ(kept(), 0u);
    drops.add(node::DropReport::QUEUE_FULL, 1, 1, 3);
    const uint64_t printed = GetTimeNow();
    EXPECT_EQ(kept(), 0u);
    drops.add(node::DropReport::QUEUE_FULL, 1, 1, 4);
    // Printed at once, as the first of its cause, without the others.
    drops.addStillQueued(node::DropReport::NOT_ROUTED, 0, 5);
    drops.addStillQueued(node::DropReport::QUEUE_FULL, 1, 7);
    const uint64_t k = kept();
    if (GetTimeAge(printed) < 900000)
        EXPECT_EQ(k, 4u);
    else
        EXPECT_TRUE(k == 4u || k == 0u) << k;
    drops.report(true);
    EXPECT_EQ(kept(), 0u);
    drops.addStillQueued(node::DropReport::NOT_TAKEN, 2, 6);
    EXPECT_EQ(kept(), 0u);
    drops.report(true);
    EXPECT_EQ(kept(), 0u);
}
