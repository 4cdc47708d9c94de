// MessagePlayer: records a stream of data messages with their trigger names
// into a storage directory (index, one file per message, metadata, CSV) and
// replays a recording with the time gaps the messages were created with.
#ifndef ZULTA_MESSAGEPLAYER_H
#define ZULTA_MESSAGEPLAYER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DataMessage.h"

namespace tevaku {

// One index record, the same in memory and in "index.bin" (168 bytes,
// little-endian). In the file `msg` is always zero.
struct ReplayIndexEntry {
    uint32_t cid;
    uint32_t reserved1;
    uint64_t serial;
    uint64_t msgTime;
    uint32_t size;  // 0 marks an empty record
    char msgTriggerName[128];
    uint32_t reserved2;
    DataMessage* msg;  // recorder's copy until it is written to disk

    bool reset();
    bool isValid() const;
};

static_assert(sizeof(ReplayIndexEntry) == 168, "index record is 168 bytes");
static_assert(offsetof(ReplayIndexEntry, serial) == 8, "serial offset");
static_assert(offsetof(ReplayIndexEntry, size) == 24, "size offset");
static_assert(offsetof(ReplayIndexEntry, msgTriggerName) == 28, "name offset");
static_assert(offsetof(ReplayIndexEntry, msg) == 160, "msg offset");

class MessagePlayer {
public:
    MessagePlayer();
    ~MessagePlayer();

    // Recorder.
    bool initWrite(const char* root, uint32_t maxCount, uint64_t maxSize);
    bool addMessage(const char* name, DataMessage* msg);
    bool flushToDisk();
    bool writeBuffer();
    bool readBuffer();

    // Player.
    bool initRead(const char* root, uint32_t interval, bool rotate = false);
    bool initRead(const char* root, bool rotate = false);
    DataMessage* waitForNextMessage(uint32_t ms, const char*& triggerName, uint32_t& msToNext);
    DataMessage* waitForNextMessage(uint32_t ms, const char*& triggerName);
    DataMessage* waitForNextMessage(uint32_t ms, uint32_t& msToNext);
    DataMessage* waitForNextMessage(uint32_t ms);
    std::string getCurrentTriggerName();

    // Listings.
    std::string printAllString(const char* format = nullptr);
    std::string exportToCSV(const char* separator = nullptr);
    bool exportToCSVFile(const char* filename, const char* separator = nullptr);

    // Name tables.
    bool setSubTypeList(const std::map<uint16_t, std::string>& list);
    bool setSubContextList(const std::map<uint16_t, std::string>& list);
    bool setComponentNameList(const std::map<uint32_t, std::string>& list);
    bool writeMetadata();
    bool setSystemIDs(DataMessage* msg);
    bool readMetadata();

    uint32_t interval;
    uint32_t maxCount;
    uint64_t maxSize;
    uint32_t indexSize;
    bool rotate;
    std::string root;
    ReplayIndexEntry* indexData;
    char currentTriggerName[257];
    std::string indexFile;
    std::string metadataFile;
    std::string metadataTextFile;
    std::string csvFile;
    uint32_t indexFileSize;
    std::map<uint16_t, std::string> subtypeList;
    std::map<uint16_t, std::string> subcontextList;
    std::map<uint32_t, std::string> componentNameList;
    uint32_t curStart;
    uint32_t curWrite;
    uint32_t curIndex;
    uint32_t curCount;
    uint64_t curSize;
    uint64_t lastWriteTime;
    uint64_t lastReceiveTime;
    uint64_t lastReadTime;
    uint64_t serial;
    uint64_t nextMsgTime;
    // Recorder: messages lost since initWrite, neither written nor kept
    // (past the limits while nothing could be written, or refused by the
    // disk).
    uint64_t droppedCount = 0;

private:
    void setFileNames();
    // The next record after i that has a message; indexSize when none.
    uint32_t nextPlayable(uint32_t i) const;
    void releaseIndex();
    std::string messageFileName(uint64_t serial) const;
    // Reads the message file of a record; null when it is missing, not a
    // message, or disagrees with the record (then `damaged` is set).
    DataMessage* readMessageFile(const ReplayIndexEntry& e, bool* damaged = nullptr) const;
    // Recorder: holds the folder at path (a record lock on its lock file,
    // ".recorder.lock"): `held` (hasIndex tells whether it holds a
    // recording, readOnly that the lock is a shared one, taken on a lock
    // file this user may not write), `absent`, `changed` (the name or the
    // lock file changed while it was taken; nothing held), or `refused`
    // with the reason in why (another recorder, in this process or
    // another, holds it, or no sure lock can be had).
    enum class FolderHold { held, absent, changed, refused };
    FolderHold holdFolder(const std::string& path, std::string& why, bool& hasIndex, bool& readOnly);
    void releaseFolder();
    // In a child forked while recorders live: each one's copy of its lock
    // file's handle is closed (the lock is the parent's alone) and the copy
    // of the recorder writes nothing.
    static void ForkedChildLetsGo();
    // Whether root still names the folder this recorder holds.
    bool holdsRoot() const;
    // Recorder's flush steps: drops the oldest records past the limits
    // (own: the folder is held; gives how many messages were lost), drops
    // every record not yet written (gives how many), tells whether the disk
    // has room for them, and writes the index of the records on disk, then
    // deletes the files of pruned records.
    uint32_t pruneToLimits(bool own);
    uint32_t dropPending();
    bool roomForPending() const;
    bool writeIndex();

    // Recorder: CSV rows of records on disk not yet appended to "data.csv",
    // serials of pruned records whose files go once the index on disk no
    // longer lists them, and whether the index on disk is behind.
    std::string pendingCsv;
    std::vector<uint64_t> pendingDeletes;
    // Serials of message files written but not yet flushed to the disk.
    std::vector<uint64_t> unsynced;
    bool indexDirty = false;
    // Recorder: open handle of the lock file of the folder it writes, locked
    // while it lives (the kernel lets go of it when the process ends,
    // however it ends), and the folder's identity.
    int lockFd = -1;
    uint64_t folderDev = 0;
    uint64_t folderIno = 0;
    // A recorder copied into a forked child: the folder is its parent's.
    bool forkedCopy = false;
    // Player: the latest creation time delivered in this pass that can be
    // a recorded one (0 before any); pauses count from it.
    uint64_t paceMark = 0;

    MessagePlayer(const MessagePlayer&) = delete;
    MessagePlayer& operator=(const MessagePlayer&) = delete;
};

}  // namespace tevaku

#endif
