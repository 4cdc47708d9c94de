// In-process message index: entry, queries by key ranges, expiry.
#include <zulta/MessageIndex.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <strings.h>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/UnitTestFramework.h>
#include <zulta/Utils.h>

namespace tevaku {

namespace {

// Starting byte capacity of a result block; ResultBlock::append doubles it as often as one message
// needs.
constexpr uint64_t INITIAL_BLOCK = 4096;

// Matching is case-insensitive, so "TIME" also selects the dedicated created-time index; a null
// key never matches.
bool IsCreatedTimeKey(const char* key) { return key && strcasecmp(key, "time") == 0; }

// Bounded text of a fixed field of a record that may come from elsewhere.
std::string FieldText(const char* field, size_t fieldSize) {
    // strnlen caps the read at fieldSize, so a field that fills its array without a terminator
    // still yields at most fieldSize characters.
    return std::string(field, strnlen(field, fieldSize));
}

// Removes the entries under `value` that hold msg; keeps the others.
template <typename K>
void RemoveEntry(std::multimap<K, DataMessage*>& index, const K& value, DataMessage* msg) {
    // lower_bound lands on the first entry whose key is not less than value. The loop then scans
    // only the run of equal keys, and erase hands back the next iterator, so every entry for msg
    // under that value goes and entries for other messages stay.
    auto it = index.lower_bound(value);
    while (it != index.end() && it->first == value) {
        if (it->second == msg)
            it = index.erase(it);
        else
            ++it;
    }
}

// Values a message is entered under; false when it has none for the key.
bool TimeValue(DataMessage* msg, const std::string& key, uint64_t& v) {
    // A time of 0 counts as "no value", so such a message is left out of that time index.
    v = msg->getTime(key.c_str());
    return v != 0;
}
bool StringValue(DataMessage* msg, const std::string& key, std::string& v) {
    // A null string means the message lacks the key; an empty string is still a value and gets
    // entered.
    const char* s = msg->getString(key.c_str());
    if (!s)
        return false;
    v = s;
    return true;
}
bool IntegerValue(DataMessage* msg, const std::string& key, int64_t& v) {
    return msg->getInt(key.c_str(), v);
}
// A NaN has no place in an ordered index and is not entered.
bool FloatValue(DataMessage* msg, const std::string& key, double& v) {
    return msg->getDouble(key.c_str(), v) && !std::isnan(v);
}

// Visits every registered key of one index family, asks valueOf for the message's value under that
// key, and inserts only when one exists. A message can therefore sit in some indexes of a family
// and be absent from others.
template <typename K, typename F>
void EnterAll(std::map<std::string, std::multimap<K, DataMessage*>>& family, DataMessage* msg,
              F valueOf) {
    for (auto& kv : family) {
        K v;
        if (valueOf(msg, kv.first, v))
            kv.second.insert(std::make_pair(v, msg));
    }
}

// Recomputes each value the same way EnterAll did, because that value is needed to find the
// message's entry in each multimap.
template <typename K, typename F>
void RemoveAll(std::map<std::string, std::multimap<K, DataMessage*>>& family, DataMessage* msg,
               F valueOf) {
    for (auto& kv : family) {
        K v;
        if (valueOf(msg, kv.first, v))
            RemoveEntry(kv.second, v, msg);
    }
}

// Collects the selected messages into a growing block.
class ResultBlock {
public:
    // malloc may fail, leaving block null; callers check ok() before appending.
    ResultBlock() : block(static_cast<char*>(std::malloc(INITIAL_BLOCK))), capacity(INITIAL_BLOCK) {}
    ~ResultBlock() { std::free(block); }

    bool ok() const { return block != nullptr; }

    // Appends the message's raw bytes. It returns false, leaving the block as it was, when the
    // total would pass the 32-bit size or realloc fails.
    bool append(DataMessage* msg) {
        uint64_t msgSize = msg->getSize();
        // Summed in 64 bits so the comparison with the uint32_t limit cannot itself wrap.
        uint64_t need = uint64_t(size) + msgSize;
        if (need > std::numeric_limits<uint32_t>::max())
            return false;
        if (capacity < need) {
            uint64_t cap = capacity;
            // Doubles until the message fits. For example, capacity 4096, size 4000 and a 200-byte
            // message give need 4200, so cap becomes 8192.
            while (cap < need)
                cap *= 2;
            char* grown = static_cast<char*>(std::realloc(block, cap));
            if (!grown)
                return false;
            block = grown;
            capacity = cap;
        }
        std::memcpy(block + size, msg->data, msgSize);
        size += uint32_t(msgSize);
        count++;
        return true;
    }

