// Self-test of the component table: records, private data, parameters,
// accessors, packing integrity, statistics rings and the name maps.
#include <cstring>
#include <string>

#include <zulta/ComponentMemory.h>
#include <zulta/DataMapsMemory.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrTime.h>
#include <zulta/UnitTestFramework.h>

namespace tevaku {

namespace {

// Records only the first failed condition and then stays false, so later checks add no further
// failure messages. The condition is still computed before the call, so any calls inside it keep
// running. The return value lets callers stop early.
struct Check {
    bool ok = true;
    bool operator()(bool cond, const char* text) {
        if (ok && !cond) {
            unittest::fail("%s", text);
            ok = false;
        }
        return ok;
    }
};

// Runs on component 1, which the caller must have created beforehand. It stores two keys, then
// rewrites one with a longer value, and checks that the other key and the delete behave correctly.
bool PrivateDataSteps(ComponentMemory* cm, Check& check) {
    for (const char* key : {"Private0", "Private1"})
        check(cm->setPrivateData(1, key, "Test", 5, "text"), "Private data: set failed");
    // The stored size is the byte count passed in, so "Test" with length 5 includes its
    // terminating NUL.
    check(cm->getPrivateDataSize(1, "Private1") == 5, "Private data: size should be 5");
    char buf[16] = {0};
    check(cm->getPrivateData(1, "Private1", buf, sizeof(buf)) && strcmp(buf, "Test") == 0,
          "Private data: read back failed");
    // Replaces the 5-byte value with a 6-byte one. The read of Private0 that follows confirms the
    // longer rewrite did not disturb the neighbouring key.
    check(cm->setPrivateData(1, "Private1", "Test2", 6, nullptr), "Private data: rewrite failed");
    check(cm->getPrivateDataSize(1, "Private1") == 6, "Private data: size should be 6");
    check(cm->getPrivateData(1, "Private1", buf, sizeof(buf)) && strcmp(buf, "Test2") == 0,
          "Private data: read back after rewrite failed");
    check(cm->getPrivateData(1, "Private0", buf, sizeof(buf)) && strcmp(buf, "Test") == 0,
          "Private data: neighbour changed");
    // A size of 0 is how the test detects that a deleted key is gone.
    check(cm->deletePrivateData(1, "Private0") && cm->getPrivateDataSize(1, "Private0") == 0,
          "Private data: delete failed");
    return check.ok;
}

// Covers string, integer and float parameters on component 1: creation, duplicates, bounded
// tweaks, overwrite and reset.
bool ScalarParameterSteps(ComponentMemory* cm, Check& check) {
    check(cm->createParameter(1, "Param1", "Test", nullptr), "Param1: create failed");
    check(cm->getParameterValueSize(1, "Param1") == 5, "Param1: value size should be 5");
    check(cm->getParameterString(1, "Param1") == "Test", "Param1: read back failed");
    // The name already exists as a string parameter, so a second create under that name must fail,
    // even with a different type.
    check(!cm->createParameter(1, "Param1", static_cast<int64_t>(1), 0, 10, 1),
          "Param1: duplicate create accepted");
    // Value 5, range 0 to 10, step 1. A tweak moves by count times step: 5 + 2 = 7, then 7 - 4 =
    // 3, then 3 + 8 = 11 falls outside the range, so it is refused and the value stays 3.
    check(cm->createParameter(1, "Param2", static_cast<int64_t>(5), 0, 10, 1),
          "Param2: create failed");
    check(cm->tweakParameter(1, "Param2", 2) && cm->getParameterInt(1, "Param2") == 7,
          "Param2: tweak +2 should give 7");
    check(cm->tweakParameter(1, "Param2", -4) && cm->getParameterInt(1, "Param2") == 3,
          "Param2: tweak -4 should give 3");
    check(!cm->tweakParameter(1, "Param2", 8) && cm->getParameterInt(1, "Param2") == 3,
          "Param2: tweak +8 should be refused");
    // 1.5 + 2 × 0.25 = 2.0 lands exactly on the upper bound and is accepted, so the bound is
    // inclusive. Exact float comparison is fine here because 0.25 is exact in binary.
    check(cm->createParameter(1, "Param3", 1.5, 0.0, 2.0, 0.25), "Param3: create failed");
    check(cm->tweakParameter(1, "Param3", 2) && cm->getParameterFloat(1, "Param3") == 2.0,
          "Param3: tweak should reach 2.0");
    // After the value is overwritten with a longer string, a reset still returns "Test". The value
    // given at creation is therefore kept apart from the current value.
    check(cm->setParameter(1, "Param1", "Longer text") &&
              cm->getParameterString(1, "Param1") == "Longer text",
          "Param1: set longer value failed");
    check(cm->resetParameter(1, "Param1") && cm->getParameterString(1, "Param1") == "Test",
          "Param1: reset failed");
    return check.ok;
}

// A collection parameter holds a list plus a current index, and reads return the element at that
// index. With index 2, {1,2,3,4,5} reads 3. A tweak of +2 moves to index 4 (value 5). A tweak of
// -5 would reach index -1 and is refused.
bool CollectionParameterSteps(ComponentMemory* cm, Check& check) {
    int64_t ints[5] = {1, 2, 3, 4, 5};
    check(cm->createParameter(1, "Param4", ints, 5, 2) && cm->getParameterInt(1, "Param4") == 3,
          "Param4: collection should read 3");
    check(cm->tweakParameter(1, "Param4", 2) && cm->getParameterInt(1, "Param4") == 5,
          "Param4: tweak +2 should read 5");
    check(!cm->tweakParameter(1, "Param4", -5), "Param4: tweak -5 should be refused");
    // Five NUL-separated strings; the literal supplies the final NUL. Index 2 selects "Test3", and
    // +2 reaches "Test5", the last element.
    const char strs[] = "Test1\0Test2\0Test3\0Test4\0Test5";
    check(cm->createParameter(1, "Param5", strs, 5, 2) &&
              cm->getParameterString(1, "Param5") == "Test3",
          "Param5: collection should read Test3");
    check(cm->tweakParameter(1, "Param5", 2) && cm->getParameterString(1, "Param5") == "Test5",
          "Param5: tweak +2 should read Test5");
    check(!cm->tweakParameter(1, "Param5", -5), "Param5: tweak -5 should be refused");
    // Minimum and maximum are both 0 here. The test expects that to mean no bound, so a step of
    // 1000 must be accepted.
    check(cm->createParameter(1, "Param6", static_cast<int64_t>(0), 0, 0, 1) &&
              cm->tweakParameter(1, "Param6", 1000),
          "Param6: unbounded parameter should accept any step");
    return check.ok;
}

// Creates components 10 to 15, each with a private value of its own size. It then grows one value,
// destroys one component, and rechecks every survivor's bytes and name after each change.
bool ArenaSteps(ComponentMemory* cm, Check& check) {
    // Builds a string of the requested size filled with '.', with the formatted header overwriting
    // its start.
    auto payload = [](int i, uint64_t size, const char* fmt) {
        std::string s(size, '.');
        std::string head = utils::StringFormat(fmt, i);
        s.replace(0, head.size(), head);
        return s;
    };
    std::string data[6];
    uint32_t existing = 0;
    for (int i = 0; i < 6; i++) {
        std::string name = utils::StringFormat("Comp%d", i);
        // Sizes run from 64 + 24×0 = 64 up to 64 + 24×5 = 184 bytes.
        data[i] = payload(i, 64 + 24 * i, "DATA-%d");
        check(cm->createComponent(10 + i, COMP_MODULE, 0, 0, name.c_str(), 512, 0, 0, 0, existing) &&
                  cm->confirmComponentID(10 + i) &&
                  cm->setPrivateData(10 + i, "P", data[i].data(), data[i].size(), nullptr),
              "Arena: create failed");
    }
    // getPrivateDataCopy returns a new[] buffer that the caller must delete[]. An empty expected
    // entry marks a destroyed component and is skipped.
    auto verify = [&](const char* text) {
        for (int i = 0; i < 6; i++) {
            if (data[i].empty())
                continue;
            std::string name = utils::StringFormat("Comp%d", i);
            uint64_t size = 0;
            char* got = cm->getPrivateDataCopy(10 + i, "P", size);
            bool same = got && size == data[i].size() && memcmp(got, data[i].data(), size) == 0;
            delete[] got;
            check(same && cm->getComponentNameString(10 + i) == name, text);
        }
    };
    verify("Arena: data wrong after create");
    // Growing component 11 from 88 to 2000 bytes checks that a large resize leaves the other
    // components' data and names intact.
    data[1] = payload(1, 2000, "BIGDATA-%d");
    check(cm->setPrivateData(11, "P", data[1].data(), data[1].size(), nullptr),
          "Arena: growing data of 11 failed");
    verify("Arena: data wrong after growth");
    check(cm->destroyComponent(12), "Arena: destroying 12 failed");
    // Clearing the expected copy makes verify skip component 12, which no longer has data to
    // compare.
    data[2].clear();
    char name[32];
    check(!cm->getComponentName(12, name, sizeof(name)), "Arena: 12 still has a name");
    verify("Arena: data wrong after destroy");
    return check.ok;
}

// Component 20 gets one call carrying both an inbound and an outbound message, then twelve more
// inbound-only calls. The test checks the counters and that the recent-inbound ring keeps only the
// newest messages.
bool StatsSteps(ComponentMemory* cm, Check& check) {
    uint32_t existing = 0;
    if (!check(cm->createComponent(20, COMP_MODULE, 0, 2, "StatComp", 256, 0, 0, 0, existing),
               "Stats: create failed"))
        return false;
    DataMessage in(CTRL_TEST, 1), out(CTRL_TEST, 2);
    in.setString("K", "in");
    out.setString("K", "out");
    // After this single call the expected totals are: one in, one out, run 1, cycle 2, CPU 100.
    cm->addComponentStats(20, 3, 100, &in, &out, 1, 2);
    ComponentStats s = cm->getComponentStats(20);
    if (s.msgInCount != 1 || s.msgOutCount != 1 || s.runCount != 1 || s.cycleCount != 2 ||
        s.usageCPUTicks != 100) {
        unittest::fail("Stats: counters wrong (in=%llu out=%llu run=%llu cyc=%llu cpu=%llu)",
                       static_cast<unsigned long long>(s.msgInCount),
                       static_cast<unsigned long long>(s.msgOutCount),
                       static_cast<unsigned long long>(s.runCount),
                       static_cast<unsigned long long>(s.cycleCount),
                       static_cast<unsigned long long>(s.usageCPUTicks));
        // Clearing check.ok as well as returning makes the caller skip every later section.
        return check.ok = false;
    }
    // Twelve more inbound messages with no outbound message and zero CPU, so msgInCount should
    // reach 1 + 12 = 13.
    for (int seq = 1; seq <= 12; seq++) {
        DataMessage m(CTRL_TEST, 1);
        m.setInt("Seq", seq);
        cm->addComponentStats(20, 3, 0, &m, nullptr, 0, 0);
    }
    s = cm->getComponentStats(20);
    if (s.msgInCount != 13) {
        unittest::fail("Stats: msgInCount %llu (want 13)",
                       static_cast<unsigned long long>(s.msgInCount));
        return check.ok = false;
    }
    // Sized 13 so a Seq value indexes directly; index 0 stays unused.
    bool seen[13] = {false};
    int held = 0;
    // Slots are STATSMSGSLOTSIZE bytes apart, and unreadable slots are skipped. The test expects
    // exactly ten readable slots: the ten newest of the 13 inbound messages, Seq 3 to 12. The
    // first "in" message and Seq 1 and 2 must be gone.
    for (uint32_t i = 0; i < STATSMSGSLOTS; i++) {
        const char* slotPtr = s.recentInMsg + i * STATSMSGSLOTSIZE;
        if (!RecentMessageReadable(slotPtr))
            continue;
        held++;
        DataMessage m(slotPtr);
        int64_t seq = m.getInt("Seq");
        if (seq >= 1 && seq <= 12)
            seen[seq] = true;
    }
    if (held != 10) {
        unittest::fail("Stats: ring holds %d messages (want 10)", held);
        return check.ok = false;
    }
    if (seen[1] || seen[2]) {
        unittest::fail("Stats: ring did not evict oldest (Seq 1/2 still present)");
        return check.ok = false;
    }
    for (int seq = 3; seq <= 12; seq++) {
        if (!seen[seq]) {
            unittest::fail("Stats: ring missing recent message Seq %d", seq);
            return check.ok = false;
        }
    }
    return true;
}

}  // namespace

// Builds a MemoryManager and runs each section in order, each gated on check.ok. Component 1 from
// the first section is shared by the private-data and parameter sections. cm and maps are fields
// of the manager and are used only until it is deleted.
bool ComponentMemory::UnitTest() {
    unittest::progress(5, "memory manager init");
    MemoryManager* manager = new MemoryManager();
    if (!manager->create(0, 100000, 2, 1024, 65536, 50000000, 1000000000ULL, false)) {
        delete manager;
        unittest::fail("MemoryManager create(0) failed");
        return false;
    }
    ComponentMemory* cm = manager->componentMemory;
    Check check;
    uint32_t existing = 0, id = 0;

    unittest::progress(15, "component create and lookup");
    check(cm->createComponent(1, COMP_MODULE, 0, 1, "TestComponent", 1024, 0, 0, 0, existing) &&
              cm->confirmComponentID(1),
          "Component create failed");
    // The lower-case query finds "TestComponent", so name lookup ignores case.
    check(cm->getComponentID("testcomponent", id) && id == 1, "Component id lookup failed");
    check(cm->getComponentNameString(1) == "TestComponent", "Component name lookup failed");

    if (check.ok) {
        unittest::progress(30, "private data");
        PrivateDataSteps(cm, check);
    }
    if (check.ok) {
        unittest::progress(45, "scalar parameters");
        ScalarParameterSteps(cm, check);
    }
    if (check.ok) {
        unittest::progress(60, "ranged and collection parameters");
        CollectionParameterSteps(cm, check);
    }
    if (check.ok) {
        unittest::progress(66, "location/flags/bounds accessors");
        // The checks below tie this call's arguments to the accessors: 1 allows migration, 2 is
        // the self-trigger, and 3 and 4 are the node and process IDs.
        check(cm->createComponent(7, COMP_MODULE, 1, 2, "LocComp", 256, 3, 4, 0, existing),
              "Accessors: create failed");
        uint16_t node = 0, proc = 0;
        check(cm->getComponentLocation(7, node, proc) && node == 3 && proc == 4,
              "Accessors: location wrong");
        check(cm->updateComponentLocation(7, 5, 6) && cm->getComponentNodeID(7) == 5 &&
                  cm->getComponentProcessID(7) == 6,
              "Accessors: moved location wrong");
        check(cm->canComponentMigrate(7) && cm->getComponentSelfTrigger(7) == 2,
              "Accessors: policy or self-trigger wrong");
        // node and proc still held 5 and 6 (or 3 and 4). Expecting 0 here checks that a failed
        // lookup resets both outputs.
        check(!cm->getComponentLocation(999999, node, proc) && node == 0 && proc == 0,
              "Accessors: id 999999 should fail");
        check(cm->getComponentSelfTrigger(0) == 0, "Accessors: id 0 should give 0");
    }
    if (check.ok) {
        unittest::progress(70, "multi-component arena integrity");
        ArenaSteps(cm, check);
    }
    if (check.ok) {
        unittest::progress(73, "component stats ring");
        StatsSteps(cm, check);
    }
    if (check.ok) {
        unittest::progress(74, "name lookup");
        check(cm->createComponent(30, COMP_MODULE, 0, 0, "Alpha", 128, 0, 0, 0, existing) &&
                  cm->confirmComponentID(30) &&
                  cm->createComponent(31, COMP_MODULE, 0, 0, "Beta", 128, 0, 0, 0, existing) &&
                  cm->confirmComponentID(31),
              "Name lookup: create failed");
        check(cm->getComponentID("Beta", id) && id == 31 && cm->getComponentID("alpha", id) &&
                  id == 30,
              "Name lookup: wrong ids");
        check(!cm->getComponentID("DoesNotExist", id), "Name lookup: unknown name found");
    }
    // Type levels and tags use the same create-then-confirm pattern as components, with 16-bit and
    // 32-bit IDs respectively.
    DataMapsMemory* maps = manager->dataMapsMemory;
    if (check.ok) {
        unittest::progress(75, "type levels");
        uint16_t existing16 = 0, tid = 0;
        char name[64];
        check(maps->createNewTypeLevel(1, "Type1", 0, existing16) && maps->confirmTypeLevelID(1) &&
                  maps->createNewTypeLevel(2, "Type2", 0, existing16) &&
                  maps->confirmTypeLevelID(2),
              "Type levels: create failed");
        check(maps->getTypeLevelID("Type2", tid) && tid == 2 &&
                  maps->getTypeLevelName(1, name, sizeof(name)) && strcmp(name, "Type1") == 0,
              "Type levels: round trip failed");
    }
    if (check.ok) {
        unittest::progress(88, "tags");
        uint32_t existing32 = 0, tag = 0;
        char name[64];
        check(maps->createNewTag(1, "Tag1", 0, existing32) && maps->confirmTagID(1) &&
                  maps->createNewTag(2, "Tag2", 0, existing32) && maps->confirmTagID(2),
              "Tags: create failed");
        check(maps->getTagID("Tag2", tag) && tag == 2 && maps->getTagName(1, name, sizeof(name)) &&
                  strcmp(name, "Tag1") == 0,
              "Tags: round trip failed");
    }
    // Deleting the manager also releases the memory behind cm and maps, so neither may be used
    // after this line.
    delete manager;
    unittest::progress(100, "done");
    return check.ok;
}

void Register_ComponentMemory_Tests() {
    UnitTestRunner::instance().registerTest(
        "componentmemory", &ComponentMemory::UnitTest,
        "Component memory: components, private data, parameters, type levels, tags", "memory",
        true);
}

}  // namespace tevaku
