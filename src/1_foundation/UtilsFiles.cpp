// Whole-file input and output, copies, moves, deletes, directories and paths.
#include <zulta/Utils.h>

#include <zulta/MyrTime.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace tevaku {
namespace utils {

namespace {

// Always inserts exactly one '/', even if dir already ends in one.
std::string joinPath(const char* dir, const char* name) {
    std::string p(dir);
    p += "/";
    p += name;
    return p;
}

bool writeFile(const char* filename, const char* data, uint32_t length, const char* mode) {
    // Null data is accepted only with length 0, which creates or truncates the file without
    // writing.
    if (!filename || !*filename) return false;
    if (!data && length > 0) return false;
    // Close-on-exec: a child another thread starts meanwhile gets no copy.
    FILE* f = fopen(filename, (std::string(mode ? mode : "w") + "e").c_str());
    if (!f) return false;
    size_t written = length ? fwrite(data, 1, length, f) : 0;
    bool closed = fclose(f) == 0;
    // Success needs both the full write and a clean fclose, because buffered data is only flushed,
    // and may only fail, at close.
    return closed && written == length;
}

// Unlinks everything below dirname (never following symbolic links), then
// leaves dirname itself in place.  Paths are built without length limits.
bool deleteContents(const std::string& dirname) {
    DIR* d = opendir(dirname.c_str());
    // A directory that cannot be opened counts as having nothing to delete.
    if (!d) return true;
    std::vector<std::string> entries;
    while (struct dirent* e = readdir(d)) {
        if (!e->d_name[0] || !strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string p = dirname;
        if (p.empty() || (p.back() != '/' && p.back() != '\\')) p += "/";
        p += e->d_name;
        entries.push_back(p);
    }
    // Names are gathered and the handle is closed before anything is removed, so the directory is
    // not changed during readdir. Each entry goes through DeleteADir with force, which recurses
    // through subdirectories, and the loop stops at the first failure.
    closedir(d);
    for (const std::string& p : entries)
        if (!DeleteADir(p.c_str(), true)) return false;
    return true;
}

// Writes all of data to fd; false on any failure (a full disk, a file size
// limit, an I/O error).
bool writeAll(int fd, const char* data, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes is treated as failure, so the loop cannot spin without progress.
        if (n <= 0) return false;
        done += (uint32_t)n;
    }
    return true;
}

// An interrupted close is counted as closed and is not retried.
bool closeChecked(int fd) { return close(fd) == 0 || errno == EINTR; }

// Logs why a name is refused and tells whether it was.  A missing name is
// not refused.
bool refuseNonRegular(const char* filename) {
    struct stat st;
    // lstat sees a link itself rather than its target.
    if (lstat(filename, &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0, "Refusing to write '%s': it is a link",
                                  filename);
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0,
                                  "Refusing to write '%s': not a regular file", filename);
        return true;
    }
    return false;
}

// The directory part of a path, "." for a bare name.
std::string dirOf(const char* filename) {
    // Examples: "a/b/c" gives "a/b", "/c" gives "/", "c" gives ".".
    std::string p(filename);
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

}  // namespace

// Writes to a unique temporary sibling and renames it over filename, so a reader sees either the
// old content or the new content whole. Keeping the temporary in the same directory keeps the
// rename on one filesystem. With sync, data is fsynced before the rename and the directory after
// it. The crash points mark each stage for recovery tests.
bool ReplaceAFile(const char* filename, const char* data, uint32_t length, bool sync) {
    if (!filename || !*filename || (!data && length > 0)) return false;
    if (refuseNonRegular(filename)) return false;
    static std::atomic<uint32_t> counter{0};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
        // The name is filename.tmp.<pid>.<8 hex digits> from the time and a per-process counter.
        // O_EXCL|O_NOFOLLOW never opens an existing name or link: EEXIST retries with a new salt
        // up to 16 times, and any other error gives up.
        uint64_t salt = GetTimeNow() * 2654435761ULL + counter.fetch_add(1) * 40503ULL;
        tmp = StringFormat("%s.tmp.%d.%08llx", filename, (int)getpid(),
                           (unsigned long long)(salt & 0xFFFFFFFFULL));
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = writeAll(fd, data, length);
    ZULTA_CRASH_POINT("file-replace-written");
    if (ok && sync) ok = fsync(fd) == 0;
    // close runs whether or not the write or fsync failed.
    ok = closeChecked(fd) && ok;
    ZULTA_CRASH_POINT("file-replace-synced");
    // A link planted under the name while the data was written is refused
    // as well (renaming over it would be harmless, but it is not ours).
    if (ok && refuseNonRegular(filename)) ok = false;
    if (ok) ok = rename(tmp.c_str(), filename) == 0;
    // On any failure the temporary is unlinked and the target is left untouched.
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    ZULTA_CRASH_POINT("file-replace-renamed");
    // With sync the result also depends on flushing the directory, which makes the rename itself
    // durable.
    if (sync) return SyncAFile(dirOf(filename).c_str());
    return true;
}

bool WriteANewFile(const char* filename, const char* data, uint32_t length) {
    if (!filename || !*filename || (!data && length > 0)) return false;
    // A new inode is always created and never truncated in place, so other hard links to an old
    // file keep their old content.
    int fd = open(filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        // An old file of the name goes (unlinking never follows a link);
        // anything else stays and is refused.
        if (refuseNonRegular(filename)) return false;
        if (unlink(filename) != 0 && errno != ENOENT) return false;
        fd = open(filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        // Another EEXIST means something reappeared under the name; refuseNonRegular only logs if
        // it is not a regular file.
        if (errno == EEXIST) refuseNonRegular(filename);
        return false;
    }
    bool ok = writeAll(fd, data, length);
    ok = closeChecked(fd) && ok;
    // A partly written file is removed rather than left behind.
    if (!ok) unlink(filename);
    return ok;
}

bool AppendToAFileSafely(const char* filename, const char* data, uint32_t length,
                         const char* prefix) {
    if (!filename || !*filename || (!data && length > 0)) return false;
    // Not blocking: a FIFO planted under the name must not stall the caller.
    int fd = open(filename,
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        // ELOOP is a link refused by O_NOFOLLOW, ENXIO a FIFO without a reader opened non-blocking
        // for writing, EISDIR a directory; only these cases log a reason.
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR) refuseNonRegular(filename);
        return false;
    }
    struct stat st;
    // Files with more than one hard link are refused as well, since appending would change the
    // other names too.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
        close(fd);
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0,
                                  "Refusing to write '%s': not a regular file of its own",
                                  filename);
        return false;
    }
    bool ok = true;
    // The prefix is written only when the file was empty at open, so it starts the file once.
    if (st.st_size == 0 && prefix && *prefix)
        ok = writeAll(fd, prefix, (uint32_t)strlen(prefix));
    if (ok) ok = writeAll(fd, data, length);
    if (!ok) {
        // Only this process appends: cut back what was written.
        int rc = ftruncate(fd, st.st_size);
        (void)rc;
    }
    ok = closeChecked(fd) && ok;
    return ok;
}

