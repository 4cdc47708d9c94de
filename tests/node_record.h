// Test helper for the master record of a port's node.
#pragma once

#include <cstdint>
#include <string>

#include <zulta/MemoryController.h>
#include <zulta/Utils.h>

// Makes the record of a port's node name no process and carry no heartbeat
// of its own, as where the node's process cannot be judged: its liveness
// then falls back on the index entry's heartbeat.
inline bool ForgetNodeProcess(uint16_t port) {
    std::string name = "MyrantexNode_" + std::to_string(port);
    char* map = tevaku::utils::OpenSharedMemorySegment(name.c_str(), tevaku::MASTERMEMORYSIZE);
    if (!map)
        return false;
    tevaku::MemoryMasterStruct* m = reinterpret_cast<tevaku::MemoryMasterStruct*>(map);
    m->padding = 0;
    m->memAlloc = 0;
    m->memUsage = 0;
    tevaku::utils::DetachSharedMemorySegment(map, tevaku::MASTERMEMORYSIZE);
    return true;
}
