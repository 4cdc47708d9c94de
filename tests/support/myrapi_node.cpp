// Node-side steps of the component API test that use the component table.
#include <zulta/ComponentMemory.h>
#include <zulta/MemoryManager.h>
#include "myrapi_node.h"

namespace myrapitest {

bool CreateComponent(tevaku::MemoryManager* node, uint32_t id, const char* name, uint16_t nodeID,
                     uint16_t procID) {
    if (!node || !node->componentMemory)
        return false;
    uint32_t existing = 0;
    return node->componentMemory->createComponent(id, 6, 0, 0, name, 65536, nodeID, procID, 0,
                                                  existing) &&
           node->componentMemory->confirmComponentID(id);
}

}  // namespace myrapitest
