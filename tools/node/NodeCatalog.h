// Component-table side of the node stand-in, kept in its own source file so
// that the routing code can use the trigger records without the component
// table's header.
#ifndef ZULTA_TOOLS_NODECATALOG_H
#define ZULTA_TOOLS_NODECATALOG_H

#include <cstdint>

namespace tevaku {
class MemoryManager;
namespace node {

// Creates and confirms a component record on this node (no process yet).
bool CatalogAddComponent(MemoryManager& mm, uint32_t id, const char* name, uint16_t nodeID);
// Sets a parameter: type "integer" or "float" (any case) or text otherwise.
bool CatalogSetParameter(MemoryManager& mm, uint32_t id, const char* name, const char* value,
                         const char* type);
// The process slot hosting the component; 0 when not placed.
uint16_t CatalogProcessOf(MemoryManager& mm, uint32_t id);
bool CatalogPlace(MemoryManager& mm, uint32_t id, uint16_t nodeID, uint16_t procID);
// Bytes of the component table: its size and how many of them are taken.
bool CatalogTableUsage(MemoryManager& mm, uint64_t& size, uint64_t& taken);

}  // namespace node
}  // namespace tevaku

#endif  // ZULTA_TOOLS_NODECATALOG_H
