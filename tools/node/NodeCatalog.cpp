/*
 * Thin steps over the memory manager's component table, which the node uses to enter its setup and
 * to find where components run. Each one answers false, or 0 for the process lookup, when the
 * manager has no component memory, so a caller needs no check of its own. Components are entered
 * on this node with no process and are placed later. A parameter takes its kind from a type text
 * compared ignoring case.
 */
#include "NodeCatalog.h"

#include <strings.h>

#include <cstdint>

#include <zulta/ComponentMemory.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrTime.h>
#include <zulta/Utils.h>

namespace tevaku {
namespace node {

bool CatalogAddComponent(MemoryManager& mm, uint32_t id, const char* name, uint16_t nodeID) {
    uint32_t existing = 0;
    // The confirm runs only when the create succeeded; the existing id it reports is not looked
    // at.
    return mm.componentMemory &&
           mm.componentMemory->createComponent(id, COMP_MODULE, 0, 0, name, 65536, nodeID, 0,
                                               GetTimeNow(), existing) &&
           mm.componentMemory->confirmComponentID(id);
}

bool CatalogSetParameter(MemoryManager& mm, uint32_t id, const char* name, const char* value,
                         const char* type) {
    if (!mm.componentMemory)
        return false;
    ComponentMemory* cm = mm.componentMemory;
    if (strcasecmp(type, "integer") == 0) {
        int64_t v = utils::Ascii2Int64(value, 0, 0);
        return cm->createParameter(id, name, v, INT64_MIN, INT64_MAX, 0);
    }
    if (strcasecmp(type, "float") == 0) {
        double v = utils::Ascii2Float64(value, 0, 0);
        return cm->createParameter(id, name, v, -1e300, 1e300, 0.0);
    }
    return cm->createParameter(id, name, value, value);
}

uint16_t CatalogProcessOf(MemoryManager& mm, uint32_t id) {
    return mm.componentMemory ? mm.componentMemory->getComponentProcessID(id) : 0;
}

bool CatalogPlace(MemoryManager& mm, uint32_t id, uint16_t nodeID, uint16_t procID) {
    return mm.componentMemory && mm.componentMemory->updateComponentLocation(id, nodeID, procID);
}

bool CatalogTableUsage(MemoryManager& mm, uint64_t& size, uint64_t& taken) {
    return mm.componentMemory && mm.componentMemory->getMemoryUsage(size, taken);
}

}  // namespace node
}  // namespace tevaku
