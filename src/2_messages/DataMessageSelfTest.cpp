// DataMessage: embedded self-test, run by the self-test runner.
#include <zulta/DataMessage.h>

#include <cstring>
#include <map>
#include <string>

#include <zulta/UnitTestFramework.h>

namespace tevaku {

namespace {

// Ends the test at the first failed check with its failure text.
#define DM_CHECK(cond, text)                                \
    do {                                                    \
        if (!(cond)) {                                      \
            unittest::fail("DataMessage test: " text "\n"); \
            return false;                                   \
        }                                                   \
    } while (0)

// Checks the three constructors shown here. Each one must give a valid message, and the two
// checked for it must start with no user entries. Each check returns false at its first failure,
// through DM_CHECK.
bool StageConstruction() {
    unittest::progress(5, "construction and validity");
    {
        DataMessage m;
        DM_CHECK(m.isValid(), "default constructor invalid");
        // A default-constructed message counts as valid, so an empty message is not an error
        // state.
        DM_CHECK(m.getUserCount() == 0, "empty getUserCount != 0");
    }
    {
        DataMessage m(CTRL_TEST, 1);
        DM_CHECK(m.isValid() && m.getUserCount() == 0, "DataMessage(type, from) invalid");
    }
    {
        DataMessage m(CTRL_TEST, 1, 2, 1000, 5);
        DM_CHECK(m.isValid(), "DataMessage(type, from, to, ttl, priority) invalid");
    }
    return true;
}

bool StageSingleValues() {
    unittest::progress(20, "single-value read/write");
    // Writes one entry of each value kind under its own key, then reads each back through its
    // typed getter and its content type.
    DataMessage m(CTRL_TEST, 0);
    const char bytes[3] = {0x78, 0x79, 0x7A};
    DM_CHECK(m.setTime("T", 1234567890), "setTime failed");
    DM_CHECK(m.setString("S", "hello"), "setString failed");
    DM_CHECK(m.setInt("I", -42), "setInt failed");
    DM_CHECK(m.setDouble("D", 3.14), "setDouble failed");
    DM_CHECK(m.setFloat("F", 2.5), "setFloat failed");
    DM_CHECK(m.setData("B", bytes, 3), "setData failed");

    DM_CHECK(m.getTime("T") == 1234567890, "getTime mismatch");
    const char* s = m.getString("S");
    DM_CHECK(s && strcmp(s, "hello") == 0, "getString mismatch");
    int64_t iv = 0;
    DM_CHECK(m.getInt("I", iv) && iv == -42, "getInt mismatch");
    double dv = 0;
    // Doubles are compared within a narrow range rather than for equality, so a rounding
    // difference in storage does not fail the test.
    DM_CHECK(m.getDouble("D", dv) && dv >= 3.13 && dv <= 3.15, "getDouble mismatch");
    // The float is read back through a double out-parameter, so the bounds allow for float
    // rounding of the stored value.
    DM_CHECK(m.getFloat("F", dv) && dv >= 2.4000000953674316 && dv <= 2.5999999046325684,
             "getFloat mismatch");
    uint32_t size = 0;
    // The length comes back through size, and the bytes are compared with memcmp because the data
    // has no terminating zero.
    const char* b = m.getData("B", size);
    DM_CHECK(b && size == 3 && memcmp(b, bytes, 3) == 0, "getData mismatch");

    DM_CHECK(m.getContentType("T") == TIMEID, "getContentType T != TIMEID");
    DM_CHECK(m.getContentType("S") == CONSTCHARID, "getContentType S != CONSTCHARID");
    DM_CHECK(m.getContentType("I") == INTID, "getContentType I != INTID");
    DM_CHECK(m.getContentType("D") == DOUBLEID, "getContentType D != DOUBLEID");
    DM_CHECK(m.getContentType("B") == CHARDATAID, "getContentType B != CHARDATAID");

    DM_CHECK(m.hasKey("S") && m.hasString("S") && m.hasInteger("I") && m.hasFloat("D") &&
                 m.hasTime("T") && m.hasData("B"),
             "hasKey/hasString etc failed");
    DM_CHECK(m.getKeyType("S") == DataMessage::SINGLE && m.isSingleValue("S"),
             "getKeyType/isSingleValue failed");
    // The integer -42 is non-zero, so getAsBool is expected to give true for it.
    DM_CHECK(m.getAsBool("I"), "getAsBool failed");
    // Size is reset so that the check below can only pass if getDataCopy itself writes the length.
    size = 0;
    char* copy = m.getDataCopy("B", size);
    bool copyOk = copy && size == 3;
    // The copy is freed before the check, because a failing DM_CHECK returns at once and would
    // leak it.
    delete[] copy;
    DM_CHECK(copyOk, "getDataCopy failed");

    DataMessage* nested = new DataMessage(CTRL_TEST, 99);
    nested->setString("nested", "value");
    bool attached = m.setAttachedMessage("M", nested);
    // The nested message is deleted before the attached value is read back. The later checks
    // therefore pass only if m keeps its own bytes for key "M".
    delete nested;
    DM_CHECK(attached, "setAttachedMessage failed");
    DataMessage* back = m.getAttachedMessageCopy("M");
    if (!back || back->getUserCount() == 0) {
        // Deletes back before the forced failure, since DM_CHECK returns at once; back may be null
        // here.
        delete back;
        DM_CHECK(false, "getAttachedMessageCopy failed");
    }
    bool same = back->getAsString("nested") == "value";
    delete back;
    DM_CHECK(same, "attached message content mismatch");
    DM_CHECK(m.getContentType("M") == DATAMESSAGEID, "getContentType M != DATAMESSAGEID");
    DM_CHECK(m.hasMessage("M"), "hasMessage failed");
    return true;
}

bool StageArrays() {
    unittest::progress(40, "array access");
    // Array elements are written with three different kinds under one key, "arr", at indexes 0, 1
    // and 2.
    DataMessage m(CTRL_TEST, 0);
    // The int64_t cast matters because a bare 0 is also a null pointer constant. It keeps the call
    // from matching the map overload that takes a key text, as used at StageMaps.
    DM_CHECK(m.setTime(int64_t(0), "arr", 100), "setTime array failed");
    DM_CHECK(m.setString(1, "arr", "one"), "setString array failed");
    DM_CHECK(m.setInt(2, "arr", 999), "setInt array failed");
    DM_CHECK(m.getTime(int64_t(0), "arr") == 100, "getTime array mismatch");
    DM_CHECK(m.getAsString(1, "arr") == "one", "getAsString array mismatch");
    int64_t iv = 0;
    DM_CHECK(m.getInt(2, "arr", iv) && iv == 999, "getInt array mismatch");
    DM_CHECK(m.getKeyType("arr") == DataMessage::ARRAY && m.isArrayContent("arr"),
             "array key type failed");
    DM_CHECK(m.getArraySize("arr") != 0, "getArraySize failed");

    // The bulk setters take index/value pairs. Reading back by index checks both the values and
    // that exactly two elements exist.
    DM_CHECK(m.setTimeArray("tarr", {{0, 10}, {1, 20}}), "setTimeArray failed");
    DM_CHECK(m.setStringArray("sarr", {{0, "a"}, {1, "b"}}), "setStringArray failed");
    DM_CHECK(m.setIntArray("iarr", {{0, 1}, {1, 2}}), "setIntArray failed");
    DM_CHECK(m.setDoubleArray("darr", {{0, 1.1}, {1, 2.2}}), "setDoubleArray failed");

    auto t = m.getTimeArray("tarr");
    DM_CHECK(t.size() == 2 && t[0] == 10 && t[1] == 20, "getTimeArray mismatch");
    auto s = m.getAsStringArray("sarr");
    DM_CHECK(s.size() == 2 && s[0] == "a" && s[1] == "b", "getAsStringArray mismatch");
    auto i = m.getIntArray("iarr");
    DM_CHECK(i.size() == 2 && i[0] == 1 && i[1] == 2, "getIntArray mismatch");
    auto d = m.getDoubleArray("darr");
    DM_CHECK(d.size() == 2 && d[0] >= 1.0 && d[0] <= 1.2 && d[1] >= 2.1 && d[1] <= 2.3,
             "getDoubleArray mismatch");
    return true;
}

bool StageMaps() {
    unittest::progress(55, "map access");
    // A map element is addressed by an element name followed by the map's key. For example, "x" in
    // map "m" holds time 200.
    DataMessage m(CTRL_TEST, 0);
    DM_CHECK(m.setTime("x", "m", 200), "setTime map failed");
    DM_CHECK(m.setString("y", "m", "mapval"), "setString map failed");
    DM_CHECK(m.setInt("z", "m", -7), "setInt map failed");
    DM_CHECK(m.getTime("x", "m") == 200, "getTime map mismatch");
    DM_CHECK(m.getAsString("y", "m") == "mapval", "getAsString map mismatch");
    int64_t iv = 0;
    DM_CHECK(m.getInt("z", "m", iv) && iv == -7, "getInt map mismatch");
    DM_CHECK(m.getKeyType("m") == DataMessage::MAP && m.isMapContent("m"), "map key type failed");
    DM_CHECK(m.getMapSize("m") != 0, "getMapSize failed");

    DM_CHECK(m.setTimeMap("tm", {{"a", 1}, {"b", 2}}), "setTimeMap failed");
    DM_CHECK(m.setStringMap("sm", {{"k1", "v1"}, {"k2", "v2"}}), "setStringMap failed");
    DM_CHECK(m.setIntMap("im", {{"i1", 10}, {"i2", 20}}), "setIntMap failed");
    // The whole returned map is compared, so any extra, missing or renamed element fails the
    // check.
    DM_CHECK(m.getTimeMap("tm") == (std::map<std::string, uint64_t>{{"a", 1}, {"b", 2}}),
             "getTimeMap mismatch");
    DM_CHECK(m.getAsStringMap("sm") ==
                 (std::map<std::string, std::string>{{"k1", "v1"}, {"k2", "v2"}}),
             "getAsStringMap mismatch");
    DM_CHECK(m.getIntMap("im") == (std::map<std::string, int64_t>{{"i1", 10}, {"i2", 20}}),
             "getIntMap mismatch");
    return true;
}

bool StageRoundTrip() {
    unittest::progress(70, "binary serialisation round-trip");
    // One message holds a single text, integer and double, one array element and one map element,
    // so every key form goes through the raw buffer.
    DataMessage src(CTRL_TEST, 0);
    src.setString("k", "roundtrip");
    src.setInt("n", 77);
    src.setDouble("x", 1.5);
    src.setString(int64_t(0), "arr", "elem0");
    src.setInt("idx", "m", 42);
    const char* raw = src.getRawData();
    DM_CHECK(raw && src.getSize() != 0, "getRawData/getSize failed");
    // The copy is decoded only from the raw bytes. Its entry count and each form are then compared
    // with the source.
    DataMessage out(raw);
    DM_CHECK(out.isValid(), "decoded message invalid");
    DM_CHECK(out.getUserCount() == src.getUserCount(), "round-trip getUserCount mismatch");
    DM_CHECK(out.getAsString("k") == "roundtrip", "round-trip string mismatch");
    int64_t iv = 0;
    DM_CHECK(out.getInt("n", iv) && iv == 77, "round-trip int mismatch");
    double dv = 0;
    DM_CHECK(out.getDouble("x", dv) && dv >= 1.4 && dv <= 1.6, "round-trip double mismatch");
    auto arr = out.getAsStringArray("arr");
    // count(0) is checked first so that operator[] cannot insert an empty element that would pass
    // unnoticed.
    DM_CHECK(arr.count(0) && arr[0] == "elem0", "round-trip array mismatch");
    auto map = out.getIntMap("m");
    DM_CHECK(map.count("idx") && map["idx"] == 42, "round-trip map mismatch");
    return true;
}

bool StageText() {
    unittest::progress(82, "text / structured serialisation");
    // Each text form is only required to be non-empty. Their exact layout is not checked here.
    DataMessage m(CTRL_TEST, 0);
    m.setString("foo", "bar");
    DM_CHECK(!m.getUserEntriesAsString().empty(), "getUserEntriesAsString empty");
    DM_CHECK(!m.getUserEntriesAsJSON(false).empty(), "getUserEntriesAsJSON empty");
    // The result is not checked; the call only exercises the text variant of the JSON entries.
    m.getUserEntriesAsJSON(true);
    // The name tables are passed as null, so the forms must work without component, type or
    // context names.
    DM_CHECK(!m.toJSON(nullptr, nullptr, nullptr).empty(), "toJSON empty");
    DM_CHECK(!m.toXML(nullptr, nullptr, nullptr).empty(), "toXML empty");
    DM_CHECK(!m.toCSV(nullptr, nullptr, nullptr, nullptr, nullptr).empty(), "toCSV empty");
    DM_CHECK(!DataMessage::GetCSVHeader(nullptr, nullptr).empty(), "GetCSVHeader empty");
    return true;
}

bool StageCopyRemove() {
    unittest::progress(90, "copy and remove");
    DataMessage src(CTRL_TEST, 0);
    src.setString("a", "1");
    src.setInt("b", 2);
    DataMessage dst(CTRL_TEST, 0);
    // dst starts empty, so both entries of src are expected to be counted as copied.
    DM_CHECK(dst.copyUserEntriesFromMessage(&src) == 2, "copyUserEntriesFromMessage count");
    DM_CHECK(dst.getAsString("a") == "1" && dst.getAsInt("b") == 2,
             "copyUserEntriesFromMessage content");
    // The count is taken before deleting, so that the removal must lower it by exactly one.
    uint32_t c = dst.getUserCount();
    DM_CHECK(dst.deleteEntry("a"), "removeEntry failed");
    DM_CHECK(!dst.hasKey("a"), "removeEntry key still present");
    DM_CHECK(dst.getUserCount() == c - 1, "removeEntry count");
    return true;
}

bool StageEdges() {
    unittest::progress(96, "edge / robustness");
    {
        DataMessage m(CTRL_TEST, 0);
        // Lookups of a missing key must report absence: false, a null text and time 0, rather than
        // failing.
        DM_CHECK(!m.hasKey("nonexistent"), "hasKey nonexistent true");
        DM_CHECK(m.getString("nonexistent") == nullptr, "getString nonexistent non-NULL");
        DM_CHECK(m.getTime("nonexistent") == 0, "getTime nonexistent non-zero");
    }
    DataMessage e;
    DM_CHECK(e.getUserCount() == 0, "empty getUserCount");
    // The results are discarded; these calls only show that the text forms return on a
    // default-constructed, empty message.
    e.getUserEntriesAsString();
    e.toJSON(nullptr, nullptr, nullptr);
    return true;
}

#undef DM_CHECK

} // namespace

// Runs the stages in order, and the || chain stops at the first stage that fails. Progress reaches
// 100 only when every stage has passed; each stage reports its own lower percentage first.
bool DataMessage::UnitTest() {
    if (!StageConstruction() || !StageSingleValues() || !StageArrays() || !StageMaps() ||
        !StageRoundTrip() || !StageText() || !StageCopyRemove() || !StageEdges())
        return false;
    unittest::progress(100, "done");
    return true;
}

// Makes the self-test known to the runner under the name "datamessage" in group "core", with
// UnitTest as the function it calls.
void Register_DataMessage_Tests() {
    UnitTestRunner::instance().registerTest("datamessage", DataMessage::UnitTest,
                                            "Data message encode/decode, arrays, maps, serialisation",
                                            "core", true);
}

} // namespace tevaku
