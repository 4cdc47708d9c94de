// The node's count of what it could not deliver (see NodeDrops.h).
#include "NodeDrops.h"

#include <cstdio>

#include <zulta/MyrTime.h>

namespace tevaku {
namespace node {

void DropReport::add(Cause cause, uint32_t compID, uint16_t proc, uint64_t n) {
    // A zero count returns at once, so no empty entry is made and no report is stirred.
    if (!n)
        return;
    Count& c = counts[std::make_tuple(static_cast<int>(cause), compID, proc)];
    c.recent += n;
    c.all += n;
    // The count goes to the master record at once, before any report, so a node killed now leaves
    // these drops to the next node of the port.
    unreported += n;
    keep();
    pending[cause] = true;
    report(false);
}

void DropReport::addStillQueued(Cause cause, uint16_t proc, uint64_t n) {
    if (!n)
        return;
    // These are entered under component 0 and left out of unreported, since the queue itself keeps
    // them for the next node.
    Count& c = counts[std::make_tuple(static_cast<int>(cause), 0u, proc)];
    c.recent += n;
    c.recentQueued += n;
    c.all += n;
    pending[cause] = true;
    report(false);
}

void DropReport::report(bool final) {
    uint64_t now = GetTimeNow();
    for (int cause = 0; cause < CAUSES; cause++) {
        // A cause never reported (last 0) prints at once; otherwise, unless final, it waits until
        // its last line is a second old, 1000000 in GetTimeNow's count.
        if (!pending[cause] || (!final && last[cause] && now - last[cause] < 1000000))
            continue;
        std::string dests;
        uint64_t recent = 0, kept = 0;
        for (auto& e : counts) {
            // Destinations with nothing new since the last report stay off the line but keep their
            // total.
            if (std::get<0>(e.first) != cause || !e.second.recent)
                continue;
            char buf[160];
            if (std::get<2>(e.first))
                std::snprintf(buf, sizeof(buf), " in slot %u: %llu (%llu in all)",
                              static_cast<unsigned>(std::get<2>(e.first)),
                              static_cast<unsigned long long>(e.second.recent),
                              static_cast<unsigned long long>(e.second.all));
            else
                std::snprintf(buf, sizeof(buf), ": %llu (%llu in all)",
                              static_cast<unsigned long long>(e.second.recent),
                              static_cast<unsigned long long>(e.second.all));
            dests += (dests.empty() ? "" : ", ") + describe(std::get<1>(e.first)) + buf;
            recent += e.second.recent;
            // Only drops not still queued come off unreported: recent 5 with 2 queued lowers it by
            // 3, and the clamp keeps it from wrapping below 0.
            kept += e.second.recent - e.second.recentQueued;
            e.second.recent = 0;
            e.second.recentQueued = 0;
        }
        std::printf("MYRNODE dropped %llu message(s), %s: %s\n",
                    static_cast<unsigned long long>(recent), kCause[cause], dests.c_str());
        std::fflush(stdout);
        unreported -= kept < unreported ? kept : unreported;
        keep();
        pending[cause] = false;
        last[cause] = now;
    }
}

std::string DropReport::describe(uint32_t compID) const {
    std::string text = "component " + std::to_string(compID);
    // The first setup component with the id gives the name; an id the setup lacks, such as the 0
    // of queued counts, stays a bare number.
    for (const auto& c : setup.components) {
        if (c.id != compID)
            continue;
        text += " '" + c.name + "'";
        text += c.space.empty() ? std::string(" of no space") : " of space '" + c.space + "'";
        break;
    }
    return text;
}

}  // namespace node
}  // namespace tevaku
