// Utils: the kit's operating-system layer (namespace tevaku::utils).
//
// The header is arranged by topic; each topic keeps its declarations
// between its own BEGIN/END markers.
#ifndef ZULTA_UTILS_H
#define ZULTA_UTILS_H

#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <string>
#include <vector>
#include <list>
#include <map>

// ==== BEGIN text helpers ====
// ==== END text helpers ====

// ==== BEGIN number conversions ====
// ==== END number conversions ====

// ==== BEGIN text formatting ====
// ==== END text formatting ====

// ==== BEGIN log ====
// ==== END log ====

// ==== BEGIN thread primitives ====
// ==== END thread primitives ====

// ==== BEGIN shared-memory segments ====
// ==== END shared-memory segments ====

// ==== BEGIN locks ====
// ==== END locks ====

// ==== BEGIN bit fields ====
// ==== END bit fields ====

// ==== BEGIN files ====
namespace tevaku {
namespace utils {

struct FileDetails {
    bool doesExist = false;
    bool isDirectory = false;
    bool isReadable = false;
    bool isWritable = false;
    bool isExecutable = false;
    uint32_t size = 0;
    uint64_t lastAccessTime = 0;
    uint64_t lastModifyTime = 0;
    uint64_t creationTime = 0;
};

char* ReadAFile(const char* filename, uint32_t& length, bool binary = false);
char* ReadAFile(const char* dir, const char* filename, uint32_t& length, bool binary = false);
std::string ReadAFileString(std::string filename);
bool WriteAFile(const char* filename, const char* data, uint32_t length, bool binary = false);
bool WriteAFile(const char* dir, const char* filename, const char* data, uint32_t length,
                bool binary = false);
bool AppendToAFile(const char* filename, const char* data, uint32_t length, bool binary = false);
bool AppendToAFile(const char* dir, const char* filename, const char* data, uint32_t length,
                   bool binary = false);

bool CopyAFile(const char* oldfilename, const char* newfilename, bool force = false);
bool CopyAFile(const char* olddir, const char* oldfilename, const char* newdir,
               const char* newfilename, bool force = false);
bool MoveAFile(const char* oldfilename, const char* newfilename, bool force = false);
bool MoveAFile(const char* olddir, const char* oldfilename, const char* newdir,
               const char* newfilename, bool force = false);
bool DeleteAFile(const char* filename, bool force);
bool DeleteAFile(const char* dir, const char* filename, bool force);
bool ChangeAFileAttr(const char* filename, bool read, bool write);

bool CreateADir(const char* dirname);
bool DeleteADir(const char* dirname, bool force);
bool DeleteFilesInADir(const char* dirname, bool force);
char* GetFileList(const char* dirname, const char* ext, uint32_t& count, bool fullpath,
                  uint32_t maxNameLen = 256);
FileDetails GetFileDetails(const char* filename);
bool DoesADirExist(const char* dirname);
bool DoesAFileExist(const char* filename);
std::string GetFilePath(const char* filename);
const char* GetFileBasename(const char* filename);
std::string GetCurrentDir();

}  // namespace utils
}  // namespace tevaku
// ==== END files ====

// ==== BEGIN processes ====
// ==== END processes ====

// ==== BEGIN libraries and command line ====
// ==== END libraries and command line ====

// ==== BEGIN timers ====
// ==== END timers ====

// ==== BEGIN system and network ====
// ==== END system and network ====

// ==== BEGIN teardown ====
// ==== END teardown ====

#endif
