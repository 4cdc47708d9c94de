// Built-in cranks run by a space against a node played here with the
// node-side functions: triggers go into the process's message queue, posts
// are read from the node's message queue and log lines from its command
// queue.  The message script setup reader is checked on its own with a table
// of setup texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zulta/Bitmap.h>
#include <zulta/ComponentMemory.h>
#include <zulta/DataMapsMemory.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrInternal.h>
#include <zulta/MyrSpace.h>
#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/ProcessMemory.h>
#include <zulta/Subscriptions.h>
#include "proc_stats.h"
#include "shm_port_guard.h"

using namespace tevaku;

namespace {

const uint16_t PORT_CRANKS = TestPort(47029);

// ---------------------------------------------------------------------------
// Setup text reader
// ---------------------------------------------------------------------------

// One line per track: name, "*" for the autostart track, then per post
// [S|M][t|g]time/interval/delay:name{key=type:value...}.
std::string Summarise(const MessageScriptSetup& setup, uint64_t start) {
    std::string out;
    for (const auto& track : setup.tracks) {
        out += track.first;
        if (track.first == setup.autostartTrack)
            out += "*";
        out += ":";
        for (const TrackPlayerMessage& p : track.second) {
            out += p.postType == TrackPlayerMessage::SIGNAL ? "S" : "M";
            out += p.triggerType == TrackPlayerMessage::TIME ? "t" : "g";
            out += std::to_string(p.timeMS) + "/" + std::to_string(p.intervalMS) + "/" +
                   std::to_string(p.delayMS) + ":" + p.postName;
            if (p.triggerType == TrackPlayerMessage::TIME) {
                EXPECT_EQ(p.nextTime, start + (uint64_t)p.timeMS * 1000) << track.first;
            } else {
                EXPECT_EQ(p.nextTime, 0u);
            }
            if (!p.entryMap.empty()) {
                out += "{";
                for (const auto& e : p.entryMap)
                    out += e.first + "=" + std::to_string(e.second.entryType) + ":" +
                           e.second.value + ";";
                out += "}";
            }
            out += " ";
        }
        out += "|";
    }
    return out;
}

struct SetupCase {
    const char* what;
    const char* text;
    bool ok;
    const char* summary;
    const char* logLine;  // a line that must be logged (null: none required)
};

TEST(MessageScriptSetupTest, SetupTexts) {
    const uint64_t start = 1000000000ull;
    const SetupCase cases[] = {
        {"relative times in a track", R"(<setup><track name="T"><post name="a" timems="1000"/>
            <post name="b" timems="+500"/><post name="c" timems="+500"/></track></setup>)",
         true, "T:Mt1000/0/0:a Mt1500/0/0:b Mt2000/0/0:c |", "Added 3 posts to track 'T'"},
        {"track interval counted from its last timed post",
         R"(<setup><track name="T" intervalms="+1000"><post name="a" timems="2000"/>
            <post name="b"/><post name="c" timems="+100" intervalms="200"/></track></setup>)",
         true, "T:Mt2000/3100/0:a Mt3100/3100/0:b Mt2100/200/0:c |", "Track 'T' interval calculated: 3100ms"},
        {"global interval makes an untimed post a repeating time post",
         R"(<setup intervalms="500"><track name="T"><post name="a"/></track></setup>)", true,
         "T:Mt500/500/0:a |", "Global track interval: 500ms"},
        {"relative global interval from the posts under setup",
         R"(<setup intervalms="+100" name="solo"><post name="a" timems="300"/></setup>)", true,
         "solo:Mt300/400/0:a |", "Global track interval calculated: 400ms"},
        {"trigger track with delays; signal without name skipped",
         R"(<setup><track name="G" autostart="1"><post name="a" delayms="20"/>
            <post output="SIGNAL" name="s"/><post output="signal"/></track></setup>)",
         true, "G*:Mg0/0/20:a Sg0/0/0:s |",
         "Signal posts must specify a signal name, ignoring post entry"},
        {"time post in a trigger track is skipped",
         R"(<setup><track name="G"><post name="a"/><post name="b" timems="10"/></track></setup>)",
         true, "G:Mg0/0/0:a |",
         "Trigger track 'G' cannot use time posts, ignoring time post entry"},
        {"trigger post in a time track is skipped",
         R"(<setup><track name="T"><post name="a" timems="10"/><post name="b"/></track></setup>)",
         true, "T:Mt10/0/0:a |",
         "Time track 'T' cannot use trigger posts, ignoring trigger post entry"},
        {"entry types, first value of a key wins, empty values left out",
         R"(<setup><track name="E"><post name="p" key="n" value="5" keytype="int" type="Float">
            <user key="n" value="6"/><user key="f" value="1.5"/>
            <user key="s" value="x" keytype="Number"/><user key="e" value=""/></post>
            </track></setup>)",
         true, "E:Mg0/0/0:p{f=2:1.5;n=1:5;s=0:x;} |", nullptr},
        {"character references in values give UTF-8, as literal characters do",
         "<setup><track name=\"R\"><post name=\"p\"><user key=\"c\" value=\"&#233;&#x4E2D;\"/>"
         "<user key=\"l\" value=\"\xc3\xa9\xe4\xb8\xad\"/></post></track></setup>",
         true, "R:Mg0/0/0:p{c=0:\xc3\xa9\xe4\xb8\xad;l=0:\xc3\xa9\xe4\xb8\xad;} |", nullptr},
        {"unnamed tracks skipped, last autostart wins, same name shares a list",
         R"(<setup><track><post name="x"/></track><track name="A" autostart="">
            <post name="a"/></track><track name="B" autostart="yes"><post name="b"/></track>
            <track name="A"><post name="a2"/></track></setup>)",
         true, "A:Mg0/0/0:a Mg0/0/0:a2 |B*:Mg0/0/0:b |", "Added 2 tracks in total"},
        {"setup as its single unnamed track", R"(<setup autostart="1"><post name="p"/></setup>)",
         true, "__default__*:Mg0/0/0:p |", "Adding single global track (__default__)"},
        {"missing setup element", "<other/>", false, "__default__:|",
         "Module setup error, main tag '<setup>' not found"},
        {"malformed text", "<setup><track name=\"T\"></wrong></setup>", false, "__default__:|",
         "Module setup parsing error at line"},
        {"setup without its end tag",
         R"(<setup><track name="T"><post name="A" timems="100"/></track>)", false, "__default__:|",
         "Module setup parsing error at line"},
        {"empty text", "", false, "__default__:|", nullptr},
        // Millisecond values are 32-bit: one out of range (or a relative
        // time that passes the largest) would wrap; the post is left out
        // with a note naming its line.
        {"time past 32 bits", R"(<setup><track name="T"><post name="a" timems="1000"/>
            <post name="b" timems="99999999999"/></track></setup>)",
         true, "T:Mt1000/0/0:a |",
         "Post at line 2 in track 'T': timems '99999999999' is not a number of milliseconds "
         "from 0 to 4294967295, ignoring post entry"},
        {"negative time", R"(<setup><track name="T"><post name="a" timems="1000"/>

            <post name="b" timems="-5"/></track></setup>)",
         true, "T:Mt1000/0/0:a |", "Post at line 3 in track 'T': timems '-5' is not a number"},
        {"relative time past the largest", R"(<setup><track name="T">
            <post name="a" timems="4294967295"/><post name="b" timems="+1"/></track></setup>)",
         true, "T:Mt4294967295/0/0:a |",
         "Post at line 2 in track 'T': timems '+1' after 4294967295 ms goes past 4294967295 ms"},
        {"relative time after a refused one counts from the last read",
         R"(<setup><track name="T"><post name="a" timems="100"/><post name="b" timems="x"/>
            <post name="c" timems="+50"/></track></setup>)",
         true, "T:Mt100/0/0:a Mt150/0/0:c |", "timems 'x' is not a number"},
        {"interval and delay past 32 bits",
         R"(<setup><track name="T"><post name="a" delayms="4294967296"/><post name="b"
            intervalms="5000000000"/><post name="c"/></track></setup>)",
         true, "T:Mg0/0/0:c |", "Post at line 1 in track 'T': intervalms '5000000000'"},
        {"track interval past the largest", R"(<setup><track name="T" intervalms="+1">
            <post name="a" timems="4294967295"/></track></setup>)",
         true, "T:Mt4294967295/0/0:a |",
         "Track 'T' at line 1: intervalms '+1' after 4294967295 ms goes past 4294967295 ms, "
         "ignored"},
        {"global interval not a number", R"(<setup intervalms="-1"><track name="T">
            <post name="a"/></track></setup>)",
         true, "T:Mg0/0/0:a |",
         "Setup at line 1: intervalms '-1' is not a number of milliseconds from 0 to 4294967295, "
         "ignored"},
        // An empty time, interval or delay is 0 (a missing one is too): the
        // post is read, not refused; an empty time is the last time for a
        // relative one after it.
        {"empty times are 0", R"(<setup><track name="T"><post name="a" timems="100"/>
            <post name="b" timems="" intervalms=""/><post name="c" timems="+50"
            intervalms="  " delayms=""/></track><track name="G"><post name="g" delayms=""/>
            </track></setup>)",
         true, "G:Mg0/0/0:g |T:Mt100/0/0:a Mt50/0/0:c |",
         "Time track 'T' cannot use trigger posts, ignoring trigger post entry"},
        {"empty times in a trigger track", R"(<setup><track name="G" intervalms="">
            <post name="a" timems="" delayms=""/><post name="b" timems="" intervalms=""
            delayms="7"/></track></setup>)",
         true, "G:Mg0/0/0:a Mg0/0/7:b |", "Added 2 posts to track 'G'"},
        {"empty global interval", R"(<setup intervalms=""><post name="a" timems="20"/></setup>)",
         true, "__default__:Mt20/0/0:a |", "Global track interval: 0ms"},
        {"largest values are kept", R"(<setup><track name="T"><post name="a" timems=" 4294967295 "
            intervalms="4294967295"/></track></setup>)",
         true, "T:Mt4294967295/4294967295/0:a |", "Added 1 posts to track 'T'"},
        // A character reference past 255 gives its character in UTF-8; one
        // that names no character refuses the script with its line.
        {"character reference past 255", R"(<setup><track name="T"><post name="&#321;&#x65E5;&#65;"/>
            </track></setup>)",
         true, "T:Mg0/0/0:\xc5\x81\xe6\x97\xa5" "A |", "Added 1 posts to track 'T'"},
        {"reference to no character", "<setup><track name=\"T\">\n<post name=\"a&#xD800;\"/>\n"
         "<post name=\"b\"/></track></setup>",
         false, "__default__:|", "Module setup parsing error at line 2"},
        // A key no message takes is named with its line; the post stays.
        {"key a message refuses", "<setup><track name=\"T\"><post name=\"p\">\n"
         "<user key=\"a_-|2\" value=\"1\"/><user key=\"ok\" value=\"2\"/></post></track></setup>",
         true, "T:Mg0/0/0:p{a_-|2=0:1;ok=0:2;} |",
         "Post at line 1 in track 'T': key 'a_-|2' is refused as a message key"},
        {"reference past U+10FFFF", "<setup><track name=\"T\"><post name=\"b\">\n\n"
         "<user key=\"k\" value=\"&#x110000;\"/></post></track></setup>",
         false, "__default__:|", "Module setup parsing error at line 3"},
    };
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(c.what);
        MessageScriptSetup setup;
        std::vector<std::pair<int, std::string>> lines;
        bool ok = ReadMessageScriptSetup(c.text, start, setup, [&](int level, const std::string& l) {
            lines.emplace_back(level, l);
        });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(Summarise(setup, start), c.summary);
        if (c.logLine) {
            bool found = false;
            for (const auto& l : lines)
                if (l.second.find(c.logLine) != std::string::npos) {
                    found = true;
                    if (!c.ok) {
                        EXPECT_EQ(l.first, 0);
                    }
                }
            EXPECT_TRUE(found) << c.logLine;
        }
    }
}

