// The space pool: resolving crank ids to functions (callbacks, built-in
// cranks, crank libraries and language link libraries), and the crank
// registrations of a host.
#include "SpacePool.h"
#include "SpacePoolLimits.h"

#include <cerrno>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <new>
#include <strings.h>

#include <algorithm>
#include <tuple>

#include <zulta/ComponentMemory.h>
#include <zulta/DataMapsMemory.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrSpace.h>
#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/ProcessMemory.h>
#include <zulta/Subscriptions.h>

#include "MyrAPIInternal.h"

namespace tevaku {

// ---------------------------------------------------------------------------
// Crank resolution

bool SpacePool::readCrankEntry(uint16_t crankID, bool logIt, CrankEntry& e) {
    const uint16_t procID = space.procID;
    DataMapsMemory* maps = space.manager ? space.manager->dataMapsMemory : nullptr;
    if (!maps)
        return false;
    char nameBuf[NAMELEN] = {0};
    char language[VALUELEN] = {0};
    maps->getCrankName(crankID, nameBuf, NAMELEN);
    maps->getCrankLanguage(crankID, language, VALUELEN);
    e.name = nameBuf;
    e.language = language;
    if (language[0]) {
        std::string lang = utils::TextCapitalise(language);
        e.function = lang + "Link";
        e.library = "Myr" + lang + "Link";
        if (logIt)
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "Scripted language (%s) crank '%s' loading binary library '%s'", language,
                                      nameBuf, e.library.c_str());
        return true;
    }
    char functionBuf[VALUELEN] = {0};
    char libraryBuf[VALUELEN] = {0};
    if (!maps->getCrankFunction(crankID, functionBuf, VALUELEN)) {
        if (logIt)
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Unknown Crank ID %u in Trigger Message",
                                      static_cast<unsigned>(crankID));
        return false;
    }
    if (!maps->getCrankLibraryFilename(crankID, libraryBuf, VALUELEN)) {
        if (logIt)
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Crank '%s' doesn't have a valid library specified",
                                      functionBuf);
        return false;
    }
    e.function = functionBuf;
    e.library = libraryBuf;
    return true;
}

CrankFunction SpacePool::resolveCrank(uint16_t crankID, bool& failed, InputDrop& why, std::string& crankName) {
    failed = false;
    why = InputDrop::UNLOADABLE;
    bool logIt = false;
    uint64_t generation = 0;
    {
        utils::MutexHold pool(space.threadPoolMutex);
        TakeInTurns(pool, "Threadpool run with msg");
        generation = resets;
        auto found = space.cranks.find(crankID);
        if (found != space.cranks.end())
            return found->second;
        // Each failure is logged once per crank id; the inputs it costs are
        // counted in the drop report.
        logIt = unresolvedLogged.emplace(crankID, 1).second;
    }
    // The node's tables are read and the library opened with no lock of the
    // pool held.
    CrankEntry e;
    failed = !readCrankEntry(crankID, logIt, e);
    crankName = e.name;
    if (failed || e.function.empty())
        return nullptr;
    CrankFunction fn = loadCrank(e.function.c_str(), e.library.c_str());
    if (!fn) {
        const uint16_t procID = space.procID;
        if (logIt && !e.language.empty())
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "The language library '%s' is unavailable - the language name '%s' may be incorrect",
                                      e.library.c_str(), e.language.c_str());
        else if (logIt)
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Couldn't find crank '%s' in library '%s'",
                                      e.function.c_str(), e.library.c_str());
        // A crank of no library is one the program registers (or a built-in
        // one): the program has not registered it.
        if (e.language.empty() && e.library.empty())
            why = InputDrop::UNREGISTERED;
        failed = true;
        return nullptr;
    }
    utils::MutexHold pool(space.threadPoolMutex);
    TakeInTurns(pool, "Threadpool run with msg");
    if (resets != generation) {
        // The tables were cleared meanwhile: nothing of before goes back in.
        failed = true;
        why = InputDrop::UNHANDED;
        return nullptr;
    }
    unresolvedLogged.erase(crankID);
    // A host's registration meanwhile wins.
    auto registered = space.cranks.emplace(crankID, fn);
    return registered.first->second;
}

CrankFunction SpacePool::loadCrank(const char* function, const char* library) {
    if (!function || !library)
        return nullptr;
    const uint16_t procID = space.procID;
    utils::Library* lib = nullptr;
    uint64_t generation = 0;
    // A library read out of the table stays until getFunction is done.
    struct Counted {
        std::atomic<uint32_t>& n;
        explicit Counted(std::atomic<uint32_t>& n) : n(n) { n++; }
        ~Counted() { n--; }
    } counted(handing);
    {
        utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
        generation = resets;
        if (!library[0]) {
            auto it = space.internalCranks.find(function);
            return it == space.internalCranks.end() ? nullptr : it->second;
        }
        auto found = space.libraries.find(library);
        if (found != space.libraries.end())
            lib = found->second;
    }
    if (!lib) {
        // Opened without the pool lock (unless the caller holds it): its
        // static constructors may take long. Two threads that open it at
        // once keep the first one entered.
        utils::Library* opened = utils::OpenLibrary(library);
        if (!opened) {
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Could not find or load library '%s'", library);
            return nullptr;
        }
        utils::MutexHold pool(space.threadPoolMutex, utils::MutexHold::UNTIMED);
        if (resets != generation) {
            // Closed with no lock of the pool held: its static destructors
            // may take long.
            pool.release();
            delete opened;
            return nullptr;
        }
        auto entered = space.libraries.emplace(library, opened);
        lib = entered.first->second;
        if (!entered.second)
            delete opened;
    }
    utils::LibraryFunction fn = lib->getFunction(function);
    if (!fn) {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Could not load Crank '%s' from library '%s'",
                                  function, library);
        return nullptr;
    }
    return reinterpret_cast<CrankFunction>(fn);
}


