// MyrAPI: the object through which a crank talks to the system. The space
// keeps one per crank id; the pool queues each input (trigger message and the
// message that fired it) on it and calls the crank, which takes its inputs
// with the waits, posts output as the post records of its current trigger
// say, retrieves stored messages, queries catalogues, answers requests, logs,
// and keeps parameters and private data in the component table.
#ifndef ZULTA_MYRAPI_H
#define ZULTA_MYRAPI_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DataMessage.h"
#include "MyrSpace.h"
#include "ObjectIDs.h"
#include "Types.h"
#include "Utils.h"

namespace tevaku {

class MyrSpace;
class MyrAPI;
struct TriggerSpec;
struct RetrieveSpec;

// CrankFunction and the QUERY_* result codes come with MyrSpace.h.

// Results of MyrAPI::addInputTrigger.
static const uint8_t CRANKAPI_FAILED = 1;   // lock not had, nothing queued
static const uint8_t CRANKAPI_INUSE = 2;    // the API runs another crank id
static const uint8_t CRANKAPI_RUNNING = 3;  // queued behind the run under way
static const uint8_t CRANKAPI_IDLE = 4;     // queued; the caller runs the crank
static const uint8_t CRANKAPI_FULL = 5;     // the API holds its most; nothing queued

// Failure results of MyrAPI::postOutputMessage (else: messages delivered).
static const int32_t POST_FAILED = -1;
static const int32_t POST_NOSPEC = -2;
static const int32_t POST_OUTOFCONTEXT = -3;

// Inputs beyond this many queued make non-guaranteed messages disposable.
static const uint32_t MYRAPI_MAXQUEUEDNONGUARANTEED = 100;
// The most an API holds queued for its crank: inputs, and bytes of their
// messages (an input larger than that is still taken when nothing else is
// queued). Past it the space drops the crank's inputs and counts them in its
// drop report; the inputs of its other cranks go on. A crank only briefly
// behind (a burst of some thousand small inputs) loses nothing.
static const uint32_t MYRAPI_MAXQUEUEDINPUTS = 20000;
static const uint64_t MYRAPI_MAXQUEUEDBYTES = 32ull << 20;

class MyrAPI {
public:
    explicit MyrAPI(MyrSpace* space);
    ~MyrAPI();

    // Control message types of the space-node protocol (writable, like the
    // other global ids of the binding).
    static inline MyrType CTRL_SYSTEM_READY = tevaku::CTRL_SYSTEM_READY;
    static inline MyrType CTRL_PROCESS_INITIALISE = tevaku::CTRL_PROCESS_INITIALISE;
    static inline MyrType CTRL_PROCESS_GREETING = tevaku::CTRL_PROCESS_GREETING;
    static inline MyrType CTRL_PROCESS_SHUTDOWN = tevaku::CTRL_PROCESS_SHUTDOWN;
    static inline MyrType CTRL_CONTEXT_CHANGE = tevaku::CTRL_CONTEXT_CHANGE;
    static inline MyrType CTRL_SYSTEM_SHUTDOWN = tevaku::CTRL_SYSTEM_SHUTDOWN;
    static inline MyrType CTRL_SYSTEM_SHUTTINGDOWN = tevaku::CTRL_SYSTEM_SHUTTINGDOWN;
    static inline MyrType CTRL_TRIGGER = tevaku::CTRL_TRIGGER;
    static inline MyrType CTRL_QUERY = tevaku::CTRL_QUERY;
    static inline MyrType CTRL_QUERY_REPLY = tevaku::CTRL_QUERY_REPLY;
    static inline MyrType CTRL_PULLCOMPONENTDATA = tevaku::CTRL_PULLCOMPONENTDATA;
    static inline MyrType CTRL_CREATECUSTOMPAGE = tevaku::CTRL_CREATECUSTOMPAGE;
    static inline MyrType CTRL_ADDSUBSCRIPTION = tevaku::CTRL_ADDSUBSCRIPTION;
    static inline MyrType CTRL_RETRIEVESYSTEMIDS = tevaku::CTRL_RETRIEVESYSTEMIDS;
    static inline MyrType CTRL_TRIGGER_GROUP = tevaku::CTRL_TRIGGER_GROUP;
    static inline MyrType CTRL_INTERSYSTEM_QUERY = tevaku::CTRL_INTERSYSTEM_QUERY;
    static inline MyrType CTRL_INTERSYSTEM_QUERY_REPLY =
        tevaku::CTRL_INTERSYSTEM_QUERY_REPLY;