// The setup reader takes time in proportion to the text: 100,000 tracks,
// posts of one track and user entries of one post take about ten times what
// 10,000 take (walking the children from the first one for every entry took
// 36-40 s for 100,000).  Both reads run in one child process, the large
// one bounded by 20 times the small one's CPU time (at least 2 s).
TEST(MessageScriptSetupTest, ReadsInLinearTime) {
    auto text = [](size_t n) {
        std::string t = "<setup intervalms=\"+5\">\n";
        for (size_t i = 0; i < n; i++)
            t += "<track name=\"t" + std::to_string(i) + "\" intervalms=\"+1\"><post name=\"p\" "
                 "timems=\"+1\"/></track>\n";
        t += "<track name=\"many\" intervalms=\"+1\">";
        for (size_t i = 0; i < n; i++)
            t += "<post name=\"p" + std::to_string(i) + "\" timems=\"+1\"/>";
        t += "</track>\n<track name=\"users\"><post name=\"u\" type=\"int\">";
        for (size_t i = 0; i < n; i++)
            t += "<user key=\"k" + std::to_string(i) + "\" value=\"" + std::to_string(i) + "\"/>";
        return t + "</post></track>\n</setup>";
    };
    auto read = [](const std::string& t, size_t n) {
        MessageScriptSetup setup;
        bool ok = ReadMessageScriptSetup(t.c_str(), 1000, setup, [](int, const std::string&) {});
        return ok && setup.tracks.size() == n + 2 && setup.tracks["many"].size() == n &&
               setup.tracks["users"].front().entryMap.size() == n;
    };
    std::string small = text(10000), large = text(100000);
    TenfoldRun run = RunTenfold([&] { return read(small, 10000); },
                                [&] { return read(large, 100000); });
    ASSERT_TRUE(run.smallOk);
    EXPECT_TRUE(run.largeOk()) << "100,000 entries: " << run.describe();
}

