// Fuzz target: data messages rebuilt from arbitrary bytes, then walked,
// read entry by entry, drafted and printed in every text form.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zulta/DataMessage.h>

using namespace tevaku;

namespace {

void Exercise(DataMessage& m, int depth) {
    uint32_t off = 0;
    DataMessageEntryView e;
    while (m.nextEntry(off, e)) {
        std::string key(e.key, e.keyLength);
        m.getKeyType(key.c_str());
        m.getAsString(key.c_str());
        m.getAsInt(key.c_str());
        m.getAsBool(key.c_str());
        uint32_t size = 0;
        m.getString(key.c_str(), size);
        m.getData(key.c_str(), size);
        m.getAsStringArray(key.c_str());
        m.getAsStringMap(key.c_str());
        if (depth < 4) {
            DataMessage* inner = m.getAttachedMessageCopy(key.c_str());
            if (inner) {
                Exercise(*inner, depth + 1);
                delete inner;
            }
        }
    }
    std::string json = m.toJSON();
    m.toXML();
    m.toCSV();
    m.getUserEntriesAsString();
    json += m.getUserEntriesAsJSON(false);
    json += m.getUserEntriesAsJSON(true);
    if (m.data) {
        m.data->toJSON();
        m.data->toXML();
    }
    // The JSON forms escape every control character but their own line
    // feeds.
    for (char c : json)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n') abort();
}

// A replacing write too large to store fails and leaves the message as it was.
void FailedWriteKeepsMessage(DataMessage& m) {
    uint32_t off = 0;
    DataMessageEntryView e;
    if (!m.nextEntry(off, e)) return;
    std::string key(e.key, e.keyLength);
    std::string before(m.getRawData(), m.getSize());
    static const char value[8] = "";
    if (m.setData(key.c_str(), value, 0xFFFFFFF0u)) abort();
    if (std::string(m.getRawData(), m.getSize()) != before) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t len) {
    if (len < 8 || len > (1u << 20)) return 0;
    // The raw constructors read as many bytes as the header claims; give them
    // a buffer of exactly that length so any read past it is caught.
    uint32_t claimed;
    memcpy(&claimed, bytes, 4);
    if (claimed > len) return 0;
    size_t n = claimed < 8 ? 8 : claimed;
    char* raw = static_cast<char*>(malloc(n));
    memcpy(raw, bytes, n);

    DataMessage::ValidateRawData(raw, n);
    DataMessage::ValidateOldRawData(raw, n);
    bool sound = DataMessage::ValidateRawData(raw, n);
    {
        DataMessage m(static_cast<const char*>(raw));
        // A sound buffer is copied whole, however deeply it nests.
        if (sound && m.getSize() != claimed) abort();
        Exercise(m, 0);
        FailedWriteKeepsMessage(m);
        DataMessage draft(m, 300 + static_cast<uint32_t>(len % 512));
        Exercise(draft, 3);
        DataMessage bounded(static_cast<const char*>(raw), 281u);
        Exercise(bounded, 3);
        DataMessage* c = m.copy();
        if (sound && c->getSize() != claimed) abort();
        c->setString("added", "x");
        c->copyUserEntriesFromMessage(&m);
        delete c;
    }
    uint32_t cid;
    memcpy(&cid, raw + 4, 4);
    // An older buffer that converts is released by the constructor; a
    // refused one stays with the caller.
    bool releasedByConversion = cid == DATAMESSAGEOLDID && DataMessage::ValidateOldRawData(raw, n);
    DataMessage adopted(raw, false);
    if (adopted.getRawData() != raw && !releasedByConversion) free(raw);
    Exercise(adopted, 2);
    return 0;
}
