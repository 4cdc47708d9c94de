// MyrSpace: the host calls, what a host that keeps records of its own reads
// of the space's pool (see MyrSpace.h).
#include <zulta/MyrSpace.h>

namespace tevaku {

namespace {

// The pool lock, had for at most a bounded time and left on every path
// (also when a copy runs out of memory).
class PoolHold {
public:
    PoolHold(utils::Mutex& lock, uint32_t timeoutMS, const char* label)
        : lock_(lock), had_(lock.enter(timeoutMS, label)) {}
    ~PoolHold() {
        if (had_)
            lock_.leave();
    }
    explicit operator bool() const { return had_; }

private:
    utils::Mutex& lock_;
    const bool had_;
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;
};

}  // namespace

bool MyrSpace::heldAPIs(std::vector<MyrAPI*>& apis, uint32_t timeoutMS) {
    apis.clear();
    PoolHold hold(threadPoolMutex, timeoutMS, "heldAPIs");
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
    PoolHold hold(threadPoolMutex, timeoutMS, "heldLibraries");
    if (!hold)
        return false;
    for (auto& entry : libraries)
        libs.emplace_back(entry.first, entry.second);
    return true;
}

}  // namespace tevaku
