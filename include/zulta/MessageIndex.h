// In-process index of data messages under named keys of four kinds (time,
// text, integer, float) that answers retrieve records with the matching
// messages as one block of raw message bytes.
//
// The index owns every message handed to it and deletes it at the first
// expiry pass after its end of life. No locks and no threads: the owner
// serialises all calls.
#ifndef ZULTA_MESSAGEINDEX_H
#define ZULTA_MESSAGEINDEX_H

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>

#include "DataMessage.h"
#include "Subscriptions.h"

namespace tevaku {

class MessageIndex {
public:
    std::map<std::string, std::multimap<uint64_t, DataMessage*>> timeMaps;
    std::map<std::string, std::multimap<std::string, DataMessage*>> stringMaps;
    std::map<std::string, std::multimap<int64_t, DataMessage*>> integerMaps;
    std::map<std::string, std::multimap<double, DataMessage*>> floatMaps;
    // Created-time index; null until the key "time" is added as a time key.
    std::multimap<uint64_t, DataMessage*>* timeMap;
    // Expiry list: every held message once, by end of life; owns the messages.
    std::multimap<uint64_t, DataMessage*> eolMap;
    uint64_t lastMaintenance;
    std::string dir;
    std::string indexfilename;
    int32_t buffertime;
    int32_t maintenanceInterval;  // ms between expiry passes
    uint64_t defaultTTL;          // us of life for a message without a time to live

    MessageIndex();
    ~MessageIndex();
    MessageIndex(const MessageIndex&) = delete;
    MessageIndex& operator=(const MessageIndex&) = delete;

    bool setDefaultTTL(uint64_t defaultttl);
    bool addIndexKey(const char* key, uint8_t type);
    bool removeIndexKey(const char* key, uint8_t type);
    bool setFileStorage(const char* dir, uint32_t buffertime,
                        const char* indexfilename = "index.db");
    uint32_t getCount() const;

    // Takes the message over. Refused (false, the caller keeps it) for a null
    // message, one that is not a current-format message, or one already held.
    bool addMessage(DataMessage* msg);

    // The selected messages back to back in one malloc'ed block (released by
    // the caller with free), or null; size and count describe the block.
    char* queryMessages(const RetrieveSpec* subRec, uint32_t& size, uint32_t& count);

    // Deletes every message whose end of life has passed.
    bool doMaintenance();

    static bool UnitTest();

private:
    std::unordered_set<DataMessage*> held;

    void maintainIfDue();
    void enterMessage(DataMessage* msg);
    void removeFromIndexes(DataMessage* msg);
};

void Register_MessageIndex_Tests();

}  // namespace tevaku

#endif  // ZULTA_MESSAGEINDEX_H