    // Hands the buffer to the caller, who frees it with std::free. The destructor then frees a
    // null pointer, which does nothing.
    char* release() {
        char* b = block;
        block = nullptr;
        return b;
    }

    // Bytes used and messages appended so far; judge reads count for the maxcount limit.
    uint32_t size = 0;
    uint32_t count = 0;

private:
    char* block;
    uint64_t capacity;
};

// Walk filter shared by the three query forms.
struct WalkFilter {
    uint64_t now;
    uint64_t ageLimit;  // 0: none
    uint32_t from, to, maxcount;
    MyrType type;

    explicit WalkFilter(const RetrieveSpec& subRec) {
        now = GetTimeNow();
        // The age limit is the oldest created time still accepted. For example, now 1,000,000 and
        // maxage 50,000 give ageLimit 950,000. A maxage of 0, or one at least as large as now,
        // leaves no limit.
        ageLimit = (subRec.maxage != 0 && subRec.maxage < now) ? now - subRec.maxage : 0;
        from = subRec.from;
        to = subRec.to;
        maxcount = subRec.maxcount;
        type = subRec.type;
    }

    // 1: take, 0: skip, -1: stop the walk
    int judge(DataMessage* msg, uint32_t count) const {
        // The expiry, sender, receiver and type checks come before the maxcount check. Messages
        // that fail them are skipped and never end the walk. The age check comes after it, so a
        // too-old message can still stop the walk once the count is reached.
        if (msg->getTTL() != 0 && msg->getEOL() < now)
            return 0;
        if (from != 0 && from != msg->getFrom())
            return 0;
        if (to != 0 && to != msg->getTo())
            return 0;
        if (type != NOTYPE && !msg->getType().matches(type))
            return 0;
        if (maxcount != 0 && count >= maxcount)
            return -1;
        if (ageLimit != 0 && msg->getCreatedTime() < ageLimit)
            return 0;
        return 1;
    }
};

// Feeds each message in [first, last) to the filter. On an append failure it returns nullptr, and
// ResultBlock's destructor frees the partial block. size and count are set only on success. A walk
// that selects nothing still returns a non-null, empty block.
template <typename It>
char* Walk(It first, It last, const WalkFilter& filter, uint32_t& size, uint32_t& count) {
    ResultBlock result;
    if (!result.ok())
        return nullptr;
    for (It it = first; it != last; ++it) {
        DataMessage* msg = it->second;
        int verdict = filter.judge(msg, result.count);
        if (verdict < 0)
            break;
        if (verdict == 0)
            continue;
        if (!result.append(msg))
            return nullptr;
    }
    size = result.size;
    count = result.count;
    return result.release();
}

// With a start bound, entries are walked in ascending key order from the first key not below start
// up to the last key not above end, so both ends are inclusive. Without a start bound, the whole
// index is walked from the largest key down and the end bound is not consulted.
template <typename K>
char* RunQuery(const std::multimap<K, DataMessage*>& index, bool hasStart, const K& start,
               bool hasEnd, const K& end, const RetrieveSpec& subRec, uint32_t& size,
               uint32_t& count) {
    WalkFilter filter(subRec);
    if (hasStart) {
        auto first = index.lower_bound(start);
        // No key at or after start gives nullptr rather than an empty block.
        if (first == index.end())
            return nullptr;
        auto last = hasEnd ? index.upper_bound(end) : index.end();
        // A start after the end selects nothing.
        if (hasEnd && end < start)
            last = first;
        return Walk(first, last, filter, size, count);
    }
    // An empty index gives nullptr, unlike a filter that rejects everything.
    if (index.empty())
        return nullptr;
    return Walk(index.rbegin(), index.rend(), filter, size, count);
}

// Null when the key was never registered with addIndexKey for that family.
template <typename K>
const std::multimap<K, DataMessage*>* FindKey(
    const std::map<std::string, std::multimap<K, DataMessage*>>& family, const std::string& key) {
    auto it = family.find(key);
    return it == family.end() ? nullptr : &it->second;
}

}  // namespace

// timeMap stays null until "time" is added as an INDEX_TIME key. maintainIfDue multiplies
// maintenanceInterval by 1000 before comparing it with the age of lastMaintenance.
MessageIndex::MessageIndex()
    : timeMap(nullptr),
      lastMaintenance(GetTimeNow()),
      buffertime(10000),
      maintenanceInterval(10000),
      defaultTTL(60000000ULL) {}

// Every held message appears exactly once in eolMap, because addMessage rejects anything already
// in held. Deleting through eolMap therefore frees each message once. The index maps only point at
// messages and are cleared without deleting.
MessageIndex::~MessageIndex() {
    timeMaps.clear();
    stringMaps.clear();
    integerMaps.clear();
    floatMaps.clear();
    delete timeMap;
    timeMap = nullptr;
    for (auto& kv : eolMap)
        delete kv.second;
    eolMap.clear();
    held.clear();
}

// Only messages entered afterwards are affected, because enterMessage fixes each message's
// end-of-life when it is entered.
bool MessageIndex::setDefaultTTL(uint64_t defaultttl) {
    defaultTTL = defaultttl;
    return true;
}

// operator[] creates an empty index for a new key and leaves an existing one with its entries
// untouched. Messages already held are not added to a newly created index.
bool MessageIndex::addIndexKey(const char* key, uint8_t type) {
    if (!key)
        return false;
    switch (type) {
    case INDEX_TIME:
        if (IsCreatedTimeKey(key) && !timeMap)
            timeMap = new std::multimap<uint64_t, DataMessage*>();
        else
            timeMaps[key];
        return true;
    case INDEX_STRING:
        stringMaps[key];
        return true;
    case INDEX_INTEGER:
        integerMaps[key];
        return true;
    case INDEX_FLOAT:
        floatMaps[key];
        return true;
    default:
        return false;
    }
}

// Dropping an index does not drop messages; they stay in eolMap and held until they expire.
bool MessageIndex::removeIndexKey(const char* key, uint8_t type) {
    if (!key)
        return false;
    switch (type) {
    case INDEX_TIME:
        if (IsCreatedTimeKey(key) && timeMap) {
            delete timeMap;
            timeMap = nullptr;
        } else {
            timeMaps.erase(key);
        }
        return true;
    case INDEX_STRING:
        stringMaps.erase(key);
        return true;
    case INDEX_INTEGER:
        integerMaps.erase(key);
        return true;
    case INDEX_FLOAT:
        floatMaps.erase(key);
        return true;
    default:
        return false;
    }
}

// Stores the settings as given; a null directory or file name becomes an empty string.
bool MessageIndex::setFileStorage(const char* newDir, uint32_t newBuffertime,
                                  const char* newIndexfilename) {
    dir = newDir ? newDir : "";
    buffertime = int32_t(newBuffertime);
    indexfilename = newIndexfilename ? newIndexfilename : "";
    return true;
}

// One eolMap entry exists per held message, so this is the number of held messages.
uint32_t MessageIndex::getCount() const { return uint32_t(eolMap.size()); }

void MessageIndex::maintainIfDue() {
    if (GetTimeAge(lastMaintenance) > int64_t(maintenanceInterval) * 1000)
        doMaintenance();
}

// Indexes the message everywhere and records its end-of-life. held is what lets addMessage refuse
// the same pointer twice.
void MessageIndex::enterMessage(DataMessage* msg) {
    if (timeMap)
        timeMap->insert(std::make_pair(msg->getCreatedTime(), msg));
    EnterAll(timeMaps, msg, TimeValue);
    EnterAll(stringMaps, msg, StringValue);
    EnterAll(integerMaps, msg, IntegerValue);
    EnterAll(floatMaps, msg, FloatValue);
    // Without a TTL, end-of-life is the created time plus defaultTTL. For example, created
    // 5,000,000 with TTL 0 and the default 60,000,000 gives 65,000,000.
    uint64_t eol = msg->getTTL() != 0 ? msg->getEOL() : msg->getCreatedTime() + defaultTTL;
    eolMap.insert(std::make_pair(eol, msg));
    held.insert(msg);
}

// Leaves eolMap and held alone; doMaintenance erases those itself after this call.
void MessageIndex::removeFromIndexes(DataMessage* msg) {
    if (timeMap)
        RemoveEntry(*timeMap, msg->getCreatedTime(), msg);
    RemoveAll(timeMaps, msg, TimeValue);
    RemoveAll(stringMaps, msg, StringValue);
    RemoveAll(integerMaps, msg, IntegerValue);
    RemoveAll(floatMaps, msg, FloatValue);
}

// On true, the index owns msg and deletes it at expiry or destruction. On false, the caller keeps
// it. Maintenance runs first, so expired messages are gone before the new one is entered.
bool MessageIndex::addMessage(DataMessage* msg) {
    if (!msg || !msg->isValid() || held.count(msg))
        return false;
    maintainIfDue();
    enterMessage(msg);
    return true;
}

// Returns a block the caller frees with std::free, or nullptr for a null spec, an unknown key
// type, an unregistered key or an empty selection. size and count are zeroed first so every
// nullptr path leaves them at 0.
char* MessageIndex::queryMessages(const RetrieveSpec* subRec, uint32_t& size, uint32_t& count) {
    maintainIfDue();
    size = 0;
    count = 0;
    if (!subRec)
        return nullptr;
    std::string key = FieldText(subRec->key, sizeof(subRec->key));
    switch (subRec->keytype) {
    case INDEX_TIME: {
        const std::multimap<uint64_t, DataMessage*>* index = nullptr;
        if (IsCreatedTimeKey(key.c_str()) && timeMap)
            index = timeMap;
        else
            index = FindKey(timeMaps, key);
        if (!index)
            return nullptr;
        // A start or end time of 0 means that bound is not given.
        return RunQuery(*index, subRec->startTime != 0, subRec->startTime, subRec->endTime != 0,
                        subRec->endTime, *subRec, size, count);
    }
    case INDEX_STRING: {
        const auto* index = FindKey(stringMaps, key);
        if (!index)
            return nullptr;
        std::string start = FieldText(subRec->startString, sizeof(subRec->startString));
        std::string end = FieldText(subRec->endString, sizeof(subRec->endString));
        // An empty start or end string means that bound is not given.
        return RunQuery(*index, !start.empty(), start, !end.empty(), end, *subRec, size, count);
    }
    case INDEX_INTEGER: {
        const auto* index = FindKey(integerMaps, key);
        if (!index)
            return nullptr;
        // INT64_NOVALUE marks an integer bound as not given.
        return RunQuery(*index, subRec->startInt != INT64_NOVALUE, subRec->startInt,
                        subRec->endInt != INT64_NOVALUE, subRec->endInt, *subRec, size, count);
    }
    case INDEX_FLOAT: {
        const auto* index = FindKey(floatMaps, key);
        if (!index)
            return nullptr;
        // A NaN bound counts as given; it cannot position in an ordered index
        // and selects nothing.
        bool hasStart = subRec->startFloat != FLOAT64_NOVALUE;
        bool hasEnd = subRec->endFloat != FLOAT64_NOVALUE;
        if ((hasStart && std::isnan(subRec->startFloat)) || (hasEnd && std::isnan(subRec->endFloat)))
            return nullptr;
        return RunQuery(*index, hasStart, subRec->startFloat, hasEnd, subRec->endFloat, *subRec, size,
                        count);
    }
    default:
        return nullptr;
    }
}

// eolMap is ordered by end-of-life, so the loop stops at the first message not yet past now.
// removeFromIndexes must run before delete because it reads the message's values to find its index
// entries.
bool MessageIndex::doMaintenance() {
    uint64_t now = GetTimeNow();
    lastMaintenance = now;
    auto it = eolMap.begin();
    while (it != eolMap.end() && it->first < now) {
        DataMessage* msg = it->second;
        removeFromIndexes(msg);
        held.erase(msg);
        delete msg;
        it = eolMap.erase(it);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Self-test

namespace {

// Checks the block's messages: each a message whose "Count" is 99 - i.
bool CheckNewestFirst(const char* block, uint32_t size, uint32_t count, const char* what) {
    // Each message in the block starts with a 4-byte size and a 4-byte id. Both are checked
    // against the block's bounds before a DataMessage is built over the bytes.
    uint32_t off = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (off + 8 > size) {
            unittest::fail("MessageIndex test: %s query result %u not a DataMessage", what, i);
            return false;
        }
        uint32_t msgSize, cid;
        std::memcpy(&msgSize, block + off, 4);
        std::memcpy(&cid, block + off + 4, 4);
        if (cid != DATAMESSAGEID || msgSize < 8 || off + uint64_t(msgSize) > size) {
            unittest::fail("MessageIndex test: %s query result %u not a DataMessage", what, i);
            return false;
        }
        DataMessage msg(const_cast<char*>(block + off), true);
        int64_t n = -1;
        // Queries without a start bound walk newest first, and message n is created at t0 + n*1000
        // - 99000. Position i should therefore hold Count 99 - i.
        int64_t expected = 99 - int64_t(i);
        if (!msg.getInt("Count", n) || n != expected) {
            unittest::fail("MessageIndex test: %s query ordering mismatch at %u (expected %lld)",
                           what, i, (long long)expected);
            return false;
        }
        off += msgSize;
    }
    return true;
}

RetrieveSpec* NewTimeSpec() {
    // calloc zeroes every other field, so no bounds, sender, receiver, maxage or maxcount are set
    // until the test assigns them.
    RetrieveSpec* subRec = static_cast<RetrieveSpec*>(std::calloc(1, sizeof(RetrieveSpec)));
    std::strcpy(subRec->key, "time");
    subRec->keytype = INDEX_TIME;
    return subRec;
}

bool MessageIndexSelfTest() {
    // The age window is checked against the clock: the query must come
    // within 10 ms of t0 for 40 of the 50 newest messages to be younger than
    // 50 ms. A run in which the machine did not give this thread the CPU for
    // that long says nothing about the index, so it is repeated.
    const uint64_t WINDOW_SLACK_US = 10000;
    const int ATTEMPTS = 10;
    unittest::progress(5, "populate index");
    std::unique_ptr<MessageIndex> index;
    RetrieveSpec* subRec = NewTimeSpec();
    // A message passes when its created time is at least the query time minus 50000. With the
    // query 3000 after t0, that means n*1000 >= 52000, which gives the 48 messages with Count 99
    // down to 52.
    subRec->maxage = 50000;
    uint32_t size = 0, count = 0;
    char* block = nullptr;
    for (int attempt = 1;; attempt++) {
        // reset deletes the previous attempt's index, and with it that attempt's messages.
        index.reset(new MessageIndex());
        index->addIndexKey("time", INDEX_TIME);
        uint64_t t0 = GetTimeNow();
        auto start = std::chrono::steady_clock::now();
        for (int n = 0; n < 100; n++) {
            DataMessage* msg = new DataMessage(CTRL_TEST, 0);
            msg->setCreatedTime(t0 + uint64_t(n) * 1000 - 99000);
            msg->setTTL(1000000);
            msg->setInt("Count", n);
            // The return value is not checked; each accepted message now belongs to the index.
            index->addMessage(msg);
        }
        double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                        .count();
        block = index->queryMessages(subRec, size, count);
        uint64_t elapsed = GetTimeNow() - t0;
        // The last attempt is kept whatever its timing, and the checks below then run on it.
        if (elapsed <= WINDOW_SLACK_US || attempt == ATTEMPTS) {
            unittest::detail("inserted 100 messages in %.0f us", us);
            if (us > 0)
                unittest::metric("insert_throughput", 100.0 / us * 1000000.0, "msg/s", true);
            break;
        }
        unittest::detail("attempt %d: %.0f us from populating to the query (thread not scheduled), again",
                         attempt, double(elapsed));
        // A rejected attempt's result block is freed before the index is rebuilt.
        std::free(block);
        block = nullptr;
    }

    unittest::progress(35, "query by maxage");
    unittest::detail("maxage query returned %u msgs", count);
    bool ok = true;
    if (count < 40 || count > 50) {
        unittest::fail("MessageIndex test: maxage query didn't return around 50 msgs (got %u)",
                       count);
        ok = false;
    }
    ok = ok && CheckNewestFirst(block, size, count, "maxage");
    std::free(block);

    // Each later stage runs only if every earlier one passed.
    if (ok) {
        unittest::progress(60, "query by maxcount");
        subRec->maxage = 0;
        // With no age limit, the newest-first walk stops at the 51st candidate, so exactly Counts
        // 99 down to 50 are expected.
        subRec->maxcount = 50;
        block = index->queryMessages(subRec, size, count);
        unittest::detail("maxcount query returned %u msgs", count);
        if (count != 50) {
            unittest::fail("MessageIndex test: maxcount query didn't return 50 msgs (got %u)",
                           count);
            ok = false;
        }
        ok = ok && CheckNewestFirst(block, size, count, "maxcount");
        std::free(block);
    }

    if (ok) {
        unittest::progress(85, "age-out window");
        // maxage is still 0 here, so after the sleep the count depends only on the expiry and
        // maxcount checks.
        utils::Sleep(950);
        subRec->maxcount = 100;
        block = index->queryMessages(subRec, size, count);
        std::free(block);
        unittest::detail("post-sleep query returned %u msgs", count);
        if (count > 50) {
            unittest::fail("MessageIndex test: post-sleep query returned more than 50 msgs (got %u)",
                           count);
            ok = false;
        }
    }
    // subRec came from calloc, so it is released with std::free.
    std::free(subRec);
    if (!ok)
        return false;
    unittest::progress(100, "done");
    return true;
}

}  // namespace

bool MessageIndex::UnitTest() { return MessageIndexSelfTest(); }

// Registers the self-test under the name "messageindex" in the "core" group.
void Register_MessageIndex_Tests() {
    UnitTestRunner::instance().registerTest(
        "messageindex", MessageIndex::UnitTest,
        "Message index time-based insert and query (maxage, maxcount, age-out)", "core", true);
}

}  // namespace tevaku