bool SyncAFile(const char* path) {
    if (!path || !*path) return false;
    // Flushing changes nothing in a file, so a link (a recording folder
    // reached through one, say) is followed.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool SyncAFileSystem(const char* path) {
    if (!path || !*path) return false;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // syncfs flushes the whole filesystem that holds path, not just this file.
    bool ok = syncfs(fd) == 0;
    close(fd);
    return ok;
}

// binary is ignored. Returns a new[] buffer that the caller must delete[], holding the whole
// regular file plus a NUL. Empty files, non-regular files and sizes of 0xFFFFFFFF bytes or more
// give nullptr.
char* ReadAFile(const char* filename, uint32_t& length, bool binary) {
    (void)binary;
    if (!filename || !*filename) return nullptr;
    length = 0;
    // Open without blocking so that a FIFO or device cannot stall the caller;
    // only regular files are read.
    int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        (uint64_t)st.st_size >= 0xFFFFFFFFULL) {
        close(fd);
        return nullptr;
    }
    int fl = fcntl(fd, F_GETFL);
    // Blocking is restored once the type check passed, so fread behaves normally.
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        return nullptr;
    }
    uint32_t size = (uint32_t)st.st_size;
    char* buf = new char[(size_t)size + 1];
    size_t got = fread(buf, 1, size, f);
    if (got < size && !feof(f)) {
        LogSystem::LogSystemPrint(0, LOG_NOTOPIC, 0, "File %s has no data", filename);
        fclose(f);
        delete[] buf;
        return nullptr;
    }
    fclose(f);
    // length is the count actually read, which is less than st_size if the file shrank meanwhile;
    // the NUL lets text callers use the buffer as a C string.
    buf[got] = 0;
    length = (uint32_t)got;
    return buf;
}

char* ReadAFile(const char* dir, const char* filename, uint32_t& length, bool binary) {
    if (!dir || !filename || !*filename) return nullptr;
    return ReadAFile(joinPath(dir, filename).c_str(), length, binary);
}

std::string ReadAFileString(std::string filename) {
    uint32_t len = 0;
    char* data = ReadAFile(filename.c_str(), len, false);
    if (!data) return std::string();
    // The string stops at the first NUL in the data; a missing file and an empty file both give
    // "".
    std::string s(data);
    delete[] data;
    return s;
}

bool WriteAFile(const char* filename, const char* data, uint32_t length, bool binary) {
    // Through writeFile, which truncates an existing file; "b" changes nothing on POSIX.
    return writeFile(filename, data, length, binary ? "wb" : "w");
}