// ---------------------------------------------------------------------------
// A node and a space with built-in cranks
// ---------------------------------------------------------------------------

MyrType T(uint16_t a, uint16_t b) {
    MyrType t = NOTYPE;
    t.setLevel(0, a);
    t.setLevel(1, b);
    return t;
}

template <typename F>
bool WaitUntil(F cond, uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 10) {
        if (cond())
            return true;
        utils::Sleep(10);
    }
    return cond();
}

struct Post {
    const char* name;
    MyrType type;
};

struct Signal {
    const char* name;
    MyrType type;
};

class CrankNode : public ::testing::Test {
protected:
    CrankNode() : guard(PORT_CRANKS) {}

    void SetUp() override {
        ASSERT_TRUE(CreateTestNode(node, PORT_CRANKS));
        space.reset(new MyrSpace("cranks", true, 0, true));
        ASSERT_TRUE(space->connect(PORT_CRANKS));
        proc = space->getID();
        ASSERT_TRUE(space->start(2));
        DrainCommands(100);
    }

    void TearDown() override {
        if (space) {
            space->shutdown();
            space->reset();
            space.reset();
        }
    }

    // A component running the built-in crank `function`.
    void AddComponent(uint32_t compID, const char* name, const char* function) {
        uint32_t existing = 0;
        ASSERT_TRUE(node.componentMemory->createComponent(compID, COMP_MODULE, 0, 0, name, 0, 0,
                                                          proc, 0, existing));
        ASSERT_TRUE(node.componentMemory->confirmComponentID(compID));
        uint16_t crank = 0;
        ASSERT_TRUE(node.dataMapsMemory->createNewCrank((uint16_t)compID, compID, name, function,
                                                        "", "", "", 0, crank));
        ASSERT_TRUE(node.dataMapsMemory->confirmCrankID((uint16_t)compID));
    }

