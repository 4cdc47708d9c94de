// A test message of (about) the given size, for the queue benchmarks.
#ifndef ZULTA_BENCH_SIZED_MESSAGE_H
#define ZULTA_BENCH_SIZED_MESSAGE_H

#include <vector>

#include <zulta/DataMessage.h>

inline tevaku::DataMessage* Sized(uint32_t size) {
    tevaku::DataMessage* m = new tevaku::DataMessage(tevaku::CTRL_TEST, 1);
    if (size > m->getSize() + 18) {
        std::vector<char> fill(size - m->getSize() - 18, 'x');
        m->setData("d", fill.data(), static_cast<uint32_t>(fill.size()));
    }
    return m;
}

#endif  // ZULTA_BENCH_SIZED_MESSAGE_H
