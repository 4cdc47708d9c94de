// libFuzzer entry point for the message player: a real recording (made
// once per process by the recorder) is copied into a scratch folder, the
// input changes its index, metadata and message files, and the result is
// replayed to the end and listed in every text form. Every message played
// must be the one its record names.
//
// The input is a stream of operations, each a byte naming the file (the
// index, the metadata, the CSV or one of the message files) and the
// operation, followed by its arguments:
//  - overwrite bytes at an offset with bytes of the input;
//  - cut the file to a length or make it longer with a hole (the message
//    files up to 4 GiB, which the player must not read, the others up to
//    1 MiB, since the player reads them whole);
//  - swap two message files, or remove one;
//  - change a field of an index record (serial, time, size, trigger name).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <zulta/DataMessage.h>
#include <zulta/MessagePlayer.h>
#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/Types.h>
#include <zulta/Utils.h>

using namespace tevaku;

namespace {

const int kMessages = 5;

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        n--;
        return *p++;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v = (v << 8) | byte();
        return v;
    }
    uint64_t u64() { return ((uint64_t)u32() << 32) | u32(); }
    std::string bytes(size_t most) {
        size_t len = byte() % (most + 1);
        if (len > n) len = n;
        std::string s((const char*)p, len);
        p += len;
        n -= len;
        return s;
    }
};

struct Logless : utils::LogReceiver {
    bool logEntry(utils::LogEntry* entry) override {
        free(entry);
        return true;
    }
};

// The recording every input starts from: file name -> bytes.
struct Recording {
    std::string scratch;
    std::vector<std::pair<std::string, std::string>> files;
    // The recorded messages by their creation time (which differs for each).
    std::map<uint64_t, std::string> byTime;
};

std::string Slurp(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, got);
    fclose(f);
    return out;
}

void RemoveAll(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
}

Recording& Base() {
    static Recording* rec = [] {
        static Logless quiet;
        utils::LogSystem::SetLogReceiver(&quiet);
        Recording* r = new Recording;
        char tmpl[] = "/tmp/zulta_fuzz_player_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        std::string made = std::string(tmpl) + "/made";
        r->scratch = std::string(tmpl) + "/rec";
        {
            MessagePlayer p;
            if (!p.initWrite(made.c_str(), 0, 0)) abort();
            p.setSubTypeList({{3, "Three"}, {7, "Seven"}});
            p.setComponentNameList({{1, "First"}});
            uint64_t t = GetTimeNow();
            for (int i = 1; i <= kMessages; i++) {
                MyrType type = NOTYPE;
                type.levels[0] = 3;
                DataMessage m(type, 7, 0, 0, t + (uint64_t)i * 250000, 0, 0);
                m.setInt("n", i);
                m.setString("word", std::string((size_t)i * 7, 'w').c_str());
                m.setDouble(i, "arr", i * 0.5);
                DataMessage inner(CTRL_TEST, 2);
                inner.setString("in", "side");
                m.setAttachedMessage("att", &inner);
                if (!p.addMessage(("trigger" + std::to_string(i)).c_str(), &m)) abort();
            }
            p.flushToDisk();
        }
        const char* names[] = {"index.bin", "metadata.bin", "metadata.text", "data.csv"};
        for (const char* name : names) r->files.push_back({name, Slurp(made + "/" + name)});
        for (int i = 1; i <= kMessages; i++) {
            std::string name = std::to_string(i) + ".msg";
            r->files.push_back({name, Slurp(made + "/" + name)});
        }
        const std::string& index = r->files[0].second;
        for (size_t at = 0; at + sizeof(ReplayIndexEntry) <= index.size();
             at += sizeof(ReplayIndexEntry)) {
            ReplayIndexEntry e;
            memcpy((void*)&e, index.data() + at, sizeof(e));
            r->byTime[e.msgTime] = Slurp(made + "/" + std::to_string(e.serial) + ".msg");
        }
        if (r->byTime.size() != (size_t)kMessages) abort();
        RemoveAll(made);
        rmdir(made.c_str());
        if (!utils::CreateADir(r->scratch.c_str())) abort();
        atexit([] {
            Recording& done = Base();
            RemoveAll(done.scratch);
            rmdir(done.scratch.c_str());
            rmdir(done.scratch.substr(0, done.scratch.rfind('/')).c_str());
        });
        return r;
    }();
    return *rec;
}

void Write(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, data.data(), data.size()) != (ssize_t)data.size()) {
    }
    close(fd);
}

