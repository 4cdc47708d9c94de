// The node stand-in's setup reader and routing, without shared memory.
#include <gtest/gtest.h>

#include <string>

#include "MyrNodeCore.h"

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

}  // namespace
