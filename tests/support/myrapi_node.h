// Node-side steps of the component API test that use the component table.
#ifndef ZULTA_TESTS_MYRAPI_NODE_H
#define ZULTA_TESTS_MYRAPI_NODE_H

#include <cstdint>

namespace tevaku {
class MemoryManager;
}

namespace myrapitest {

// A confirmed component record of a module with room for parameters and
// private data, located at the given node and process slot.
bool CreateComponent(tevaku::MemoryManager* node, uint32_t id, const char* name, uint16_t nodeID,
                     uint16_t procID);

}  // namespace myrapitest

#endif  // ZULTA_TESTS_MYRAPI_NODE_H