    void SetText(uint32_t compID, const char* name, const char* value) {
        ASSERT_TRUE(node.componentMemory->createParameter(compID, name, value, nullptr));
    }
    void SetInt(uint32_t compID, const char* name, int64_t value) {
        ASSERT_TRUE(node.componentMemory->createParameter(compID, name, value, 0, 0, 0));
    }

    // Queues a trigger named `trigger` for the component (its crank id is its
    // component id) with these post and signal records and the input.
    void Trigger(uint32_t compID, const char* trigger, const std::vector<Post>& posts,
                 DataMessage* input, const std::vector<Signal>& signals = {}) {
        uint64_t size =
            TriggerSpec::CalcSize(0, 0, 0, (uint32_t)posts.size(), (uint32_t)signals.size());
        std::vector<char> block(size, 0);
        TriggerSpec* subRec = reinterpret_cast<TriggerSpec*>(block.data());
        subRec->reset((uint32_t)size);
        subRec->crankID = (uint16_t)compID;
        subRec->componentID = compID;
        subRec->postCount = (uint16_t)posts.size();
        subRec->signalCount = (uint16_t)signals.size();
        std::strncpy(subRec->name, trigger, SUBS_NAMESIZE - 1);
        for (uint32_t i = 0; i < posts.size(); i++) {
            PostSpec* p = subRec->getPostSpec(i);
            ASSERT_NE(p, nullptr);
            p->type = posts[i].type;
            std::strncpy(p->name, posts[i].name, SUBS_NAMESIZE - 1);
        }
        for (uint32_t i = 0; i < signals.size(); i++) {
            SignalSpec* s = subRec->getSignalSpec(i);
            ASSERT_NE(s, nullptr);
            s->type = signals[i].type;
            std::strncpy(s->name, signals[i].name, SUBS_NAMESIZE - 1);
        }
        ASSERT_TRUE(TriggerSpec::Validate(block.data(), size));
        DataMessage msg(CTRL_TRIGGER, 0);
        msg.setTo(compID);
        ASSERT_TRUE(msg.setData(CTRLKEY_TRIGGERSPEC, block.data(), (uint32_t)size));
        DataMessage empty(T(5, 5), 0);
        ASSERT_TRUE(msg.setAttachedMessage(CTRLKEY_MESSAGE, input ? input : &empty));
        ASSERT_TRUE(node.processMemory->addToMsgQ(proc, &msg));
    }

    // The next message posted to the node, or null after ms.
    // The next post, waited for up to ms (a busy machine may be slow to run
    // the crank that posts it).
    std::unique_ptr<DataMessage> NextPost(uint32_t ms = 30000) {
        return std::unique_ptr<DataMessage>(node.processMemory->waitForMsgQ(0, ms));
    }

    // Types of the next n posts (each waited for as by NextPost), and of any
    // more posted within quietMs after them.
    std::vector<MyrType> NextPosts(size_t n, uint32_t quietMs = 300) {
        std::vector<MyrType> types;
        for (size_t i = 0; i < n; i++) {
            std::unique_ptr<DataMessage> m = NextPost();
            if (!m)
                return types;
            types.push_back(m->getType());
        }
        for (MyrType t : PostsWithin(quietMs))
            types.push_back(t);
        return types;
    }

    // Types of the messages posted within ms.
    std::vector<MyrType> PostsWithin(uint32_t ms) {
        std::vector<MyrType> types;
        uint64_t until = GetTimeNow() + (uint64_t)ms * 1000;
        while (GetTimeNow() < until) {
            std::unique_ptr<DataMessage> m(node.processMemory->waitForMsgQ(0, 50));
            if (m)
                types.push_back(m->getType());
        }
        return types;
    }

    // Log lines that reached the node so far (waiting up to ms for the first).
    std::vector<std::string> LogLines(uint32_t ms = 200) {
        std::vector<std::string> lines;
        while (DataMessage* m = node.processMemory->waitForCmdQ(0, ms)) {
            std::unique_ptr<DataMessage> own(m);
            ms = 50;
            if (m->getType() != CTRL_LOGPRINT)
                continue;
            uint32_t size = 0;
            const char* data = m->getData(CTRLKEY_LOGENTRY, size);
            if (data && size > 24)
                lines.emplace_back(std::string(data + 24, strnlen(data + 24, size - 24)));
        }
        return lines;
    }

