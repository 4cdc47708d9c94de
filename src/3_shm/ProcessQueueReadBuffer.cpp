// Memory for the next message a thread reads (ProcessQueueReadBuffer.h).
#include "ProcessQueueReadBuffer.h"

#include <cstdlib>

namespace tevaku {

void QueueReadBuffer::prepare() {
    QueueReadBuffer& b = mine();
    if (!b.spare)
        b.spare = static_cast<char*>(malloc(b.capacity));
}

char* QueueReadBuffer::take(uint32_t size) {
    QueueReadBuffer& b = mine();
    char* buf = nullptr;
    // The spare from prepare is used only when it exists and can hold size; otherwise a block of
    // exactly size bytes is allocated here.
    if (b.spare && size <= b.capacity) {
        buf = b.spare;
    } else {
        free(b.spare);
        buf = static_cast<char*>(malloc(size));
    }
    b.spare = nullptr;
    // The next spare is rounded up to 64 bytes, so 100 gives 128; a size above SPARELIMIT leaves
    // the capacity as it was.
    if (size <= SPARELIMIT)
        b.capacity = (size + 63) & ~63u;
    return buf;
}

QueueReadBuffer::~QueueReadBuffer() { free(spare); }

QueueReadBuffer& QueueReadBuffer::mine() {
    // One per thread; its destructor frees a spare left unused when the thread ends.
    static thread_local QueueReadBuffer buffer;
    return buffer;
}

}  // namespace tevaku
