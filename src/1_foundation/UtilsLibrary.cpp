// Shared libraries by short name, and the host program's command line.
#include <zulta/Utils.h>

#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

namespace tevaku {
namespace utils {

// Created by the first SetCommandLine. Until then every getter below returns an empty string, 0 or
// false.
CommandLineInfo* CommandLineInfo::CommandLineInfoSingleton = nullptr;

// ---------------------------------------------------------------------------
// Libraries

namespace {

bool EndsWith(const std::string& s, const char* end) {
    size_t l = strlen(end);
    return s.size() >= l && s.compare(s.size() - l, l, end) == 0;
}

// True when a failed open only means that the candidate is not there (as
// opposed to a file that exists but cannot be loaded, or a library whose
// own dependencies are missing).
bool IsMissingCandidate(const char* err, const std::string& name) {
    // A message must contain both "No such file" and the name. For a path, the file must also be
    // absent on disk. For a bare name, the message must begin with that name's own open failure,
    // so a missing dependency of a present library counts as a load error.
    if (!err || !err[0]) return true;
    if (!strstr(err, "No such file") || !strstr(err, name.c_str())) return false;
    if (name.find('/') != std::string::npos) return access(name.c_str(), F_OK) != 0;
    std::string own = name + ": cannot open shared object file";
    return strncmp(err, own.c_str(), own.size()) == 0;
}

// Opens one candidate; returns the handle, or null with `error` set when the
// candidate exists but failed to load.
void* TryOpen(const std::string& name, std::string& error) {
    // Clears any earlier error so that the dlerror after a failed open belongs to this open.
    dlerror();
    void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (h) return h;
    const char* err = dlerror();
    if (!IsMissingCandidate(err, name)) error = err ? err : "unknown error";
    return nullptr;
}

}  // namespace

Library::~Library() {
    if (handle) dlclose(handle);
    handle = nullptr;
}

// Adds ".so" and a "lib" prefix to the base name when they are absent, and prefixes path (or "./")
// when there is no slash. "foo" becomes "./libfoo.so", and "dir/foo.so" becomes "dir/libfoo.so".
// path is inserted as given, so it needs a trailing separator.
std::string Library::patchLibraryFilename(const char* filename, const char* path) {
    std::string name = filename ? filename : "";
    if (!EndsWith(name, ".so")) name += ".so";
    size_t slash = name.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    if (name.compare(base, 3, "lib") != 0) name.insert(base, "lib");
    if (name.find('/') == std::string::npos) name.insert(0, path ? path : "./");
    return name;
}

// Candidates are tried in order: debug build, release build, then the executable's directory for a
// bare name. Each later try runs only while the earlier ones were merely absent, so a present but
// unloadable library ends the search and its error is logged.
bool Library::load(const char* filename) {
    if (!filename) return false;
    handle = nullptr;
    std::string realLibName = patchLibraryFilename(filename, nullptr);
    dlerror();

    // The debug build: the first ".so" of the base name becomes "Debug.so".
    std::string debugName = realLibName;
    size_t base = debugName.rfind('/');
    base = base == std::string::npos ? 0 : base + 1;
    // The search starts at the base name, so a ".so" inside a directory name is left alone.
    // "./libfoo.so" becomes "./libfooDebug.so".
    size_t so = debugName.find(".so", base);
    if (so != std::string::npos) debugName.replace(so, 3, "Debug.so");

    std::string error;
    handle = TryOpen(debugName, error);
    if (!handle && error.empty()) handle = TryOpen(realLibName, error);
    if (!handle && error.empty() && !strchr(filename, '/')) {
        realLibName = patchLibraryFilename(filename, GetCommandLinePath().c_str());
        handle = TryOpen(realLibName, error);
    }
    if (handle) return true;
    if (!error.empty())
        LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0, "Could not load library file '%s': %s",
                                  realLibName.c_str(), error.c_str());
    else
        LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0, "Could not find library file '%s'", filename);
    return false;
}

