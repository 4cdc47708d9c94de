// Self-test "subscriptions": record XML round trips, post content, packed
// trigger lookups and lookup throughput.
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <zulta/DataMessage.h>
#include <zulta/Subscriptions.h>
#include <zulta/UnitTestFramework.h>
#include <zulta/Utils.h>

namespace tevaku {

namespace {

// Fails the running test with the text and returns false from the enclosing function, so it serves
// only in functions returning bool; the do/while(0) lets it stand as one statement after an if.
#define SUBS_CHECK(cond, text)                          \
    do {                                                \
        if (!(cond)) {                                  \
            unittest::fail("Subscriptions test: %s\n", text); \
            return false;                               \
        }                                               \
    } while (0)

// Builds a three-level type from NOTYPE; the third level defaults to 0, so MakeType(3, 4) sets
// levels 3, 4 and 0.
MyrType MakeType(uint16_t a, uint16_t b, uint16_t c = 0) {
    MyrType t = NOTYPE;
    t.setLevel(0, a);
    t.setLevel(1, b);
    t.setLevel(2, c);
    return t;
}

bool XmlRoundTrips() {
    FilterSpec f;
    // Zeroed first so the char fields end in terminators and every byte not set below has a known
    // value when toXML reads it.
    std::memset(&f, 0, sizeof(f));
    f.filter = TRIGGERFILTER_EQUALS;
    f.time = 123;
    std::strcpy(f.key, "fkey");
    std::strcpy(f.value, "fval");
    FilterSpec f2;
    std::memset(&f2, 0, sizeof(f2));
    // f2 starts zeroed, so every field the next check finds set came from parsing the XML of f.
    SUBS_CHECK(f2.fromXML(f.toXML().c_str()), "filter fromXML failed");
    // The filter is compared with the literal 2, so this check holds only while
    // TRIGGERFILTER_EQUALS is 2.
    SUBS_CHECK(f2.filter == 2 && f2.time == 123 && std::strcmp(f2.key, "fkey") == 0 &&
                   std::strcmp(f2.value, "fval") == 0,
               "filter round-trip mismatch");

    SignalSpec s;
    std::memset(&s, 0, sizeof(s));
    s.type = MakeType(3, 4);
    std::strcpy(s.name, "sig");
    SignalSpec s2;
    std::memset(&s2, 0, sizeof(s2));
    SUBS_CHECK(s2.fromXML(s.toXML().c_str()), "signal fromXML failed");
    SUBS_CHECK(s2.type == s.type && std::strcmp(s2.name, "sig") == 0,
               "signal round-trip mismatch");
    return true;
}

bool PostContent() {
    // Taken zeroed from the heap; fields not set below, such as context, ttl and policy, read as
    // zero.
    PostSpec* p = static_cast<PostSpec*>(std::calloc(1, sizeof(PostSpec)));
    p->to = 7;
    p->type = MakeType(1, 2, 3);
    std::strcpy(p->name, "post1");
    std::strcpy(p->content, "||S||s_key||s_val||I||i_key||42||F||f_key||1.5");
    p->contentCount = 3;
    bool ok = p->toXML().find("post1") != std::string::npos;
    DataMessage msg(CTRL_TEST, 0);
    uint32_t n = p->addContentToMsg(&msg);
    // Freed before any check, since a failing SUBS_CHECK returns at once; ok and n already hold
    // what the checks need.
    std::free(p);
    SUBS_CHECK(ok, "post XML lacks its name");
    SUBS_CHECK(n == 3, "addContentToMsg count");
    const char* sv = msg.getString("s_key");
    SUBS_CHECK(sv && std::strcmp(sv, "s_val") == 0, "content text entry");
    int64_t iv = 0;
    SUBS_CHECK(msg.getInt("i_key", iv) && iv == 42, "content integer entry");
    double fv = 0;
    // A range, not equality, so the check does not rest on the exact double that the text "1.5"
    // parses to.
    SUBS_CHECK(msg.getDouble("f_key", fv) && fv > 1.4 && fv < 1.6, "content float entry");
    return true;
}

// A zeroed block with one filter, retrieve and query, two posts, two signals.
TriggerSpec* BuildTrigger() {
    // Sizes the block for 1 filter, 1 retrieve, 1 query, 2 posts and 2 signals; CheckTrigger
    // expects this to come to 17316 bytes.
    uint64_t size = TriggerSpec::CalcSize(1, 1, 1, 2, 2);
    TriggerSpec* t = static_cast<TriggerSpec*>(std::calloc(1, size));
    // reset stores the block size, which CheckTrigger reads back as t->size.
    t->reset(uint32_t(size));
    t->id = 99;
    t->componentID = 5;
    t->type = MakeType(10, 20);
    std::strcpy(t->name, "mytrigger");
    // The counts are set before any accessor is called, since the accessors return null for an
    // index at or past its count.
    t->filterCount = 1;
    t->retrieveCount = 1;
    t->queryCount = 1;
    t->postCount = 2;
    t->signalCount = 2;
    std::strcpy(t->getFilterSpec(0)->key, "fk");
    std::strcpy(t->getRetrieveSpec(0u)->name, "ret1");
    std::strcpy(t->getQuerySpec(0u)->name, "qry1");
    PostSpec* pa = t->getPostSpec(0u);
    std::strcpy(pa->name, "postA");
    pa->type = MakeType(1, 2);
    PostSpec* pb = t->getPostSpec(1u);
    std::strcpy(pb->name, "postB");
    pb->type = MakeType(1, 3);
    SignalSpec* sa = t->getSignalSpec(0u);
    std::strcpy(sa->name, "sigA");
    sa->type = MakeType(4, 5);
    SignalSpec* sb = t->getSignalSpec(1u);
    std::strcpy(sb->name, "sigB");
    sb->type = MakeType(4, 6);
    return t;
}

bool CheckTrigger(TriggerSpec* t) {
    char* base = reinterpret_cast<char*>(t);
    // The expected offsets fix the packed layout: records follow the header in the order filter,
    // retrieve, query, post, signal, and the two posts lie 12160 - 7584 = 4576 bytes apart.
    SUBS_CHECK(t->size == 17316, "packed size");
    SUBS_CHECK((char*)t->getFilterSpec(0) == base + 416, "getFilterSpec(0) offset");
    SUBS_CHECK((char*)t->getRetrieveSpec(0u) == base + 1720, "getRetrieveSpec(0) offset");
    SUBS_CHECK((char*)t->getQuerySpec(0u) == base + 4440, "getQuerySpec(0) offset");
    SUBS_CHECK((char*)t->getPostSpec(0u) == base + 7584, "getPostSpec(0) offset");
    SUBS_CHECK((char*)t->getPostSpec(1u) == base + 12160, "getPostSpec(1) offset");
    SUBS_CHECK((char*)t->getSignalSpec(0u) == base + 16736, "getSignalSpec(0) offset");
    SUBS_CHECK((char*)t->getSignalSpec(1u) == base + 17026, "getSignalSpec(1) offset");
    // An index equal to its count gives null for every kind.
    SUBS_CHECK(!t->getFilterSpec(1) && !t->getRetrieveSpec(1u) && !t->getQuerySpec(1u) &&
                   !t->getPostSpec(2u) && !t->getSignalSpec(2u),
               "out-of-range index not null");

    SUBS_CHECK(t->getRetrieveSpec("ret1") == t->getRetrieveSpec(0u), "getRetrieveSpec(name) miss");
    SUBS_CHECK(t->getQuerySpec("qry1") == t->getQuerySpec(0u), "getQuerySpec(name) miss");
    SUBS_CHECK(t->getPostSpec("postB") == t->getPostSpec(1u), "getPostSpec(name) miss");
    // POSTA must find postA: name lookup ignores case.
    SUBS_CHECK(t->getPostSpec("POSTA") == t->getPostSpec(0u), "getPostSpec(name) case");
    SUBS_CHECK(t->getSignalSpec("sigB") == t->getSignalSpec(1u), "getSignalSpec(name) miss");
    SUBS_CHECK(!t->getPostSpec("nope") && !t->getSignalSpec("nope") &&
                   !t->getRetrieveSpec("nope") && !t->getQuerySpec("nope"),
               "name lookup false hit");

    SUBS_CHECK(t->getPostSpec(MakeType(1, 2)) == t->getPostSpec(0u), "getPostSpec(type) 1.2");
    SUBS_CHECK(t->getPostSpec(MakeType(1, 3)) == t->getPostSpec(1u), "getPostSpec(type) 1.3");
    SUBS_CHECK(!t->getPostSpec(MakeType(9, 9)), "getPostSpec(type) 9.9 hit");
    SUBS_CHECK(t->getSignalSpec(MakeType(4, 5)) == t->getSignalSpec(0u),
               "getSignalSpec(type) 4.5");

    // A null name lists every post; each getPostSpecs list is allocated for the caller, who
    // deletes it, here before the check so a failure does not leak it.
    std::list<PostSpec*>* all = t->getPostSpecs((const char*)nullptr);
    size_t allCount = all->size();
    delete all;
    SUBS_CHECK(allCount == 2, "getPostSpecs(null) count");
    std::list<PostSpec*>* named = t->getPostSpecs("postA");
    bool namedOk = named->size() == 1 && named->front() == t->getPostSpec(0u);
    delete named;
    SUBS_CHECK(namedOk, "getPostSpecs(name)");
    // 0xFFFF as the second level matches any value there, so both 1.2 and 1.3 are listed.
    std::list<PostSpec*>* wild = t->getPostSpecs(MakeType(1, 0xFFFF));
    size_t wildCount = wild->size();
    delete wild;
    SUBS_CHECK(wildCount == 2, "getPostSpecs(wildcard type)");

    std::string xml = t->toXML();
    SUBS_CHECK(xml.find("mytrigger") != std::string::npos &&
                   xml.find("postA") != std::string::npos &&
                   xml.find("sigA") != std::string::npos,
               "trigger XML incomplete");
    return true;
}

bool LookupThroughput(TriggerSpec* t) {
    // 200000 rounds of two lookups give 400000 expected hits.
    const uint32_t rounds = 200000;
    uint32_t hits = 0;
    auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < rounds; i++) {
        if (t->getPostSpec("postB"))
            hits++;
        if (t->getSignalSpec("sigB"))
            hits++;
    }
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count();
    SUBS_CHECK(hits == 2 * rounds, "lookup throughput misses");
    // Skipped when the clock shows no elapsed time, to avoid dividing by zero; 400000 lookups in
    // 20000 us report 20000000 ops/s.
    if (us > 0)
        unittest::metric("name_lookup", (2.0 * rounds) / us * 1000000.0, "ops/s", true);
    unittest::detail("trigger name lookups: %u in %.0f us\n", 2 * rounds, us);
    return true;
}

// Runs the stages in order and stops at the first failure; each progress call marks the percentage
// reached.
bool SubscriptionsSelfTest() {
    unittest::progress(10, "subRec XML round-trip");
    if (!XmlRoundTrips())
        return false;
    unittest::progress(25, "post content -> message");
    if (!PostContent())
        return false;
    unittest::progress(45, "packed trigger accessors");
    TriggerSpec* t = BuildTrigger();
    bool ok = CheckTrigger(t);
    if (ok) {
        unittest::progress(80, "lookup throughput");
        ok = LookupThroughput(t);
    }
    // t is freed whether the checks passed or failed, and LookupThroughput runs only on a trigger
    // that passed CheckTrigger.
    std::free(t);
    if (!ok)
        return false;
    unittest::progress(100, "done");
    return true;
}

#undef SUBS_CHECK

}  // namespace

bool TriggerSpec::UnitTest() { return SubscriptionsSelfTest(); }

// Adds TriggerSpec::UnitTest to the runner returned by instance() under the name "subscriptions".
void Register_Subscriptions_Tests() {
    UnitTestRunner::instance().registerTest(
        "subscriptions", TriggerSpec::UnitTest,
        "Trigger/filter/retrieve/query/post/signal subRec lookup and XML", "core", true);
}

}  // namespace tevaku