bool WriteAFile(const char* dir, const char* filename, const char* data, uint32_t length,
                bool binary) {
    if (!dir || !filename || !*filename) return false;
    return WriteAFile(joinPath(dir, filename).c_str(), data, length, binary);
}

bool AppendToAFile(const char* filename, const char* data, uint32_t length, bool binary) {
    return writeFile(filename, data, length, binary ? "ab" : "a");
}

bool AppendToAFile(const char* dir, const char* filename, const char* data, uint32_t length,
                   bool binary) {
    if (!dir || !filename || !*filename) return false;
    return AppendToAFile(joinPath(dir, filename).c_str(), data, length, binary);
}

// Reads the whole source into memory. An existing destination needs force, and a directory is
// never replaced. An empty source fails, because ReadAFile returns no data for it.
bool CopyAFile(const char* oldfilename, const char* newfilename, bool force) {
    if (!oldfilename || !*oldfilename || !newfilename || !*newfilename) return false;
    FileDetails nd = GetFileDetails(newfilename);
    if ((nd.doesExist && !force) || nd.isDirectory) return false;
    uint32_t len = 0;
    char* data = ReadAFile(oldfilename, len, true);
    if (!data) return false;
    bool ok = true;
    // The old destination is deleted before the new one is written.
    if (nd.doesExist && !DeleteAFile(newfilename, true)) ok = false;
    if (ok) ok = WriteAFile(newfilename, data, len, true);
    delete[] data;
    return ok;
}

bool CopyAFile(const char* olddir, const char* oldfilename, const char* newdir,
               const char* newfilename, bool force) {
    if (!olddir || !oldfilename || !newdir || !newfilename || !*oldfilename || !*newfilename)
        return false;
    return CopyAFile(joinPath(olddir, oldfilename).c_str(), joinPath(newdir, newfilename).c_str(),
                     force);
}

bool MoveAFile(const char* oldfilename, const char* newfilename, bool force) {
    if (!oldfilename || !*oldfilename || !newfilename || !*newfilename) return false;
    // Tries a plain rename first. With force, an existing target is deleted and the rename
    // retried. Only if the first failure was EXDEV (different filesystems) does it copy and delete
    // the source, whose deletion result is ignored. The copy passes force false, so an existing
    // target stops it.
    if (rename(oldfilename, newfilename) == 0) return true;
    int err = errno;
    if (force && GetFileDetails(newfilename).doesExist) {
        if (DeleteAFile(newfilename, true) && rename(oldfilename, newfilename) == 0) return true;
    }
    if (err != EXDEV) return false;
    if (!CopyAFile(oldfilename, newfilename, false)) return false;
    DeleteAFile(oldfilename, true);
    return true;
}

bool MoveAFile(const char* olddir, const char* oldfilename, const char* newdir,
               const char* newfilename, bool force) {
    if (!olddir || !oldfilename || !newdir || !newfilename || !*oldfilename || !*newfilename)
        return false;
    return MoveAFile(joinPath(olddir, oldfilename).c_str(), joinPath(newdir, newfilename).c_str(),
                     force);
}

// DeleteADir removes files and directories alike, so one routine serves both.
bool DeleteAFile(const char* filename, bool force) { return DeleteADir(filename, force); }

bool DeleteAFile(const char* dir, const char* filename, bool force) {
    if (!dir || !filename || !*filename) return false;
    return DeleteADir(joinPath(dir, filename).c_str(), force);
}

bool ChangeAFileAttr(const char* filename, bool read, bool write) {
    if (!filename || !*filename) return false;
    // Sets only owner read/write bits; group, other and execute bits are cleared. Example: both
    // true gives 0600.
    mode_t mode = (read ? 0400 : 0) | (write ? 0200 : 0);
    return chmod(filename, mode) == 0;
}

bool CreateADir(const char* dirname) {
    if (!dirname || !*dirname) return false;
    struct stat st;
    // An existing path succeeds only if it is a directory; stat follows links, so a link to a
    // directory counts. mkdir is not recursive, so a missing parent fails.
    if (stat(dirname, &st) == 0) return S_ISDIR(st.st_mode);
    return mkdir(dirname, 0777) == 0;
}

bool DeleteADir(const char* dirname, bool force) {
    if (!dirname || !*dirname) return false;
    struct stat st;
    // lstat: a symbolic link is removed itself and never followed.
    if (lstat(dirname, &st) != 0) return true;
    if (S_ISDIR(st.st_mode)) {
        if (rmdir(dirname) == 0) return true;
        if (!force) return false;
        if (!deleteContents(dirname)) return false;
        return rmdir(dirname) == 0;
    }
    if (unlink(dirname) == 0) return true;
    if (!force) return false;
    // With force a regular file is made owner-read-writable before the second unlink.
    if (S_ISREG(st.st_mode)) ChangeAFileAttr(dirname, true, true);
    return unlink(dirname) == 0;
}

