// Memory for the next message a thread reads out of a queue.
#ifndef ZULTA_SHM_PROCESSQUEUEREADBUFFER_H
#define ZULTA_SHM_PROCESSQUEUEREADBUFFER_H

#include <cstdint>

namespace tevaku {

// Memory for the next message a thread reads, made ready before the region
// lock is taken, so a read holds the lock only to copy.  It has the size of
// the last message this thread read (up to SPARELIMIT); a larger message gets
// its memory under the lock.
class QueueReadBuffer {
public:
    static const uint32_t SPARELIMIT = 64 * 1024;

    // Makes this thread's memory ready (before the lock is taken).
    static void prepare();
    // Memory of at least size bytes, owned by the caller from here on.
    static char* take(uint32_t size);
    ~QueueReadBuffer();

private:
    static QueueReadBuffer& mine();
    char* spare = nullptr;
    uint32_t capacity = 256;
};

}  // namespace tevaku

#endif
