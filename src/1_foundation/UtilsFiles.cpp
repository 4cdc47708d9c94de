// Whole-file input and output, copies, moves, deletes, directories and paths.
#include <zulta/Utils.h>

#include <zulta/MyrTime.h>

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

std::string joinPath(const char* dir, const char* name) {
    std::string p(dir);
    p += "/";
    p += name;
    return p;
}

bool writeFile(const char* filename, const char* data, uint32_t length, const char* mode) {
    if (!filename || !*filename) return false;
    if (!data && length > 0) return false;
    FILE* f = fopen(filename, mode);
    if (!f) return false;
    size_t written = length ? fwrite(data, 1, length, f) : 0;
    bool closed = fclose(f) == 0;
    return closed && written == length;
}

// Unlinks everything below dirname (never following symbolic links), then
// leaves dirname itself in place.  Paths are built without length limits.
bool deleteContents(const std::string& dirname) {
    DIR* d = opendir(dirname.c_str());
    if (!d) return true;
    std::vector<std::string> entries;
    while (struct dirent* e = readdir(d)) {
        if (!e->d_name[0] || !strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string p = dirname;
        if (p.empty() || (p.back() != '/' && p.back() != '\\')) p += "/";
        p += e->d_name;
        entries.push_back(p);
    }
    closedir(d);
    for (const std::string& p : entries)
        if (!DeleteADir(p.c_str(), true)) return false;
    return true;
}

}  // namespace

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
    std::string s(data);
    delete[] data;
    return s;
}

bool WriteAFile(const char* filename, const char* data, uint32_t length, bool binary) {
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

bool CopyAFile(const char* oldfilename, const char* newfilename, bool force) {
    if (!oldfilename || !*oldfilename || !newfilename || !*newfilename) return false;
    FileDetails nd = GetFileDetails(newfilename);
    if ((nd.doesExist && !force) || nd.isDirectory) return false;
    uint32_t len = 0;
    char* data = ReadAFile(oldfilename, len, true);
    if (!data) return false;
    bool ok = true;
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

bool DeleteAFile(const char* filename, bool force) { return DeleteADir(filename, force); }

bool DeleteAFile(const char* dir, const char* filename, bool force) {
    if (!dir || !filename || !*filename) return false;
    return DeleteADir(joinPath(dir, filename).c_str(), force);
}

bool ChangeAFileAttr(const char* filename, bool read, bool write) {
    if (!filename || !*filename) return false;
    mode_t mode = (read ? 0400 : 0) | (write ? 0200 : 0);
    return chmod(filename, mode) == 0;
}

bool CreateADir(const char* dirname) {
    if (!dirname || !*dirname) return false;
    struct stat st;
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
    if (S_ISREG(st.st_mode)) ChangeAFileAttr(dirname, true, true);
    return unlink(dirname) == 0;
}

bool DeleteFilesInADir(const char* dirname, bool force) {
    if (!dirname || !*dirname) return false;
    DIR* d = opendir(dirname);
    if (!d) return true;
    closedir(d);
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
    if (stat(filename, &st) != 0) return fd;
    fd.doesExist = true;
    fd.isDirectory = S_ISDIR(st.st_mode);
    fd.isReadable = (st.st_mode & 0400) != 0;
    fd.isWritable = (st.st_mode & 0200) != 0;
    fd.isExecutable = (st.st_mode & 0100) != 0;
    fd.size = (uint32_t)(uint64_t)st.st_size;
    fd.lastAccessTime = FTime2MyrTime((uint64_t)st.st_atime);
    fd.lastModifyTime = FTime2MyrTime((uint64_t)st.st_ctime);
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
    const char* last = a > b ? a : b;
    if (!last) return std::string();
    return std::string(filename, (size_t)(last - filename) + 1);
}

const char* GetFileBasename(const char* filename) {
    if (!filename) return filename;
    const char* a = strrchr(filename, '/');
    const char* b = strrchr(filename, '\\');
    const char* last = a > b ? a : b;
    return last ? last + 1 : filename;
}

std::string GetCurrentDir() {
    char buf[4096];
    if (!getcwd(buf, sizeof(buf))) return std::string();
    return std::string(buf);
}

}  // namespace utils
}  // namespace tevaku
