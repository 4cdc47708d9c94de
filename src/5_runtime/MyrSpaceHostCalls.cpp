// MyrSpace: the host calls, what a host that keeps records of its own reads
// of the space's pool (see MyrSpace.h).
#include <zulta/MyrSpace.h>

namespace tevaku {

bool MyrSpace::heldAPIs(std::vector<MyrAPI*>& apis, uint32_t timeoutMS) {
    apis.clear();
    utils::MutexHold hold(threadPoolMutex, timeoutMS, "heldAPIs");
    if (!hold)
        return false;
    for (auto& entry : myrAPIs)
        if (entry.second)
            apis.push_back(entry.second);
    return true;
}

bool MyrSpace::heldLibraries(std::vector<std::pair<std::string, const utils::Library*>>& libs,
                             uint32_t timeoutMS) {
    libs.clear();
    utils::MutexHold hold(threadPoolMutex, timeoutMS, "heldLibraries");
    if (!hold)
        return false;
    for (auto& entry : libraries)
        libs.emplace_back(entry.first, entry.second);
    return true;
}

}  // namespace tevaku