    ::testing::AssertionResult Logged(const std::vector<std::string>& lines,
                                      const std::string& text) {
        std::string all;
        for (const std::string& l : lines) {
            if (l.find(text) != std::string::npos)
                return ::testing::AssertionSuccess();
            all += "\n  " + l;
        }
        return ::testing::AssertionFailure() << "not logged: " << text << "; lines:" << all;
    }

    void DrainCommands(uint32_t ms) {
        while (DataMessage* m = node.processMemory->waitForCmdQ(0, ms))
            delete m;
    }

    ShmPortGuard guard;
    MemoryManager node;
    std::unique_ptr<MyrSpace> space;
    uint16_t proc = 0;
};

const MyrType BALL = T(9, 1);
const MyrType DONE = T(9, 2);
const MyrType OUT1 = T(9, 3);
const MyrType OUT2 = T(9, 4);

TEST_F(CrankNode, ForwardingCranks) {
    AddComponent(11, "Simple", "Simple");
    AddComponent(12, "Pong", "Pong");
    AddComponent(13, "Shutdown", "Shutdown");
    AddComponent(14, "Converter", "MessageTypeConverter");
    AddComponent(15, "Time", "Time");

    // Simple posts a copy through every post record.
    DataMessage input(T(5, 5), 0);
    input.setString("word", "hello");
    Trigger(11, "any", {{"a", OUT1}, {"b", OUT2}}, &input);
    auto first = NextPost();
    auto second = NextPost();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->getType(), OUT1);
    EXPECT_EQ(second->getType(), OUT2);
    EXPECT_STREQ(second->getString("word"), "hello");
    EXPECT_EQ(first->getFrom(), 11u);

    // Pong answers every input with one empty Ball, whatever its trigger.
    for (const char* trig : {"Ball", "whatever"}) {
        Trigger(12, trig, {{"Ball", BALL}, {"Done", DONE}}, &input);
        auto out = NextPost();
        ASSERT_TRUE(out) << trig;
        EXPECT_EQ(out->getType(), BALL);
        EXPECT_EQ(out->getString("word"), nullptr);
    }

    // Shutdown posts under Done.
    Trigger(13, "x", {{"Ball", BALL}, {"Done", DONE}}, &input);
    auto done = NextPost();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->getType(), DONE);

    // The converter posts a copy only through the record named like the
    // trigger; the posted message takes that record's type.
    Trigger(14, "Unknown", {{"Order", OUT1}}, &input);
    Trigger(14, "Order", {{"Order", OUT2}, {"Other", OUT1}}, &input);
    auto converted = NextPost();
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->getType(), OUT2);
    EXPECT_STREQ(converted->getString("word"), "hello");

    // Time posts one empty message for an input.
    Trigger(15, "tick", {{"t", OUT1}}, &input);
    auto tick = NextPost();
    ASSERT_TRUE(tick);
    EXPECT_EQ(tick->getType(), OUT1);
    EXPECT_TRUE(PostsWithin(300).empty());
}

TEST_F(CrankNode, PingCountsBallsAndEndsTheRun) {
    AddComponent(21, "Ping", "Ping");
    SetInt(21, "Cycles", 2);
    SetInt(21, "Count", 3);
    SetInt(21, "Modules", 1);
    const std::vector<Post> posts = {{"Ball", BALL}, {"Done", DONE}};

    // A start sends the first ball; each ball comes back as a ball until the
    // sixth, which ends the run with Done.
    Trigger(21, "Start", posts, nullptr);
    auto out = NextPost();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getType(), BALL);
    for (int ball = 1; ball <= 6; ball++) {
        Trigger(21, "Ball", posts, nullptr);
        out = NextPost();
        ASSERT_TRUE(out) << ball;
        EXPECT_EQ(out->getType(), ball == 6 ? DONE : BALL) << ball;
    }
    // Any other trigger is logged and answered with nothing.
    Trigger(21, "Noise", posts, nullptr);
    EXPECT_TRUE(PostsWithin(300).empty());
    std::vector<std::string> lines = LogLines();
    EXPECT_TRUE(Logged(lines, "[Ping] Started running (internal)..."));
    EXPECT_TRUE(Logged(lines, "[Ping] Starting 2 cycles test..."));
    EXPECT_TRUE(Logged(lines, "[Ping] Got msg 3, avg msg time: "));
    EXPECT_TRUE(Logged(lines, "[Ping] Got msg 6, avg msg time: "));
    EXPECT_TRUE(Logged(lines, "[Ping] Got other message type '"));
}

