// MyrInternal: the cranks that every space carries without loading a
// library (test and utility components and the message script player), and
// the records of one scripted post of the message script crank.
#ifndef ZULTA_MYRINTERNAL_H
#define ZULTA_MYRINTERNAL_H

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

namespace tevaku {

class MyrAPI;

// ---- built-in cranks (each a CrankFunction) ----
int8_t Internal_Simple(MyrAPI* api);
int8_t Internal_Ping(MyrAPI* api);
int8_t Internal_Pong(MyrAPI* api);
int8_t Internal_Shutdown(MyrAPI* api);
int8_t Internal_Print(MyrAPI* api);
int8_t Internal_Time(MyrAPI* api);
int8_t Internal_SignalPing(MyrAPI* api);
int8_t Internal_SignalPong(MyrAPI* api);
int8_t Internal_RetrieveTest(MyrAPI* api);
int8_t Internal_MessageScript(MyrAPI* api);
int8_t Internal_QueryTest(MyrAPI* api);
int8_t Internal_StatsLog(MyrAPI* api);
int8_t Internal_BitmapPoster(MyrAPI* api);
int8_t Internal_MessageToggler(MyrAPI* api);
int8_t Internal_MessageTypeConverter(MyrAPI* api);

// ---- message script records ----

// One entry to put into a scripted message.
class TrackPlayerMessageEntry {
public:
    enum EntryType { TEXT = 0, INT = 1, FLOAT = 2 };

    TrackPlayerMessageEntry() : entryType(TEXT) {}
    TrackPlayerMessageEntry(const TrackPlayerMessageEntry&) = default;
    TrackPlayerMessageEntry& operator=(const TrackPlayerMessageEntry&) = default;

    EntryType entryType;
    std::string key;
    std::string value;
};

// One scripted post of a track.
class TrackPlayerMessage {
public:
    enum PostType { MESSAGE = 0, SIGNAL = 1 };
    enum TriggerType { TRIGGER = 0, TIME = 1, NONE = 2 };

    TrackPlayerMessage()
        : postType(MESSAGE), triggerType(TRIGGER), delayMS(0), nextTime(0), timeMS(0),
          intervalMS(0) {}
    TrackPlayerMessage(const TrackPlayerMessage&) = default;
    TrackPlayerMessage(TrackPlayerMessage&&) = default;
    TrackPlayerMessage& operator=(const TrackPlayerMessage&) = default;

    // Adds an entry unless one of that key exists (the first value given for
    // a key wins); keytype "String"/"Text", "Integer"/"Int", "Float"/"Double"
    // (any case), anything else is text.  True when the entry was added.
    bool addEntry(const char* key, const char* value, const char* keytype);

    PostType postType;
    TriggerType triggerType;
    std::string postName;  // empty: every post record of the current trigger
    uint32_t delayMS;      // trigger posts: delay after the input
    uint64_t nextTime;     // time posts: next firing time; 0 = does not fire
    uint32_t timeMS;       // time within the track
    uint32_t intervalMS;   // repeat interval; 0 = once
    std::map<std::string, TrackPlayerMessageEntry> entryMap;
};

// The tracks read from a message script setup text.
struct MessageScriptSetup {
    std::map<std::string, std::list<TrackPlayerMessage>> tracks;
    std::string autostartTrack;  // empty when no track starts on "Start"
};

// Reads a message script setup text into `setup`; time posts get their first
// firing time counted from startTime (microseconds).  Every diagnostic line
// goes to `log` with its level (0 for errors).  False when the text could not
// be parsed; the setup then holds the single empty track "__default__".
bool ReadMessageScriptSetup(const char* text, uint64_t startTime, MessageScriptSetup& setup,
                            const std::function<void(int, const std::string&)>& log);

}  // namespace tevaku

#endif  // ZULTA_MYRINTERNAL_H
