// The message the data message benchmarks time: ten typed entries under
// plain keys.
#ifndef ZULTA_BENCH_TEN_ENTRIES_H
#define ZULTA_BENCH_TEN_ENTRIES_H

#include <zulta/DataMessage.h>

namespace bench {

inline void FillTenEntries(tevaku::DataMessage& m) {
    m.setString("name", "benchmark message");
    m.setInt("count", 123456);
    m.setDouble("ratio", 0.75);
    m.setTime("stamp", 63900000000000000ULL);
    m.setData("blob", "0123456789abcdef", 16);
    m.setString("unit", "ms");
    m.setInt("index", -42);
    m.setDouble("level", 3.25);
    m.setTime("deadline", 63900000001000000ULL);
    m.setString("comment", "ten typed entries in one message");
}

}  // namespace bench

#endif