TEST_F(CrankNode, PrintLogsEachTriggerNumbered) {
    AddComponent(31, "Printer", "Print");
    AddComponent(32, "Sender", "Simple");
    DataMessage input(T(5, 5), 32);
    input.setString("word", "hello");
    Trigger(31, "show", {{"p", OUT1}}, &input);
    auto out = NextPost();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getType(), OUT1);
    DataMessage plain(T(5, 6), 32);
    Trigger(31, "again", {}, &plain);  // no post record: nothing posted
    EXPECT_TRUE(PostsWithin(300).empty());

    std::vector<std::string> lines = LogLines();
    std::string firstLine, secondLine;
    for (const std::string& l : lines) {
        // Type names come from the node's maps; this node names none.
        if (l.find("[Printer] Trigger 'show' type '") == 0)
            firstLine = l;
        if (l.find("[Printer] Trigger 'again' type '") == 0)
            secondLine = l;
    }
    ASSERT_FALSE(firstLine.empty()) << Logged(lines, "[Printer] Trigger 'show'").message();
    ASSERT_FALSE(secondLine.empty());
    // The first line has no time difference and carries the user entries.
    EXPECT_NE(firstLine.find("[0]:\n"), std::string::npos) << firstLine;
    EXPECT_NE(firstLine.find("hello"), std::string::npos) << firstLine;
    EXPECT_NE(firstLine.find("from 'Sender'"), std::string::npos) << firstLine;
    // The second has no user entries and shows the time since the first.
    EXPECT_NE(secondLine.find("[1] ("), std::string::npos) << secondLine;
    EXPECT_EQ(secondLine.find('\n'), std::string::npos) << secondLine;
}

TEST_F(CrankNode, MessageTogglerFollowsItsState) {
    AddComponent(41, "Toggler", "MessageToggler");
    SetText(41, "SwitchKey", "state");
    SetText(41, "DefaultState", "open");
    AddComponent(42, "NoKey", "MessageToggler");

    const MyrType OPEN = T(9, 10), CLOSED = T(9, 11), NOSTATE = T(9, 12), ORDER_OPEN = T(9, 13),
                  ORDER_CLOSED = T(9, 14);
    const std::vector<Post> posts = {{"open", OPEN},
                                     {"closed", CLOSED},
                                     {"NoState", NOSTATE},
                                     {"Order_open", ORDER_OPEN},
                                     {"Order_closed", ORDER_CLOSED}};
    auto switchTo = [&](const char* state) {
        DataMessage m(T(5, 5), 0);
        m.setString("state", state);
        Trigger(41, "SwitchMessage", posts, &m);
    };
    DataMessage order(T(5, 7), 0);
    order.setString("item", "bread");

    // One input at a time: pool threads may hand queued inputs on in any order.
    auto expectPost = [&](const MyrType& type) {
        auto m = NextPost();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->getType(), type);
        if (type == ORDER_OPEN) {
            EXPECT_STREQ(m->getString("item"), "bread");
        }
    };
    auto expectNothing = [&] { EXPECT_TRUE(PostsWithin(250).empty()); };

    Trigger(41, "Ready", posts, nullptr);  // default state: open
    expectPost(OPEN);
    Trigger(41, "Order", posts, &order);
    expectPost(ORDER_OPEN);
    switchTo("closed");
    expectPost(CLOSED);
    switchTo("CLOSED");  // the same state
    expectNothing();
    Trigger(41, "Order", posts, &order);
    expectPost(ORDER_CLOSED);
    switchTo("");
    expectPost(NOSTATE);
    switchTo("");
    expectPost(NOSTATE);
    Trigger(41, "Order", posts, &order);  // Order_ has no record
    expectNothing();
    DataMessage unrelated(T(5, 5), 0);
    Trigger(41, "SwitchMessage", posts, &unrelated);  // no switch key entry
    expectNothing();

    // Without a switch key the crank refuses to start.
    Trigger(42, "Ready", posts, nullptr);
    EXPECT_TRUE(PostsWithin(200).empty());
    std::vector<std::string> lines = LogLines();
    EXPECT_TRUE(Logged(lines, "[NoKey] No SwitchKey parameter provided, cannot proceed without it"));
    EXPECT_TRUE(Logged(lines, "[Toggler] No post (Order_) found for current empty state"));
}

