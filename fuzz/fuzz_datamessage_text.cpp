// Fuzzes the text forms of DataMessage.
//
// The first input byte chooses the mode:
//  - even: the rest is a raw buffer, taken as a message when it validates
//    within exactly the bytes given;
//  - odd: the rest is a stream of write operations (single values, array and
//    map elements, attached messages, values of any kind) applied to a new
//    message.
// Every text form is then printed, with and without name tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <zulta/DataMessage.h>
#include <zulta/ObjectIDs.h>
#include <zulta/Types.h>

using namespace tevaku;

namespace {

struct Writer : DataMessage {
    Writer() : DataMessage(CTRL_TEST, 0) {}
    bool raw(const char* key, const char* value, uint32_t size, uint32_t cid) {
        return setRawData(key, value, size, cid);
    }
};

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        n--;
        return *p++;
    }
    std::string text() {
        size_t len = byte() % 24;
        if (len > n) len = n;
        std::string s((const char*)p, len);
        p += len;
        n -= len;
        // Keys and texts end at their first NUL in the message anyway.
        return std::string(s.c_str());
    }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) v = (v << 8) | byte();
        return v;
    }
};

void printAll(const DataMessage& m) {
    static const std::map<uint16_t, std::string> types = {{1, "One"}, {10001, "Test"}};
    static const std::map<uint16_t, std::string> contexts = {{2, "Two"}};
    static const std::map<uint32_t, std::string> comps = {{1, "First"}, {7, "a\"<&"}};
    m.getUserEntriesAsString();
    m.getUserEntriesAsJSON(true);
    m.getUserEntriesAsJSON(false);
    m.toJSON();
    m.toXML();
    m.toJSON(&types, &contexts, &comps);
    m.toXML(&types, nullptr, &comps);
    m.toCSV();
    m.toCSV(";", "pre,amble", &types, &contexts, &comps);
    if (m.data) {
        m.data->toJSON();
        m.data->toXML(nullptr, &contexts, nullptr);
    }
}

void applyOps(Writer& m, Input& in) {
    Writer sub;
    while (in.n) {
        uint8_t op = in.byte();
        std::string key = in.text();
        switch (op % 12) {
        case 0: m.setString(key.c_str(), in.text().c_str()); break;
        case 1: m.setTime(key.c_str(), in.u64()); break;
        case 2: m.setInt(key.c_str(), (int64_t)in.u64()); break;
        case 3: {
            uint64_t bits = in.u64();
            double d;
            memcpy(&d, &bits, sizeof(d));
            m.setDouble(key.c_str(), d);
            break;
        }
        case 4: {
            std::string v = in.text();
            m.setData(key.c_str(), v.data(), (uint32_t)v.size());
            break;
        }
        case 5: m.setInt((int64_t)(int8_t)in.byte(), key.c_str(), (int64_t)in.u64()); break;
        case 6: m.setString(in.text(), key.c_str(), in.text().c_str()); break;
        case 7: sub.setString(key.c_str(), in.text().c_str()); break;
        case 8: m.setAttachedMessage(key.c_str(), &sub); break;
        case 9: m.setAttachedMessage((int64_t)in.byte(), key.c_str(), &sub); break;
        case 10: {
            // A value of any kind, bytes as given.
            uint32_t cid = (uint32_t)in.byte() * 0x10001u;
            std::string v = in.text();
            m.raw(key.c_str(), v.data(), (uint32_t)v.size(), cid);
            break;
        }
        default: m.deleteEntry(key.c_str()); break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    Input in = {data + 1, size - 1};
    if ((data[0] & 1) == 0) {
        const char* raw = (const char*)in.p;
        if (!DataMessage::ValidateRawData(raw, in.n) && !DataMessage::ValidateOldRawData(raw, in.n))
            return 0;
        char* copy = (char*)malloc(in.n);
        if (!copy) return 0;
        memcpy(copy, raw, in.n);
        DataMessage m(copy, true);
        free(copy);
        printAll(m);
    } else {
        Writer m;
        applyOps(m, in);
        printAll(m);
    }
    return 0;
}