    // A Python component turns the number its host hands it into its API.
    static MyrAPI* fromPython(uint64_t address);
    static const char* fromPythonAddressOf(uint64_t address);

    // Timed locks. The API's lock is waited for a bounded time (1000 ms; the
    // signal waits 3000 ms; the destructor 2000 ms), and so is a space's pool
    // lock in the calls a host makes on the space's APIs and libraries
    // (MyrSpace's host calls, 3000 ms for the Python binding). A call that
    // does not have its lock within that time reads and changes nothing the
    // lock guards and gives its answer for "nothing done": false, 0, null,
    // an empty value or its failure code (isRunning false, getInputQueueSize
    // 0, begin and finish false, finishUnlessQueued false so the run goes on,
    // addInputTrigger CRANKAPI_FAILED with nothing taken, the waits null
    // (a signal the signal wait took is freed, the current one stays), the
    // component the API acts for none (its component calls fail; the home
    // component is left as it was), postOutputMessage POST_FAILED with the
    // message freed (unless it is one the API keeps), setAutoDelete
    // false with the setting unchanged, the space's host calls false); the
    // destructor then frees none of the inputs, messages and records the API
    // holds (the holder may still be reading them), and a space's reset
    // keeps such an API (ended) rather than delete it. Where that answer could
    // let a caller go on with something that may be gone, the caller counts
    // it as gone. The continue flag takes no lock: stop always clears it and
    // shouldContinue always reads it.

    // ---- runs: the space's pool makes these calls, a crank or host does not ----
    // Whether a run of the crank is under way.
    bool isRunning();
    // Whether the crank should go on (false once its space stops it, and
    // once its space's inputs have ended or the API has ended).
    bool shouldContinue();
    // Ends the API's runs (its space's shutdown): waits end, no run starts.
    bool stop();
    // Begins and ends a run of the crank around its calls. begin is false,
    // and begins nothing, once its space's stop has begun (its inputs
    // ended) or the API has ended.
    bool begin();
    bool finish();
    // Ends a run unless input arrived after the crank's last look at the
    // queue; false means the caller keeps running the crank.
    bool finishUnlessQueued();
    // Queues an input for the crank (taking both messages over); says
    // whether a run is under way or the caller is to run the crank. A
    // trigger queued without its message (msg null) hands out a copy of the
    // message it carries under "Message", if any, when the input is taken.
    uint8_t addInputTrigger(uint32_t crankID, uint32_t compID, DataMessage* trigger,
                            DataMessage* msg);
    // Whether an input of `bytes` more would stay within the API's bound.
    bool hasRoomFor(uint64_t bytes);
    // Inputs queued and not yet taken (a host may ask too).
    uint32_t getInputQueueSize();
    uint64_t checkLastWaitForMessage();

    // ---- input (the crank's, or its host's, waits) ----
    // The next input queued for the crank, waiting up to ms for one (0: do
    // not wait); null on time-out, and at once once the space's inputs have
    // ended (its shutdown, after the drain) or the API has ended. The
    // message is the API's (freed at the next wait) unless setAutoDelete
    // (false) hands it over.
    DataMessage* waitForNewMessage(uint32_t ms);
    DataMessage* waitForNewMessage(uint32_t ms, const char*& triggerName);
    // The same for a trigger group: its messages by name, and its name.
    std::map<std::string, DataMessage*> waitForNewMessageGroup(uint32_t ms,
                                                               std::string& groupName);
    bool setAutoDelete(bool autoDel);
    uint64_t getCurrentMessageReceiveTime();