TEST_F(CrankNode, StatsLogRotatesAndFlushesOnThe21stPass) {
    char dirTemplate[] = "/tmp/zulta_statslog_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir(dirTemplate);
    struct DirGuard {
        std::string d;
        ~DirGuard() { utils::DeleteADir(d.c_str(), true); }
    } dirGuard{dir};
    std::string file = dir + "/a.stats";
    ASSERT_TRUE(utils::WriteAFile(file.c_str(), "old\n", 4, false));
    ASSERT_TRUE(utils::WriteAFile((file + ".1").c_str(), "older\n", 6, false));

    AddComponent(51, "Stats", "StatsLog");
    SetText(51, "OutputFile", file.c_str());
    SetText(51, "Rotate", "yes");
    SetText(51, "Replace", "yes");
    DataMessage input(T(5, 5), 0);
    Trigger(51, "tick", {}, &input);

    // The old file is moved to the first free number; the new file only
    // appears when the buffered line is flushed. The crank appends to its
    // log as a log is written (the file appears, then its line): what is
    // read is the file once it holds a whole line. Generous deadlines: a
    // busy machine or a sanitizer build runs the crank late.
    ASSERT_TRUE(WaitUntil([&] { return utils::DoesAFileExist((file + ".2").c_str()); }, 30000));
    EXPECT_EQ(utils::ReadAFileString((file + ".2").c_str()), "old\n");
    EXPECT_EQ(utils::ReadAFileString((file + ".1").c_str()), "older\n");
    EXPECT_FALSE(utils::DoesAFileExist(file.c_str()));
    std::string text;
    ASSERT_TRUE(WaitUntil(
        [&] {
            text = utils::DoesAFileExist(file.c_str()) ? utils::ReadAFileString(file.c_str()) : "";
            return !text.empty() && text.back() == '\n';
        },
        30000))
        << text;
    ASSERT_EQ(text.rfind("tick,", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), 8) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(CrankNode, MessageScriptPlaysTimedAndTriggeredTracks) {
    AddComponent(61, "Script", "MessageScript");
    SetText(61, "componentsetup",
            R"(<setup><track name="Timed"><post name="A" timems="200" key="n" value="5"
                  keytype="int"/><post name="B" timems="+200"/></track>
               <track name="Steps"><post name="A"/><post name="B"/></track></setup>)");
    const MyrType START = T(9, 20), END = T(9, 21), A = T(9, 22), B = T(9, 23);
    const std::vector<Post> posts = {{"TrackStart", START}, {"TrackEnd", END}, {"A", A}, {"B", B}};

    // A timed track started by name: TrackStart, A at ~200 ms, B at ~400 ms,
    // TrackEnd.
    uint64_t started = GetTimeNow();
    Trigger(61, "Timed", posts, nullptr);
    std::vector<MyrType> expected = {START, A, B, END};
    std::vector<int64_t> at;
    for (size_t i = 0; i < expected.size(); i++) {
        auto m = NextPost();
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(m->getType(), expected[i]) << i;
        at.push_back(GetTimeAge(started) / 1000);
        if (i == 0) {
            EXPECT_STREQ(m->getString("Track"), "Timed");
        }
        if (i == 1) {
            int64_t n = 0;
            EXPECT_TRUE(m->getInt("n", n));
            EXPECT_EQ(n, 5);
        }
    }
    // Never early; late only by what a busy machine adds.
    EXPECT_GE(at[1], 190);
    EXPECT_LT(at[1], 5000);
    EXPECT_GE(at[2], 390);
    EXPECT_LT(at[2], 5200);
    EXPECT_TRUE(PostsWithin(300).empty());  // posts without an interval fire once

    // A trigger track releases one post per input, round and round.
    Trigger(61, "Steps", posts, nullptr);
    EXPECT_TRUE(PostsWithin(200).empty());
    Trigger(61, "go", posts, nullptr);
    EXPECT_EQ(NextPosts(2), (std::vector<MyrType>{START, A}));
    Trigger(61, "go", posts, nullptr);
    EXPECT_EQ(NextPosts(2), (std::vector<MyrType>{B, END}));
    Trigger(61, "go", posts, nullptr);
    EXPECT_EQ(NextPosts(2), (std::vector<MyrType>{START, A}));
}

}  // namespace

namespace {

TEST_F(CrankNode, BitmapPosterPostsEachFileOnce) {
    char dirTemplate[] = "/tmp/zulta_bitmaps_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir(dirTemplate);
    struct DirGuard {
        std::string d;
        ~DirGuard() { utils::DeleteADir(d.c_str(), true); }
    } dirGuard{dir};
    for (uint32_t w : {2u, 3u}) {
        Bitmap bmp(w, 2);
        ASSERT_TRUE(bmp.saveToFile(utils::StringFormat("%s/img%u.bmp", dir.c_str(), w).c_str()));
    }
    ASSERT_TRUE(utils::WriteAFile((dir + "/broken.bmp").c_str(), "not a bitmap", 12, true));
    ASSERT_TRUE(utils::WriteAFile((dir + "/notes.txt").c_str(), "x", 1, false));

    AddComponent(71, "Poster", "BitmapPoster");
    SetText(71, "SourceDir", dir.c_str());
    SetInt(71, "Interval", 100);
    Trigger(71, "go", {{"Image", OUT1}}, nullptr);

    // Two images with serials 0 and 1, the broken file logged, then nothing.
    std::vector<std::pair<uint64_t, int64_t>> got;
    for (int i = 0; i < 2; i++) {
        auto m = NextPost();
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(m->getType(), OUT1);
        int64_t width = 0, height = 0;
        EXPECT_TRUE(m->getInt("Height", height));
        EXPECT_EQ(height, 2);
        ASSERT_TRUE(m->getInt("Width", width));
        uint32_t size = 0;
        EXPECT_NE(m->getData("VideoDataFrame", size), nullptr);
        EXPECT_EQ(size, (uint32_t)(width * 2 * 4));
        std::string name = m->getString("Filename") ? m->getString("Filename") : "";
        EXPECT_EQ(name, utils::StringFormat("%s/img%lld.bmp", dir.c_str(), (long long)width));
        got.emplace_back(m->getSerial(), width);
    }
    EXPECT_EQ(got[0].first, 0u);
    EXPECT_EQ(got[1].first, 1u);
    EXPECT_NE(got[0].second, got[1].second);
    EXPECT_TRUE(PostsWithin(500).empty());
    EXPECT_TRUE(Logged(LogLines(), "/broken.bmp' isn't a valid BMP file"));
}

TEST_F(CrankNode, SignalPingAndPongTimeRoundTrips) {
    AddComponent(81, "SigPing", "SignalPing");
    AddComponent(82, "SigPong", "SignalPong");
    SetInt(81, "Cycles", 3);
    const MyrType TO_PONG = T(9, 30), TO_PING = T(9, 31);
    // The pong side needs a current trigger for its signal records.
    Trigger(82, "any", {}, nullptr, {{"Input", TO_PONG}, {"Output", TO_PING}});
    utils::Sleep(200);
    Trigger(81, "Start", {{"done", OUT1}}, nullptr, {{"Output", TO_PONG}, {"Input", TO_PING}});
    // Two returned signals are answered with new ones, the third ends in a post.
    auto done = NextPost(5000);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->getType(), OUT1);
    EXPECT_TRUE(PostsWithin(500).empty());
    EXPECT_TRUE(Logged(LogLines(), "[SigPing] Emitting signal [0]..."));
}

}  // namespace