bool DeleteFilesInADir(const char* dirname, bool force) {
    if (!dirname || !*dirname) return false;
    DIR* d = opendir(dirname);
    if (!d) return true;
    closedir(d);
    // Only the entries go; dirname itself remains.
    if (force) return deleteContents(dirname);
    // Without force every entry must go on the first attempt.
    std::vector<std::string> entries;
    d = opendir(dirname);
    if (!d) return true;
    while (struct dirent* e = readdir(d)) {
        if (!e->d_name[0] || !strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string p(dirname);
        if (p.back() != '/' && p.back() != '\\') p += "/";
        p += e->d_name;
        entries.push_back(p);
    }
    closedir(d);
    for (const std::string& p : entries)
        if (!DeleteADir(p.c_str(), false)) return false;
    return true;
}

// Returns a new[] block of zero-filled slots, each maxNameLen+1 bytes, holding one name cut to
// maxNameLen by strcpyavail. The caller must delete[] it and gets the number of names in count.
char* GetFileList(const char* dirname, const char* ext, uint32_t& count, bool fullpath,
                  uint32_t maxNameLen) {
    count = 0;
    if (!dirname || !*dirname) return nullptr;
    DIR* d = opendir(dirname);
    if (!d) return nullptr;
    const size_t slot = (size_t)maxNameLen + 1;
    size_t slots = 50;
    char* block = new char[slots * slot]();
    std::string prefix;
    if (fullpath) {
        prefix = dirname;
        if (prefix.back() != '/' && prefix.back() != '\\') prefix += "/";
    }
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (!n[0] || !strcmp(n, ".") || !strcmp(n, "..")) continue;
        if (ext && *ext && !TextEndsWith(n, ext, true)) continue;
        std::string full = prefix + n;
        char* dst = block + (size_t)count * slot;
        strcpyavail(dst, full.c_str(), maxNameLen, true);
        count++;
        // Doubles the block as soon as it fills, so at least one zeroed slot always follows the
        // last name; for example, the 50th name grows 50 slots to 100.
        if (count == slots) {
            char* bigger = new char[slots * 2 * slot]();
            memcpy(bigger, block, slots * slot);
            delete[] block;
            block = bigger;
            slots *= 2;
        }
    }
    closedir(d);
    return block;
}

FileDetails GetFileDetails(const char* filename) {
    FileDetails fd;
    if (!filename || !*filename) return fd;
    struct stat st;
    // stat follows links. A missing path or an empty name returns the default FileDetails.
    if (stat(filename, &st) != 0) return fd;
    fd.doesExist = true;
    fd.isDirectory = S_ISDIR(st.st_mode);
    // Only the owner permission bits are reported.
    fd.isReadable = (st.st_mode & 0400) != 0;
    fd.isWritable = (st.st_mode & 0200) != 0;
    fd.isExecutable = (st.st_mode & 0100) != 0;
    // The size is cut to 32 bits.
    fd.size = (uint32_t)(uint64_t)st.st_size;
    fd.lastAccessTime = FTime2MyrTime((uint64_t)st.st_atime);
    fd.lastModifyTime = FTime2MyrTime((uint64_t)st.st_ctime);
    // creationTime is a copy of lastModifyTime.
    fd.creationTime = fd.lastModifyTime;
    return fd;
}

bool DoesADirExist(const char* dirname) {
    FileDetails fd = GetFileDetails(dirname);
    return fd.doesExist && fd.isDirectory;
}

bool DoesAFileExist(const char* filename) {
    FileDetails fd = GetFileDetails(filename);
    return fd.doesExist && !fd.isDirectory;
}

std::string GetFilePath(const char* filename) {
    if (!filename) return std::string();
    const char* a = strrchr(filename, '/');
    const char* b = strrchr(filename, '\\');
    // Takes whichever separator comes later, '/' or '\\'. The result keeps that separator:
    // "a/b\\c" gives "a/b\\". A name with no separator gives "".
    const char* last = a > b ? a : b;
    if (!last) return std::string();
    return std::string(filename, (size_t)(last - filename) + 1);
}

const char* GetFileBasename(const char* filename) {
    if (!filename) return filename;
    const char* a = strrchr(filename, '/');
    const char* b = strrchr(filename, '\\');
    const char* last = a > b ? a : b;
    // Points into the caller's string without copying; with no separator the whole input is
    // returned.
    return last ? last + 1 : filename;
}

std::string GetCurrentDir() {
    char buf[4096];
    // A path that does not fit 4096 bytes gives an empty string.
    if (!getcwd(buf, sizeof(buf))) return std::string();
    return std::string(buf);
}

}  // namespace utils
}  // namespace tevaku