    // ---- current trigger ----
    std::string getCurrentTriggerName();
    MyrContext getCurrentTriggerContext();
    bool hasCurrentRetrieveName(const char* name);
    bool hasCurrentSignalName(const char* name);
    bool hasCurrentQueryName(const char* name);
    bool hasCurrentPostName(const char* name);
    std::set<std::string> getCurrentPostNames();

    // ---- names and crank details ----
    std::string getCommandlineBasedir();
    bool setCommandlineBasedir(const char* dir);
    bool getModuleName(char* name, uint32_t maxSize);
    std::string getModuleName();
    std::string getOtherModuleName(uint32_t compID);
    bool getCurrentScriptLanguage(char* language, uint32_t maxSize);
    std::string getCurrentScriptLanguage();
    bool getCurrentScript(char* script, uint32_t maxSize);
    std::string getCurrentScript();
    bool getCurrentScriptFilename(char* filename, uint32_t maxSize);
    std::string getCurrentScriptFilename();
    std::string typeToText(MyrType type);
    std::string contextToText(MyrContext context);

    // ---- output ----
    // Takes msg over and frees it. A message the API keeps (the current
    // input that a wait returned while auto-delete is on, a member of the
    // current trigger group, the last signal of waitForSignal) stays the
    // API's: a copy of it is posted, and it can still be read until the
    // next wait. Before the API has taken any triggered input there are no
    // post records and the post's name plays no part: a message of a valid
    // type, or with a receiver, goes as it is; any other, or none, gives
    // POST_OUTOFCONTEXT.
    int32_t postOutputMessage(const char* postName = nullptr, DataMessage* msg = nullptr);
    int32_t postOutputMessage(MyrType msgType, DataMessage* msg = nullptr);
    bool logPrint(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // ---- signals and monitoring pages ----
    bool emitSignal(const char* name, DataMessage* msg = nullptr);
    // A signal of that name (one of the current trigger's): the last one
    // seen when it is newer than lastReceivedTime (when given), else the
    // next to arrive within timeout ms; null on time-out and once the
    // space's shutdown has begun.
    DataMessage* waitForSignal(const char* name, uint32_t timeout, uint64_t lastReceivedTime = 0);
    bool addMyrProbeCustomView(const char* name, const char* templateURL);
    bool removeMyrProbeCustomView(const char* name);

    // ---- retrieves ----
    uint8_t retrieve(std::list<DataMessage*>& list, const char* name, uint32_t maxcount = 0,
                     uint32_t maxage = 0, uint32_t timeout = 5000);
    uint8_t retrieveTimeParam(std::list<DataMessage*>& list, const char* name, uint64_t startTime,
                              uint64_t endTime = 0, uint32_t maxcount = 0, uint32_t maxage = 0,
                              uint32_t timeout = 5000);
    uint8_t retrieveStringParam(std::list<DataMessage*>& list, const char* name,
                                const char* startString, const char* endString = nullptr,
                                uint32_t maxcount = 0, uint32_t maxage = 0,
                                uint32_t timeout = 5000);
    uint8_t retrieveIntegerParam(std::list<DataMessage*>& list, const char* name,
                                 int64_t startInteger, int64_t endInteger = INT64_NOVALUE,
                                 uint32_t maxcount = 0, uint32_t maxage = 0,
                                 uint32_t timeout = 5000);
    uint8_t retrieveFloatParam(std::list<DataMessage*>& list, const char* name, double startFloat,
                               double endFloat = FLOAT64_NOVALUE, uint32_t maxcount = 0,
                               uint32_t maxage = 0, uint32_t timeout = 5000);
    uint8_t retrieve(std::list<DataMessage*>& list, RetrieveSpec* subRec, uint32_t timeout = 5000);

    // ---- catalogue queries ----
    uint8_t queryCatalog(DataMessage** resultMsg, const char* name, DataMessage* msg,
                         uint32_t timeout = 5000);
    uint8_t queryCatalog(char** result, uint32_t& resultsize, const char* name, const char* query,
                         const char* operation = nullptr, const char* data = nullptr,
                         uint32_t datasize = 0, uint32_t timeout = 5000);
    uint8_t queryRemoteCatalog(DataMessage** resultMsg, const char* componentName,
                               const char* ipAddress, uint16_t port, DataMessage* msg,
                               uint32_t timeout = 5000);
    uint8_t queryRemoteCatalog(DataMessage** resultMsg, const char* componentName,
                               uint32_t ipAddress, uint16_t port, DataMessage* msg,
                               uint32_t timeout = 5000);
    uint8_t queryRemoteCatalog(DataMessage** resultMsg, uint32_t& chosenAddress,
                               const char* componentName, const uint32_t* ipAddresses,
                               uint32_t numAddresses, uint16_t port, DataMessage* msg,
                               uint32_t timeout = 5000);

    // ---- subscriptions, answers, system ids ----
    bool addSubscription(const char* xml);
    bool queryReply(uint32_t id, uint8_t status, DataMessage* msg = nullptr);
    bool queryReply(uint32_t id, uint8_t status, const char* data, uint32_t size, uint32_t count);
    DataMessage* retrieveAllSystemIDs();

    // ---- private data ----
    bool setPrivateData(const char* name, const char* data, uint64_t size,
                        const char* mimetype = nullptr);
    uint64_t getPrivateDataSize(const char* name);
    char* getPrivateDataCopy(const char* name, uint64_t& size);
    bool getPrivateData(const char* name, char* buffer, uint64_t maxSize);
    bool deletePrivateData(const char* name);

    // ---- parameters ----
    bool createParameter(const char* name, const char* value, const char* defaultValue = nullptr);
    bool createParameter(const char* name, const char* values, uint32_t count,
                         uint32_t defaultIndex);
    bool createParameter(const char* name, std::vector<std::string> values,
                         const char* defaultValue = nullptr);
    bool createParameter(const char* name, int64_t* values, uint32_t count, uint32_t defaultIndex);
    bool createParameter(const char* name, std::vector<std::string> values, int64_t defaultValue);
    bool createParameter(const char* name, std::vector<int64_t> values, int64_t defaultValue = 0);
    bool createParameter(const char* name, double* values, uint32_t count, uint32_t defaultIndex);
    bool createParameter(const char* name, std::vector<std::string> values, double defaultValue);
    bool createParameter(const char* name, std::vector<double> values, double defaultValue = 0);
    bool createParameter(const char* name, int64_t value, int64_t min = 0, int64_t max = 0,
                         int64_t interval = 0);
    bool createParameter(const char* name, double value, double min = 0, double max = 0,
                         double interval = 0);
    bool hasParameter(const char* name);
    bool deleteParameter(const char* name);
    uint8_t getParameterDataType(const char* name);
    uint32_t getParameterValueSize(const char* name);
    bool getParameter(const char* name, char* buffer, uint32_t maxSize);
    bool getParameter(const char* name, int64_t& value);
    bool getParameter(const char* name, double& value);
    std::string getParameterString(const char* name);
    bool getParameterAsBool(const char* name);
    int64_t getParameterInt(const char* name);
    double getParameterFloat(const char* name);
    bool setParameter(const char* name, const char* value);
    bool setParameter(const char* name, int64_t value);
    bool setParameter(const char* name, double value);
    bool resetParameter(const char* name);
    bool tweakParameter(const char* name, int steps);

    MyrSpace* space;
    utils::Mutex apiMutex{utils::LOCKRANK_API};
    uint64_t startedRunning;
#ifdef SWIG
    bool shouldContinueRunning;
#else
    // The continue flag: set by begin, cleared by stop (no lock: see above).
    std::atomic<bool> shouldContinueRunning;
#endif
#ifndef SWIG
    // A run that no thread runs any more and whose end could not have the
    // lock: forgotten by the next holder of the lock (MyrAPIForgetRun).
    std::atomic<bool> runToForget{false};
#endif
    uint32_t currentCrankID;
    uint32_t currentCompID;
    uint32_t msgReceivedCount;
    uint32_t msgInputCount;
    uint32_t msgSentCount;
    uint32_t msgPostedCount;
    uint64_t lastCPUTicks;
    uint64_t lastWallTime;
    uint32_t chainCPUTicks;
    uint32_t chainWallTime;
    uint32_t chainCount;
    std::deque<std::pair<DataMessage*, DataMessage*>> inputQueue;
    utils::Semaphore inputQueueSemaphore;
    bool autoDelete;
    DataMessage* currentTriggerMsg;
    DataMessage* currentMsg;
    std::map<std::string, DataMessage*> currentGroupMap;
    DataMessage* currentSignalMsg;
    TriggerSpec* currentTriggerSpec;
    char currentTriggerName[257];
    char commandlineBasedir[1025];
#ifndef SWIG  // the kit's own state
    // Bytes of the messages in inputQueue (under apiMutex).
    uint64_t queuedBytes = 0;
    // Set once the space has ended while this API's crank still ran: from
    // then on every kit call through the API returns at once without
    // reaching the space (waits null, posts refused; see MyrAPICall).
    std::atomic<bool> ended{false};
    // Kit calls through the API that may reach the space, under way.
    std::atomic<uint32_t> callsUnderWay{0};
    // What the API keeps, also readable without the lock: its input
    // (currentMsg), its signal (currentSignalMsg), and whether it keeps
    // trigger group members (currentGroupMap). A post that cannot have the
    // lock frees the message it was given only when it is neither of the
    // two, and no members are kept (a member cannot be told without the
    // lock: the message is then left, not freed).
    std::atomic<const DataMessage*> keptInput{nullptr};
    std::atomic<const DataMessage*> keptSignal{nullptr};
    std::atomic<bool> keptGroup{false};
#endif

private:
    // The component of this API's own crank (the crank map's, or the first
    // run's): outside a run the API acts for it. Under apiMutex.
    uint32_t homeCompID = 0;
    // The component the API acts for: the run's, else its own crank's.
    uint32_t actingCompID();
#ifndef SWIG  // the kit's own helpers, not part of the binding
    friend bool MyrAPIAddComponentStats(MyrAPI* api, uint8_t status, uint64_t cpuTicks,
                                        DataMessage* inputMsg, DataMessage* outputMsg,
                                        uint32_t runCount, uint32_t cycleCount);
    friend bool MyrAPISetHomeComponent(MyrAPI* api, uint32_t compID);
    friend uint8_t MyrAPIQueueInput(MyrAPI* api, uint32_t crankID, uint32_t compID, DataMessage* trigger,
                                    DataMessage* msg, bool& runQueued);
#endif

    uint64_t* triggerCopy;  // aligned copy of the current trigger record
    // The current copy was lent out, and copies replaced while lent (see
    // MyrAPILendTriggerSpec); both under apiMutex.
    bool triggerCopyLent = false;
    std::vector<uint64_t*> lentTriggerCopies;
    friend TriggerSpec* MyrAPILendTriggerSpec(MyrAPI* api);
    friend bool MyrAPIReturnTriggerSpecs(MyrAPI* api, uint32_t lockMS);
    friend void TakeTrigger(MyrAPI* api, DataMessage* trigger, uint64_t*& copy);

    MyrAPI(const MyrAPI&) = delete;
    MyrAPI& operator=(const MyrAPI&) = delete;
};

}  // namespace tevaku

#endif  // ZULTA_MYRAPI_H
