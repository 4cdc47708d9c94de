// Helpers shared by the MyrAPI sources.
#ifndef ZULTA_MYRAPIINTERNAL_H
#define ZULTA_MYRAPIINTERNAL_H

#include <cstdint>

namespace tevaku {

class MyrAPI;
class DataMessage;

// Records run, input and output figures for the API's current component in
// the component table; false when there is no table or no component.
bool MyrAPIAddComponentStats(MyrAPI* api, uint8_t status, uint64_t cpuTicks,
                             DataMessage* inputMsg, DataMessage* outputMsg, uint32_t runCount,
                             uint32_t cycleCount);

}  // namespace tevaku

#endif  // ZULTA_MYRAPIINTERNAL_H
