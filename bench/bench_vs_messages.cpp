// A record of ten typed entries (strings, integers, doubles, times, a binary
// value): build and serialise, parse the received bytes, read all ten by
// key.  The data message side by side with msgpack-c and FlatBuffers (a
// hand-built table checked by its verifier), when their packages are found.
#include "alloc_count.h"
#include "compare.h"

#include <cstring>

#include <zulta/DataMessage.h>

#ifdef ZULTA_HAVE_MSGPACK
#include <msgpack.h>
#endif
#ifdef ZULTA_HAVE_FLATBUFFERS
#include <flatbuffers/flatbuffers.h>
#endif

using namespace tevaku;

namespace {

// These constants are shared by all three encodings, so each one builds the same record.
const char* const kName = "benchmark message";
const char* const kUnit = "ms";
const char* const kComment = "ten typed entries in one message";
const char kBlob[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                        '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
const uint64_t kStamp = 63900000000000000ULL, kDeadline = 63900000001000000ULL;

// What a reader takes out of the record; summed so nothing is optimised away.
struct Sink {
    uint64_t v = 0;
    // Pointers are summed as addresses and doubles are truncated to integers; the sum is printed
    // at the end, so the reads cannot be dropped as unused.
    void add(const void* p) { v += reinterpret_cast<uintptr_t>(p); }
    void add(uint64_t x) { v += x; }
    void add(double d) { v += static_cast<uint64_t>(d); }
};
Sink g_sink;

// ---- kit ----
void KitFill(DataMessage& m) {
    // Ten entries in a fixed key order; KitRead asks for the same ten keys.
    m.setString("name", kName);
    m.setInt("count", 123456);
    m.setDouble("ratio", 0.75);
    m.setTime("stamp", kStamp);
    m.setData("blob", kBlob, 16);
    m.setString("unit", kUnit);
    m.setInt("index", -42);
    m.setDouble("level", 3.25);
    m.setTime("deadline", kDeadline);
    m.setString("comment", kComment);
}

void KitRead(DataMessage& m) {
    uint32_t size = 0;
    double d = 0;
    int64_t i = 0;
    g_sink.add(m.getString("name"));
    // The integer and double getters fill an out-parameter, which is then added to the sink.
    m.getInt("count", i);
    g_sink.add(static_cast<uint64_t>(i));
    m.getDouble("ratio", d);
    g_sink.add(d);
    g_sink.add(m.getTime("stamp"));
    g_sink.add(m.getData("blob", size));
    g_sink.add(m.getString("unit"));
    m.getInt("index", i);
    g_sink.add(static_cast<uint64_t>(i));
    m.getDouble("level", d);
    g_sink.add(d);
    g_sink.add(m.getTime("deadline"));
    g_sink.add(m.getString("comment"));
}

#ifdef ZULTA_HAVE_MSGPACK
// ---- msgpack-c ----
void PackStr(msgpack_packer* pk, const char* s) {
    size_t n = strlen(s);
    // A msgpack string is a length header followed by the body bytes.
    msgpack_pack_str(pk, n);
    msgpack_pack_str_body(pk, s, n);
}

void MsgpackBuild(msgpack_sbuffer* sb) {
    msgpack_packer pk;
    msgpack_packer_init(&pk, sb, msgpack_sbuffer_write);
    // The map header promises 10 pairs, so exactly ten key/value pairs must follow; a different
    // count would throw off unpacking.
    msgpack_pack_map(&pk, 10);
    PackStr(&pk, "name");
    PackStr(&pk, kName);
    PackStr(&pk, "count");
    msgpack_pack_int64(&pk, 123456);
    PackStr(&pk, "ratio");
    msgpack_pack_double(&pk, 0.75);
    PackStr(&pk, "stamp");
    msgpack_pack_uint64(&pk, kStamp);
    PackStr(&pk, "blob");
    // The blob goes out as msgpack bin, not str, so the reader checks for MSGPACK_OBJECT_BIN.
    msgpack_pack_bin(&pk, 16);
    msgpack_pack_bin_body(&pk, kBlob, 16);
    PackStr(&pk, "unit");
    PackStr(&pk, kUnit);
    PackStr(&pk, "index");
    msgpack_pack_int64(&pk, -42);
    PackStr(&pk, "level");
    msgpack_pack_double(&pk, 3.25);
    PackStr(&pk, "deadline");
    msgpack_pack_uint64(&pk, kDeadline);
    PackStr(&pk, "comment");
    PackStr(&pk, kComment);
}

// Looks a key up in a map object as a user reading by name does.
const msgpack_object* MpFind(const msgpack_object& map, const char* key) {
    // A linear scan that compares lengths first and then bytes; a missing key, or one stored as a
    // non-string, gives nullptr.
    size_t n = strlen(key);
    for (uint32_t i = 0; i < map.via.map.size; i++) {
        const msgpack_object& k = map.via.map.ptr[i].key;
        if (k.type == MSGPACK_OBJECT_STR && k.via.str.size == n && memcmp(k.via.str.ptr, key, n) == 0)
            return &map.via.map.ptr[i].val;
    }
    return nullptr;
}

void MpRead(const msgpack_object& m) {
    const msgpack_object* o;
    if ((o = MpFind(m, "name")) && o->type == MSGPACK_OBJECT_STR) g_sink.add(o->via.str.ptr);
    // msgpack-c packs a non-negative int64 as a positive integer and -42 as a negative integer,
    // which is why count and index check for different types.
    if ((o = MpFind(m, "count")) && o->type == MSGPACK_OBJECT_POSITIVE_INTEGER) g_sink.add(o->via.u64);
    if ((o = MpFind(m, "ratio")) && o->type == MSGPACK_OBJECT_FLOAT64) g_sink.add(o->via.f64);
    if ((o = MpFind(m, "stamp")) && o->type == MSGPACK_OBJECT_POSITIVE_INTEGER) g_sink.add(o->via.u64);
    if ((o = MpFind(m, "blob")) && o->type == MSGPACK_OBJECT_BIN) g_sink.add(o->via.bin.ptr);
    if ((o = MpFind(m, "unit")) && o->type == MSGPACK_OBJECT_STR) g_sink.add(o->via.str.ptr);
    if ((o = MpFind(m, "index")) && o->type == MSGPACK_OBJECT_NEGATIVE_INTEGER)
        g_sink.add(static_cast<uint64_t>(o->via.i64));
    if ((o = MpFind(m, "level")) && o->type == MSGPACK_OBJECT_FLOAT64) g_sink.add(o->via.f64);
    if ((o = MpFind(m, "deadline")) && o->type == MSGPACK_OBJECT_POSITIVE_INTEGER) g_sink.add(o->via.u64);
    if ((o = MpFind(m, "comment")) && o->type == MSGPACK_OBJECT_STR) g_sink.add(o->via.str.ptr);
}
#endif

#ifdef ZULTA_HAVE_FLATBUFFERS
// ---- FlatBuffers: a table of ten fields laid out as a schema would ----
enum : flatbuffers::voffset_t {
    // Field slot n sits at voffset 4 + 2n, since the first two vtable entries hold the vtable and
    // table sizes.
    F_NAME = 4, F_COUNT = 6, F_RATIO = 8, F_STAMP = 10, F_BLOB = 12,
    F_UNIT = 14, F_INDEX = 16, F_LEVEL = 18, F_DEADLINE = 20, F_COMMENT = 22
};

void FbBuild(flatbuffers::FlatBufferBuilder& b) {
    // Strings and the vector are created before StartTable, because FlatBuffers does not allow
    // building other objects while a table is open.
    auto name = b.CreateString(kName);
    auto blob = b.CreateVector(reinterpret_cast<const uint8_t*>(kBlob), 16);
    auto unit = b.CreateString(kUnit);
    auto comment = b.CreateString(kComment);
    auto start = b.StartTable();
    // Eight-byte scalars go in before the four-byte offsets to keep padding small; a default of 0
    // means any field equal to 0 would be left out, and none here is.
    b.AddElement<uint64_t>(F_DEADLINE, kDeadline, 0);
    b.AddElement<uint64_t>(F_STAMP, kStamp, 0);
    b.AddElement<double>(F_LEVEL, 3.25, 0);
    b.AddElement<double>(F_RATIO, 0.75, 0);
    b.AddElement<int64_t>(F_INDEX, -42, 0);
    b.AddElement<int64_t>(F_COUNT, 123456, 0);
    b.AddOffset(F_COMMENT, comment);
    b.AddOffset(F_UNIT, unit);
    b.AddOffset(F_BLOB, blob);
    b.AddOffset(F_NAME, name);
    // The table is finished as the buffer's root, so GetRoot finds it at offset 0.
    b.Finish(flatbuffers::Offset<flatbuffers::Table>(b.EndTable(start)));
}

bool FbVerify(const uint8_t* buf, size_t size) {
    flatbuffers::Verifier v(buf, size);
    // The buffer must be large enough to hold the root offset before the table itself is checked.
    if (size < sizeof(flatbuffers::uoffset_t) || !v.VerifyOffset(0)) return false;
    const flatbuffers::Table* t = flatbuffers::GetRoot<flatbuffers::Table>(buf);
    // Each field's bounds and 8-byte alignment are checked, and each string or vector is checked
    // through its pointer, the same way verifier code generated from a schema checks them.
    return t->VerifyTableStart(v) && t->VerifyOffset(v, F_NAME) &&
           v.VerifyString(t->GetPointer<const flatbuffers::String*>(F_NAME)) &&
           t->VerifyField<int64_t>(v, F_COUNT, 8) && t->VerifyField<double>(v, F_RATIO, 8) &&
           t->VerifyField<uint64_t>(v, F_STAMP, 8) && t->VerifyOffset(v, F_BLOB) &&
           v.VerifyVector(t->GetPointer<const flatbuffers::Vector<uint8_t>*>(F_BLOB)) &&
           t->VerifyOffset(v, F_UNIT) &&
           v.VerifyString(t->GetPointer<const flatbuffers::String*>(F_UNIT)) &&
           t->VerifyField<int64_t>(v, F_INDEX, 8) && t->VerifyField<double>(v, F_LEVEL, 8) &&
           t->VerifyField<uint64_t>(v, F_DEADLINE, 8) && t->VerifyOffset(v, F_COMMENT) &&
           v.VerifyString(t->GetPointer<const flatbuffers::String*>(F_COMMENT)) && v.EndTable();
}

void FbRead(const uint8_t* buf) {
    // FbRead does no checks of its own; it only reads fbWire, which was verified once in main
    // before any timing.
    const flatbuffers::Table* t = flatbuffers::GetRoot<flatbuffers::Table>(buf);
    g_sink.add(t->GetPointer<const flatbuffers::String*>(F_NAME)->c_str());
    g_sink.add(static_cast<uint64_t>(t->GetField<int64_t>(F_COUNT, 0)));
    g_sink.add(t->GetField<double>(F_RATIO, 0));
    g_sink.add(t->GetField<uint64_t>(F_STAMP, 0));
    g_sink.add(t->GetPointer<const flatbuffers::Vector<uint8_t>*>(F_BLOB)->data());
    g_sink.add(t->GetPointer<const flatbuffers::String*>(F_UNIT)->c_str());
    g_sink.add(static_cast<uint64_t>(t->GetField<int64_t>(F_INDEX, 0)));
    g_sink.add(t->GetField<double>(F_LEVEL, 0));
    g_sink.add(t->GetField<uint64_t>(F_DEADLINE, 0));
    g_sink.add(t->GetPointer<const flatbuffers::String*>(F_COMMENT)->c_str());
}
#endif

// One output row per encoding.
struct Row {
    const char* name;
    // wire is the byte size of that encoding's serialised record.
    size_t wire;
    // The row's three timings are read from cs at first, first + 1 and first + 2, so each encoding
    // must push exactly build, parse and read, in that order.
    size_t first;  // index of its build contender; parse and read follow
};

}  // namespace

int main() {
    bench::PinToCore();
    std::vector<bench::Contender> cs;
    std::vector<Row> rows;

    DataMessage kitMsg(CTRL_TEST, 1);
    KitFill(kitMsg);
    // kitWire copies getSize bytes of the built message; parsing is timed on this copy.
    std::vector<char> kitWire(reinterpret_cast<const char*>(kitMsg.data),
                              reinterpret_cast<const char*>(kitMsg.data) + kitMsg.getSize());
    // Parsed once, outside the timing, for the read contender.
    DataMessage kitParsed(kitWire.data(), true);
    // The row takes cs.size() before its three contenders are pushed, so first is the index of its
    // build entry.
    rows.push_back({"kit", kitWire.size(), cs.size()});
    cs.push_back({"kit build", [](int n) {
                      for (int i = 0; i < n; i++) {
                          DataMessage m(CTRL_TEST, 1);
                          KitFill(m);
                          bench::Keep(m.data);
                      }
                  }});
    // The parse and read lambdas capture by reference; the locals they use stay alive until
    // Compare returns.
    cs.push_back({"kit parse", [&](int n) {
                      for (int i = 0; i < n; i++) {
                          DataMessage m(kitWire.data(), true);
                          bench::Keep(m.data);
                      }
                  }});
    cs.push_back({"kit read", [&](int n) {
                      for (int i = 0; i < n; i++) KitRead(kitParsed);
                  }});

#ifdef ZULTA_HAVE_MSGPACK
    msgpack_sbuffer mpBuf;
    msgpack_sbuffer_init(&mpBuf);
    MsgpackBuild(&mpBuf);
    // The bytes are copied out before the sbuffer is destroyed.
    std::vector<char> mpWire(mpBuf.data, mpBuf.data + mpBuf.size);
    msgpack_sbuffer_destroy(&mpBuf);
    msgpack_unpacked mpParsed;
    msgpack_unpacked_init(&mpParsed);
    // Unpacked once for the read contender; mpParsed is destroyed at the end of main.
    msgpack_unpack_next(&mpParsed, mpWire.data(), mpWire.size(), nullptr);
    rows.push_back({"msgpack-c", mpWire.size(), cs.size()});
    cs.push_back({"msgpack build", [](int n) {
                      for (int i = 0; i < n; i++) {
                          msgpack_sbuffer sb;
                          msgpack_sbuffer_init(&sb);
                          MsgpackBuild(&sb);
                          bench::Keep(sb.data);
                          msgpack_sbuffer_destroy(&sb);
                      }
                  }});
    cs.push_back({"msgpack parse", [&](int n) {
                      for (int i = 0; i < n; i++) {
                          msgpack_unpacked u;
                          msgpack_unpacked_init(&u);
                          // A failed unpack aborts, so a broken buffer cannot show up as a fast
                          // parse.
                          if (msgpack_unpack_next(&u, mpWire.data(), mpWire.size(), nullptr) !=
                              MSGPACK_UNPACK_SUCCESS)
                              abort();
                          bench::Keep(u.data.via.map.ptr);
                          msgpack_unpacked_destroy(&u);
                      }
                  }});
    cs.push_back({"msgpack read", [&](int n) {
                      for (int i = 0; i < n; i++) MpRead(mpParsed.data);
                  }});
#endif

#ifdef ZULTA_HAVE_FLATBUFFERS
    flatbuffers::FlatBufferBuilder fbb(1024);
    FbBuild(fbb);
    std::vector<uint8_t> fbWire(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
    // The hand-built table is verified once before any timing, and the program aborts if it fails.
    if (!FbVerify(fbWire.data(), fbWire.size())) abort();
    rows.push_back({"FlatBuffers", fbWire.size(), cs.size()});
    cs.push_back({"flatbuffers build", [](int n) {
                      for (int i = 0; i < n; i++) {
                          flatbuffers::FlatBufferBuilder b(1024);
                          FbBuild(b);
                          bench::Keep(b.GetBufferPointer());
                      }
                  }});
    cs.push_back({"flatbuffers parse", [&](int n) {
                      for (int i = 0; i < n; i++) {
                          // The FlatBuffers parse is timed as the verifier run, because reading
                          // its fields needs no decoding step.
                          bool ok = FbVerify(fbWire.data(), fbWire.size());
                          bench::Keep(ok);
                      }
                  }});
    cs.push_back({"flatbuffers read", [&](int n) {
                      for (int i = 0; i < n; i++) FbRead(fbWire.data());
                  }});
#endif

    // st is indexed like cs, which Row.first relies on.
    std::vector<bench::Stat> st = bench::Compare(cs);
    printf("\nten typed entries, ns per record (median / p99)\n");
    printf("%-12s %6s %17s %17s %17s %9s %8s\n", "", "wire B", "build", "parse", "read all",
           "total", "vs kit");
    double kitTotal = 0;
    std::vector<double> totals;
    for (const Row& r : rows) {
        // The total is the sum of the medians for build, parse and read; kitTotal comes from the
        // row whose first is 0, the kit row, which is pushed first.
        double total = st[r.first].median + st[r.first + 1].median + st[r.first + 2].median;
        totals.push_back(total);
        if (r.first == 0) kitTotal = total;
    }
    for (size_t k = 0; k < rows.size(); k++) {
        const Row& r = rows[k];
        printf("%-12s %6zu %8.0f / %6.0f %8.0f / %6.0f %8.0f / %6.0f %9.0f %7.2fx\n", r.name, r.wire,
               st[r.first].median, st[r.first].p99, st[r.first + 1].median, st[r.first + 1].p99,
               st[r.first + 2].median, st[r.first + 2].p99, totals[k], kitTotal / totals[k]);
    }
    printf("(vs kit: kit total / contender total)\n");
    // st[2] is the kit read contender, which reads ten keys per record.
    printf("kit get, ten-entry message: %.1f ns per key\n", st[2].median / 10);

    // Growth: a thousand distinct keys set one after the other.
    {
        // Counts are snapshotted so only the calls made in this block are reported; in sanitizer
        // builds they stay 0.
        bench::AllocCounts before = bench::g_allocs;
        uint64_t t0 = bench::NowNs();
        DataMessage m(CTRL_TEST, 1);
        char key[16];
        for (int i = 0; i < 1000; i++) {
            // Keys run from "k0" to "k999", so each set adds a new entry and the message has to
            // grow.
            snprintf(key, sizeof(key), "k%d", i);
            m.setInt(key, i);
        }
        uint64_t dt = bench::NowNs() - t0;
        printf("1000 sets: %.1f us, %llu reallocs, %llu mallocs, size %u\n", dt / 1000.0,
               static_cast<unsigned long long>(bench::g_allocs.reallocs - before.reallocs),
               static_cast<unsigned long long>(bench::g_allocs.mallocs - before.mallocs),
               m.getSize());
    }
    // Printing the sink keeps all the summed reads live; the value itself means nothing.
    printf("(sink %llu)\n", static_cast<unsigned long long>(g_sink.v % 10));
#ifdef ZULTA_HAVE_MSGPACK
    msgpack_unpacked_destroy(&mpParsed);
#endif
    return 0;
}
