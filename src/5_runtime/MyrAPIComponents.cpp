// MyrAPI: what reaches the component table: statistics, names, logging,
// private data and parameters of the current component.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <zulta/ComponentMemory.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrAPI.h>
#include "MyrAPIInternal.h"
#include <zulta/MyrSpace.h>
#include <zulta/MyrTime.h>

namespace tevaku {

namespace {

// The subject stamped on every log entry that logPrint builds.
const uint8_t LOG_SUBJECT_COMPONENT = 8;

// Called inside a MyrAPICall: null once the API has ended.
ComponentMemory* Components(MyrAPI* api) {
    // The checks run in order, so a null space is never dereferenced and an API that has ended
    // reaches no table even while its space still exists.
    if (api->ended || !api->space || !api->space->manager)
        return nullptr;
    return api->space->manager->componentMemory;
}

}  // namespace

// Reports the component the API acts for: the one of the run under way, or else the home component
// set by MyrAPISetHomeComponent.
uint32_t MyrAPI::actingCompID() {
    // Read under the lock: a pool thread may be starting or ending a run of
    // this crank while a host thread reads parameters through the API.
    // Without the lock, no component (0): nothing the lock guards is read.
    utils::MutexHold hold(apiMutex, 1000, "actingCompID");
    if (!hold)
        return 0;
    // For example, a crank running for component 7 with home 3 gets 7; once currentCompID is back
    // to 0 outside a run, it gets 3.
    uint32_t id = currentCompID ? currentCompID : homeCompID;
    return id;
}

bool MyrAPISetHomeComponent(MyrAPI* api, uint32_t compID) {
    // The home id and the run state are both written under the same lock that actingCompID reads
    // them with.
    utils::MutexHold hold(api->apiMutex, 1000, "setHomeComponent");
    if (!hold)
        return false;
    api->homeCompID = compID;
    // Settled before anything else happens, so a run that was marked to be forgotten is not
    // counted as under way when startedRunning is tested below.
    MyrAPISettleRun(api);
    // An API that runs no crank acts for its component at once.
    if (api->startedRunning == 0)
        api->currentCompID = compID;
    return true;
}

// Keeps the call open while it reads the table, so a space that ends the API waits for this call
// before the table can go.
bool MyrAPIAddComponentStats(MyrAPI* api, uint8_t status, uint64_t cpuTicks,
                             DataMessage* inputMsg, DataMessage* outputMsg, uint32_t runCount,
                             uint32_t cycleCount) {
    MyrAPICall call(api);
    ComponentMemory* cm = call ? Components(api) : nullptr;
    // This takes apiMutex on its own; if the lock is not had, the id is 0 and nothing is recorded.
    uint32_t compID = api->actingCompID();
    if (!cm || !compID)
        return false;
    // The figures are passed through unchanged; the table decides how they are added up.
    return cm->addComponentStats(compID, status, cpuTicks, inputMsg, outputMsg, runCount,
                                 cycleCount);
}

bool MyrAPI::getModuleName(char* name, uint32_t maxSize) {
    MyrAPICall call(this);
    ComponentMemory* cm = Components(this);
    // A null buffer or a maxSize of 0 fails before the table is touched; the name comes from the
    // table's getComponentName.
    return cm && name && maxSize && cm->getComponentName(actingCompID(), name, maxSize);
}

std::string MyrAPI::getModuleName() {
    MyrAPICall call(this);
    ComponentMemory* cm = Components(this);
    // Gives an empty string when the API has ended or the space has no manager, just as when no
    // name is found.
    return cm ? cm->getComponentNameString(actingCompID()) : std::string();
}

std::string MyrAPI::getOtherModuleName(uint32_t compID) {
    MyrAPICall call(this);
    ComponentMemory* cm = Components(this);
    // Unlike getModuleName, this looks up the compID it is given rather than the acting component.
    return cm ? cm->getComponentNameString(compID) : std::string();
}

bool MyrAPI::logPrint(int level, const char* format, ...) {
    // A null format fails before any formatting or locking.
    if (!format)
        return false;
    va_list args;
    va_start(args, format);
    uint32_t textSize = 0;
    // The text is allocated by the formatter and freed with free on every path below.
    char* text = utils::StringFormatVA(textSize, format, args);
    va_end(args);
    // Text that is empty or could not be formatted is dropped; free(nullptr) is harmless.
    if (!text || textSize == 0) {
        free(text);
        return false;
    }
    MyrAPICall call(this);
    ComponentMemory* cm = call ? Components(this) : nullptr;
    uint32_t compID = actingCompID();
    char name[256];
    // Without a table, or without a name for the component, the line is dropped rather than logged
    // without a name.
    if (!cm || !cm->getComponentName(compID, name, sizeof(name))) {
        free(text);
        return false;
    }
    // For example, component "Mixer" with text "ok" gives "[Mixer] ok".
    std::string line = utils::StringFormat("[%s] %s", name, text);
    free(text);
    // A crank that goes on after its space has shut down (one that shut it
    // down itself) reaches the node with a few lines only.
    if (line.empty() || !space || !MyrSpaceMayLogLate(space))
        return false;
    // The size is the 24-byte header, the text, and its terminating NUL: a 10-character line gives
    // 35 bytes.
    uint32_t size = (uint32_t)line.size() + 25;
    LogEntry* entry = (LogEntry*)malloc(size);
    if (!entry)
        return false;
    // Only the header is zeroed, so any header field not set below stays 0; the text area is
    // filled by the memcpy.
    std::memset(entry, 0, 24);
    entry->size = size;
    entry->cid = LOGENTRYID;
    entry->time = GetTimeNow();
    entry->source = compID;
    entry->subject = LOG_SUBJECT_COMPONENT;
    // The level is cut down to one byte: for example, 300 becomes 44.
    entry->level = (uint8_t)level;
    entry->type = utils::LOGPRINT;
    // Copies the NUL as well, so the text ends within the size recorded above.
    std::memcpy(reinterpret_cast<char*>(entry) + 24, line.c_str(), line.size() + 1);
    // logPrint does not free the entry once it is handed over, and what logEntry returns is the
    // result.
    return space->logEntry(entry);
}

// ---------------------------------------------------------------------------
// Private data and parameters: the component table's operations for the
// current component.

#define MYRAPI_COMPONENT_CALL(failValue, call)        \
    MyrAPICall kitCall(this);                        \
    ComponentMemory* cm = Components(this);          \
    if (!cm)                                         \
        return failValue;                            \
    uint32_t compID = actingCompID();                \
    if (!compID)                                     \
        return failValue;                            \
    return cm->call;

// Each method below expands MYRAPI_COMPONENT_CALL. It opens a counted call, and returns the fail
// value when there is no table (the API has ended, or there is no space or manager) or when the
// acting component is 0. Otherwise it forwards to the table's method of the same name for that
// component.
bool MyrAPI::setPrivateData(const char* name, const char* data, uint64_t size,
                            const char* mimetype) {
    MYRAPI_COMPONENT_CALL(false, setPrivateData(compID, name, data, size, mimetype))
}

uint64_t MyrAPI::getPrivateDataSize(const char* name) {
    MYRAPI_COMPONENT_CALL(0, getPrivateDataSize(compID, name))
}

char* MyrAPI::getPrivateDataCopy(const char* name, uint64_t& size) {
    // Cleared first, so each early return through the macro leaves size at 0 along with the null
    // result.
    size = 0;
    MYRAPI_COMPONENT_CALL(nullptr, getPrivateDataCopy(compID, name, size))
}

bool MyrAPI::getPrivateData(const char* name, char* buffer, uint64_t maxSize) {
    MYRAPI_COMPONENT_CALL(false, getPrivateData(compID, name, buffer, maxSize))
}

bool MyrAPI::deletePrivateData(const char* name) {
    MYRAPI_COMPONENT_CALL(false, deletePrivateData(compID, name))
}

// The overloads only forward their arguments; how a default given as a value or as an index is
// checked is up to the table.
bool MyrAPI::createParameter(const char* name, const char* value, const char* defaultValue) {
    MYRAPI_COMPONENT_CALL(false, createParameter(compID, name, value, defaultValue))
}

bool MyrAPI::createParameter(const char* name, const char* values, uint32_t count,
                             uint32_t defaultIndex) {
    MYRAPI_COMPONENT_CALL(false, createParameter(compID, name, values, count, defaultIndex))
}

bool MyrAPI::createParameter(const char* name, std::vector<std::string> values,
                             const char* defaultValue) {
    MYRAPI_COMPONENT_CALL(false, createParameter(compID, name, values, defaultValue))
}

bool MyrAPI::createParameter(const char* name, int64_t* values, uint32_t count,
                             uint32_t defaultIndex) {
    MYRAPI_COMPONENT_CALL(false, createParameter(compID, name, values, count, defaultIndex))
}

bool MyrAPI::createParameter(const char* name, std::vector<std::string> values,
                             int64_t defaultValue) {
    MYRAPI_COMPONENT_CALL(false, createParameter(compID, name, values, defaultValue))
}

bool MyrAPI::createParameter(const char* name, std::vector<int64_t> values, int64_t defaultValue) {
    MYRAPI_COMPONENT_CALL(false, createParameter(compID, name, values, defaultValue))
}

bool MyrAPI::createParameter(const char* name, double* values, uint32_t count,
                             uint32_t defaultIndex) {
    MYRAPI_COMPONENT_CALL(false, createParameter(compID, name, values, count, defaultIndex))
}

bool MyrAPI::createParameter(const char* name, std::vector<std::string> values,
                             double defaultValue) {
    MYRAPI_COMPONENT_CALL(false, createParameter(compID, name, values, defaultValue))
}

bool MyrAPI::createParameter(const char* name, std::vector<double> values, double defaultValue) {
    MYRAPI_COMPONENT_CALL(false, createParameter(compID, name, values, defaultValue))
}

// A ranged parameter: value, min, max and interval are passed as given, in that order.
bool MyrAPI::createParameter(const char* name, int64_t value, int64_t min, int64_t max,
                             int64_t interval) {
    MYRAPI_COMPONENT_CALL(false, createParameter(compID, name, value, min, max, interval))
}

bool MyrAPI::createParameter(const char* name, double value, double min, double max,
                             double interval) {
    MYRAPI_COMPONENT_CALL(false, createParameter(compID, name, value, min, max, interval))
}

bool MyrAPI::hasParameter(const char* name) {
    MYRAPI_COMPONENT_CALL(false, hasParameter(compID, name))
}

bool MyrAPI::deleteParameter(const char* name) {
    MYRAPI_COMPONENT_CALL(false, deleteParameter(compID, name))
}

// A result of 0 may also mean the API has ended or has no acting component.
uint8_t MyrAPI::getParameterDataType(const char* name) {
    MYRAPI_COMPONENT_CALL(0, getParameterDataType(compID, name))
}

uint32_t MyrAPI::getParameterValueSize(const char* name) {
    MYRAPI_COMPONENT_CALL(0, getParameterValueSize(compID, name))
}

bool MyrAPI::getParameter(const char* name, char* buffer, uint32_t maxSize) {
    MYRAPI_COMPONENT_CALL(false, getParameter(compID, name, buffer, maxSize))
}

bool MyrAPI::getParameter(const char* name, int64_t& value) {
    MYRAPI_COMPONENT_CALL(false, getParameter(compID, name, value))
}

bool MyrAPI::getParameter(const char* name, double& value) {
    MYRAPI_COMPONENT_CALL(false, getParameter(compID, name, value))
}

// An empty string comes back on the same failures, just as from a missing parameter.
std::string MyrAPI::getParameterString(const char* name) {
    MYRAPI_COMPONENT_CALL(std::string(), getParameterString(compID, name))
}

bool MyrAPI::getParameterAsBool(const char* name) {
    MYRAPI_COMPONENT_CALL(false, getParameterAsBool(compID, name))
}

// As with getParameterFloat, the numeric fail value is 0, which callers cannot tell apart from a
// stored 0.
int64_t MyrAPI::getParameterInt(const char* name) {
    MYRAPI_COMPONENT_CALL(0, getParameterInt(compID, name))
}

double MyrAPI::getParameterFloat(const char* name) {
    MYRAPI_COMPONENT_CALL(0.0, getParameterFloat(compID, name))
}

bool MyrAPI::setParameter(const char* name, const char* value) {
    MYRAPI_COMPONENT_CALL(false, setParameter(compID, name, value))
}

bool MyrAPI::setParameter(const char* name, int64_t value) {
    MYRAPI_COMPONENT_CALL(false, setParameter(compID, name, value))
}

bool MyrAPI::setParameter(const char* name, double value) {
    MYRAPI_COMPONENT_CALL(false, setParameter(compID, name, value))
}

bool MyrAPI::resetParameter(const char* name) {
    MYRAPI_COMPONENT_CALL(false, resetParameter(compID, name))
}

bool MyrAPI::tweakParameter(const char* name, int steps) {
    // steps is passed to the table as int32_t.
    MYRAPI_COMPONENT_CALL(false, tweakParameter(compID, name, (int32_t)steps))
}

#undef MYRAPI_COMPONENT_CALL

}  // namespace tevaku