// A missing symbol is logged and null returned. A symbol whose value is null is logged as well.
LibraryFunction Library::getFunction(const char* name) {
    if (!handle || !name || !name[0]) return nullptr;
    dlerror();
    void* f = dlsym(handle, name);
    if (!f) {
        const char* err = dlerror();
        LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0, "Could not find library function: %s: %s",
                                  name, err ? err : "symbol is null");
    }
    return f;
}

// The caller owns the result, and deleting it closes the handle through the destructor.
Library* OpenLibrary(const char* name) {
    Library* lib = new Library();
    if (!lib->load(name)) {
        delete lib;
        return nullptr;
    }
    return lib;
}

// ---------------------------------------------------------------------------
// Command line

namespace {

CommandLineInfo* Info() { return CommandLineInfo::CommandLineInfoSingleton; }

size_t LastSeparator(const std::string& s) {
    size_t a = s.rfind('/');
    size_t b = s.rfind('\\');
    if (a == std::string::npos) return b;
    if (b == std::string::npos) return a;
    return a > b ? a : b;
}

}  // namespace

// Later calls append to the same item list and overwrite the executable and string. Each later
// argument holding '=' is split at its first '=', so "mode=a=b" stores key "mode" with value
// "a=b", and a repeated key keeps its last value. Null entries become empty strings.
bool SetCommandLine(int argc, const char* const* argv) {
    if (!CommandLineInfo::CommandLineInfoSingleton)
        CommandLineInfo::CommandLineInfoSingleton = new CommandLineInfo();
    CommandLineInfo* ci = CommandLineInfo::CommandLineInfoSingleton;
    if (argc < 1 || !argv) return true;
    const char* exe = argv[0] ? argv[0] : "";
    ci->CommandLineExec = exe;
    ci->CommandLineString = exe;
    ci->CommandLineItems.push_back(exe);
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i] ? argv[i] : "";
        ci->CommandLineItems.push_back(a);
        const char* eq = strchr(a, '=');
        if (eq) ci->CommandLineArgs[std::string(a, (size_t)(eq - a))] = eq + 1;
        ci->CommandLineString += " ";
        ci->CommandLineString += a;
    }
    return true;
}

std::string GetCommandLine() { return Info() ? Info()->CommandLineString : std::string(); }

std::string GetCommandLineExecutable() {
    return Info() ? Info()->CommandLineExec : std::string();
}

std::string GetCommandLinePath() {
    if (!Info()) return std::string();
    const std::string& exe = Info()->CommandLineExec;
    size_t sep = LastSeparator(exe);
    // Keeps the trailing separator: "/usr/bin/app" gives "/usr/bin/", and a name with no separator
    // gives an empty string.
    return sep == std::string::npos ? std::string() : exe.substr(0, sep + 1);
}

std::string GetCommandLineExecutableOnly() {
    if (!Info()) return std::string();
    const std::string& exe = Info()->CommandLineExec;
    size_t sep = LastSeparator(exe);
    return sep == std::string::npos ? exe : exe.substr(sep + 1);
}

uint32_t GetCommandLineArgCount() {
    return Info() ? (uint32_t)Info()->CommandLineItems.size() : 0;
}

// Index 0 is the executable. The uint16_t index reaches at most item 65535.
std::string GetCommandLineArg(uint16_t index) {
    if (!Info() || index >= Info()->CommandLineItems.size()) return std::string();
    return Info()->CommandLineItems[index];
}

std::string GetCommandLineArg(const char* key) {
    if (!Info() || !key) return std::string();
    auto it = Info()->CommandLineArgs.find(key);
    return it == Info()->CommandLineArgs.end() ? std::string() : it->second;
}

// value is left unchanged when the key is absent.
bool HasCommandLineArg(const char* key, std::string& value) {
    if (!Info() || !key) return false;
    auto it = Info()->CommandLineArgs.find(key);
    if (it == Info()->CommandLineArgs.end()) return false;
    value = it->second;
    return true;
}

}  // namespace utils
}  // namespace tevaku