// Applies the input's operations; true when one of them wrote bytes of the
// input into a message file (which may then hold any message at all).
bool Apply(const Recording& rec, Input& in) {
    bool written = false;
    const size_t files = rec.files.size();
    auto path = [&](size_t i) { return rec.scratch + "/" + rec.files[i % files].first; };
    auto msgPath = [&](uint8_t b) { return rec.scratch + "/" + std::to_string(b % 8) + ".msg"; };
    int ops = 0;
    while (in.n && ops++ < 16) {
        uint8_t what = in.byte();
        size_t file = what >> 3;
        bool isMessage = file % files >= 4;
        switch (what & 7) {
        case 0: {  // overwrite
            written |= isMessage;
            uint32_t at = in.u32() % 4096;
            std::string b = in.bytes(32);
            int fd = open(path(file).c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                if (pwrite(fd, b.data(), b.size(), at) < 0) {
                }
                close(fd);
            }
            break;
        }
        case 1: {  // cut or grow with a hole
            uint64_t len = in.u64() % (isMessage ? (4ULL << 30) + 1 : (1ULL << 20) + 1);
            if (truncate(path(file).c_str(), (off_t)len) != 0) {
            }
            break;
        }
        case 2: {  // swap two message files
            std::string a = msgPath(in.byte()), b = msgPath(in.byte()), t = rec.scratch + "/swap";
            if (rename(a.c_str(), t.c_str()) == 0) {
                if (rename(b.c_str(), a.c_str()) != 0) {
                }
                if (rename(t.c_str(), b.c_str()) != 0) {
                }
            }
            break;
        }
        case 3:  // remove a file
            unlink(path(file).c_str());
            break;
        case 4: {  // a field of an index record
            uint32_t record = in.byte() % (kMessages + 2);
            ReplayIndexEntry e;
            size_t at = (size_t)record * sizeof(ReplayIndexEntry);
            std::string index = Slurp(rec.scratch + "/index.bin");
            if (index.size() < at + sizeof(e)) index.resize(at + sizeof(e));
            memcpy((void*)&e, index.data() + at, sizeof(e));
            switch (in.byte() % 5) {
            case 0: e.serial = in.byte() % 8; break;
            case 1: e.msgTime += (uint64_t)(int64_t)(int32_t)in.u32(); break;
            case 2: e.size = in.u32(); break;
            case 3: {
                std::string name = in.bytes(140);
                memcpy(e.msgTriggerName, name.data(), std::min(name.size(), sizeof(e.msgTriggerName)));
                break;
            }
            default: e.cid = in.u32(); break;
            }
            memcpy(&index[at], (const void*)&e, sizeof(e));
            Write(rec.scratch + "/index.bin", index);
            break;
        }
        default: {  // a whole file of the input's bytes
            written |= isMessage;
            Write(path(file), in.bytes(255));
            break;
        }
        }
    }
    return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Recording& rec = Base();
    RemoveAll(rec.scratch);
    for (const auto& f : rec.files) Write(rec.scratch + "/" + f.first, f.second);
    Input in = {data, size};
    bool written = Apply(rec, in);

    MessagePlayer p;
    if (p.initRead(rec.scratch.c_str(), 2u, (size & 1) != 0)) {
        // Every record once (with rotate, a little more); each message
        // handed out is whole. Unless the input wrote message bytes of its
        // own, it is also the message its record names: the recorded one
        // created at the record's time (replay rewrites only its type,
        // context and time).
        for (uint32_t i = 0; i < p.indexSize + 3 && i < 20000; i++) {
            uint32_t at = p.curIndex == p.indexSize && p.rotate ? 0 : p.curIndex;
            uint64_t recordTime = at < p.indexSize ? p.indexData[at].msgTime : 0;
            const char* name = nullptr;
            uint32_t next = 0;
            DataMessage* m = p.waitForNextMessage(0, name, next);
            if (m) {
                if (!m->isValid() || !name || strlen(name) > 256) abort();
                if (!written) {
                    auto it = rec.byTime.find(recordTime);
                    const size_t head = sizeof(DataMessageHeader);
                    if (it == rec.byTime.end() || it->second.size() != m->getSize() ||
                        memcmp(it->second.data() + head, m->getRawData() + head,
                               m->getSize() - head) != 0) {
                        fprintf(stderr, "record %u played another message\n", at);
                        abort();
                    }
                }
                m->toXML();
                delete m;
            }
        }
        p.printAllString("json xml text");
        p.exportToCSV(";");
    }
    return 0;
}