// ---------------------------------------------------------------------------
// A host's calls: crank libraries, APIs and registrations

CrankFunction MyrSpace::loadCrankFromLibrary(const char* function, const char* library) {
    return pool->loadCrank(function, library);
}

MyrAPI* MyrSpace::getCrankAPI(const char* crankName) {
    // A null result says why in the log, as a refused registration does.
    const char* name = crankName ? crankName : "(none)";
    auto none = [&](const char* why) -> MyrAPI* {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 1, "No API for crank %s: %s", name, why);
        return nullptr;
    };
    if (!crankName)
        return none("no crank name");
    if (!manager || !manager->dataMapsMemory || !manager->componentMemory)
        return none("the space is not connected");
    uint16_t crankID = 0;
    if (!manager->dataMapsMemory->getCrankID(crankName, crankID) || crankID == 0)
        return none("the node's crank map does not know it");
    uint32_t compID = manager->dataMapsMemory->getCrankCompID(crankID);
    if (compID == 0)
        return none("no component uses it");
    uint16_t nodeID = manager->componentMemory->getComponentNodeID(compID);
    if (nodeID == 0)
        return none("its component is on no node");
    if (!pullRemoteComponentData(compID, nodeID))
        return none("its component's data could not be had");
    MyrAPI* api = nullptr;
    {
        utils::MutexHold held(threadPoolMutex, 1000, "getCrankAPI");
        if (!held)
            return none("the pool lock was not had within a second");
        api = pool->apiFor(crankID);
        MyrAPISetHomeComponent(api, compID);
    }
    warnIfComponentElsewhere(crankName, crankID, false);
    return api;
}

bool MyrSpace::registerCrankCallback(const char* crankName, CrankFunction function) {
    // Each refusal says why: a host that registers before it is connected or
    // under a name its node does not know sees it in the log.
    const char* name = crankName ? crankName : "(none)";
    if (!crankName || !function) {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 1,
                                  "Crank %s not registered: no crank name or function", name);
        return false;
    }
    if (!manager || !manager->dataMapsMemory) {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 1,
                                  "Crank %s not registered: the space is not connected", name);
        return false;
    }
    uint16_t crankID = 0;
    if (!manager->dataMapsMemory->getCrankID(crankName, crankID) || crankID == 0) {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 1,
                                  "Crank %s not registered: the node's crank map does not know it",
                                  name);
        return false;
    }
    {
        utils::MutexHold held(threadPoolMutex, 1000, "registerCrankCallback");
        if (!held) {
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 1,
                                      "Crank %s not registered: the thread pool lock was not had", name);
            return false;
        }
        cranks[crankID] = function;
    }
    warnIfComponentElsewhere(crankName, crankID, true);
    return true;
}

void MyrSpace::warnIfComponentElsewhere(const char* crankName, uint16_t crankID, bool registered) {
    // The node hands a component's inputs to the space its setup names: a
    // crank registered, or an API taken, in another space (a typo in the
    // space's name) would wait for ever without a word. Only a node's own
    // components are asked about; the node answers after it has placed this
    // space's components.
    if (!manager || !manager->dataMapsMemory || !manager->componentMemory)
        return;
    uint32_t compID = manager->dataMapsMemory->getCrankCompID(crankID);
    if (compID == 0 || manager->componentMemory->getComponentProcessID(compID) == procID)
        return;
    uint16_t nodeID = manager->componentMemory->getComponentNodeID(compID);
    if (nodeID == 0)
        return;
    DataMessage* request = new DataMessage(CTRL_PULLCOMPONENTDATA, procID);
    request->setInt(CTRLKEY_COMPID, compID);
    request->setInt(CTRLKEY_PROCID, procID);
    request->setInt(CTRLKEY_NODEID, nodeID);
    DataMessage* reply = nullptr;
    uint8_t rc = query(request, &reply, 2000);
    delete request;
    const char* expected = reply ? reply->getString("Space") : nullptr;
    if (rc == QUERY_SUCCESS && expected &&
        manager->componentMemory->getComponentProcessID(compID) != procID &&
        strcasecmp(expected, name.c_str()) != 0) {
        std::string component = manager->componentMemory->getComponentNameString(compID);
        std::string who = registered ? utils::StringFormat("Crank %s is registered", crankName)
                                     : utils::StringFormat("The API of crank %s is taken", crankName);
        if (*expected)
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "%s in space '%s', but the node's setup gives its component '%s' to "
                                      "space '%s': its inputs go there, not here",
                                      who.c_str(), name.c_str(), component.c_str(), expected);
        else
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "%s in space '%s', but the node's setup gives its component '%s' to "
                                      "no space: no input reaches it",
                                      who.c_str(), name.c_str(), component.c_str());
    }
    delete reply;
}

bool MyrSpace::registerInternalCrank(const char* crankName, CrankFunction function) {
    if (!crankName || !crankName[0] || !function)
        return false;
    utils::MutexHold held(threadPoolMutex, 1000, "registerInternalCrank");
    if (!held)
        return false;
    internalCranks[crankName] = function;
    return true;
}

}  // namespace tevaku