namespace {

TEST_F(CrankNode, SimpleLogsCountsOnlyForPrintYes) {
    AddComponent(101, "Loud", "Simple");
    AddComponent(102, "Quiet", "Simple");
    SetText(101, "Print", "yes");
    SetText(102, "Print", "Yes");
    DataMessage input(T(5, 5), 0);
    for (uint32_t comp : {101u, 102u}) {
        Trigger(comp, "x", {{"a", OUT1}, {"b", OUT2}}, &input);
        EXPECT_EQ(NextPosts(2).size(), 2u);
        Trigger(comp, "x", {{"a", OUT1}}, &input);
        EXPECT_EQ(NextPosts(1).size(), 1u);
        Trigger(comp, "x", {}, &input);  // no post record
        EXPECT_TRUE(PostsWithin(300).empty());
    }
    std::vector<std::string> lines = LogLines();
    EXPECT_TRUE(Logged(lines, "[Loud] Posted 2 output messages"));
    EXPECT_TRUE(Logged(lines, "[Loud] Posted one output message"));
    EXPECT_TRUE(Logged(lines, "[Loud] Posted no messages (-2)"));
    EXPECT_TRUE(Logged(lines, "[Quiet] Posted no messages (-2)"));
    EXPECT_FALSE(Logged(lines, "[Quiet] Posted 2"));
    EXPECT_FALSE(Logged(lines, "[Quiet] Posted one"));
}

TEST_F(CrankNode, RetrieveAndQueryTestsRunRoundsOnTheirOwn) {
    AddComponent(91, "Retriever", "RetrieveTest");
    AddComponent(92, "Asker", "QueryTest");
    SetInt(91, "Cycles", 1);
    const std::vector<Post> posts = {{"Ball", BALL}, {"Done", DONE}};

    // The first round runs about a second after the crank starts, without a
    // start trigger; its retrieves and catalogue calls fail (no records here).
    uint64_t started = GetTimeNow();
    Trigger(91, "other", posts, nullptr);
    Trigger(92, "other", {}, nullptr);
    auto done = NextPost(4000);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->getType(), DONE);
    EXPECT_GE(GetTimeAge(started), 900000);
    // No further round without a start trigger.
    EXPECT_TRUE(PostsWithin(1500).empty());

    // A start sends ten balls counted 0 to 9 and a round a second later.
    Trigger(91, "Start", posts, nullptr);
    for (int64_t i = 0; i < 10; i++) {
        auto ball = NextPost();
        ASSERT_TRUE(ball) << i;
        EXPECT_EQ(ball->getType(), BALL);
        int64_t count = -1;
        EXPECT_TRUE(ball->getInt("count", count));
        EXPECT_EQ(count, i);
    }
    done = NextPost(4000);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->getType(), DONE);

    std::vector<std::string> lines = LogLines();
    EXPECT_TRUE(Logged(lines, "[Retriever] Started running, 1 steps..."));
    EXPECT_TRUE(Logged(lines, "[Retriever] Retrieve 'r1' failed (3)..."));
    EXPECT_TRUE(Logged(lines, "[Retriever] Retrieve 'r3' failed (3)..."));
    EXPECT_TRUE(Logged(lines, "[Retriever] Retrieve 'write' failed to data catalog (3)..."));
    // The query test asks about once a second while no input comes.
    size_t queries = 0;
    for (const std::string& l : lines)
        if (l == "[Asker] Query failed (3) for catalog...")
            queries++;
    EXPECT_GE(queries, 2u);
}

}  // namespace
