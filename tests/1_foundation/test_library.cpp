// Library loading by completed names (debug build first, executable's
// directory last) and the command-line store.
#include <zulta/Utils.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace tevaku::utils;

namespace {

// The test libraries export zlt_variant. The tests expect 2 from the ZLT_DEBUG build and 1 from
// ZLT_RELEASE, which tells which file the search opened.
typedef int (*VariantFunc)();

// Deletes the singleton and clears the pointer, so the next SetCommandLine starts empty and no
// earlier executable directory joins a library search.
void ResetCommandLine() {
    delete CommandLineInfo::CommandLineInfoSingleton;
    CommandLineInfo::CommandLineInfoSingleton = nullptr;
}

// Copies the file through rdbuf; a missing source leaves the streams not good and fails here. An
// ASSERT in a helper ends only the helper, not the calling test.
void CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    ASSERT_TRUE(in.good() && out.good()) << from << " -> " << to;
}

// A scratch directory that is also the current directory while it lives, so
// that "./lib....so" candidates resolve inside it.
class LibraryDirs : public ::testing::Test {
protected:
    // work is the scratch directory and the current one. exeDir keeps a trailing slash because
    // file names are appended to it directly.
    std::string cwd, work, exeDir;
    // The directory that was current before SetUp, which TearDown changes back to.
    char oldCwd[4096];

    void SetUp() override {
        ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
        // mkdtemp fills in the XXXXXX in place, so the templates must be writable arrays.
        char t1[] = "/tmp/zulta_lib_work_XXXXXX";
        char t2[] = "/tmp/zulta_lib_exe_XXXXXX";
        ASSERT_NE(mkdtemp(t1), nullptr);
        ASSERT_NE(mkdtemp(t2), nullptr);
        work = t1;
        exeDir = std::string(t2) + "/";
        // Changing into work makes candidates such as "./libaDebug.so" resolve inside the scratch
        // directory.
        ASSERT_EQ(chdir(work.c_str()), 0);
        ResetCommandLine();
    }
    void TearDown() override {
        EXPECT_EQ(chdir(oldCwd), 0);
        // Both directories are removed through the shell, each path in single quotes.
        std::string cmd = "rm -rf '" + work + "' '" + exeDir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        ResetCommandLine();
    }

    // Loads `name` and returns the variant the opened library reports (0 when
    // nothing was loaded).
    int LoadVariant(const char* name, std::string* log = nullptr) {
        // OpenLibrary reports failures on standard output, so the output is captured and, when
        // asked, handed back in log.
        testing::internal::CaptureStdout();
        Library* lib = OpenLibrary(name);
        std::string out = testing::internal::GetCapturedStdout();
        if (log) *log = out;
        // The result is 0 when nothing loaded, -1 when a library loaded without zlt_variant, else
        // the variant. f is called before delete, which unloads the library.
        if (!lib) return 0;
        VariantFunc f = (VariantFunc)lib->getFunction("zlt_variant");
        int v = f ? f() : -1;
        delete lib;
        return v;
    }
};

}  // namespace

TEST(LibraryName, Completion) {
    struct {
        const char* in;
        const char* path;
        const char* out;
    } cases[] = {
        {"foo", nullptr, "./libfoo.so"},
        {"libfoo.so", nullptr, "./libfoo.so"},
        {"foo.so", nullptr, "./libfoo.so"},
        {"/opt/x/foo", nullptr, "/opt/x/libfoo.so"},
        {"foo", "/usr/local/bin/", "/usr/local/bin/libfoo.so"},
        {"foo", "", "libfoo.so"},
        {"foo.SO", nullptr, "./libfoo.SO.so"},
    };
    // Names get a lib prefix and a .so suffix unless they already have them; ".so" is matched with
    // case, so "foo.SO" gains another suffix. A null path means "./", an empty path means none,
    // and a directory in the name is kept.
    for (auto& c : cases) EXPECT_EQ(Library::patchLibraryFilename(c.in, c.path), c.out) << c.in;
}

TEST_F(LibraryDirs, SearchOrder) {
    // Debug build only; then both (the debug build wins); then release only.
    CopyFile(ZLT_DEBUG, "libaDebug.so");
    // With only libaDebug.so present, the debug build is found (2).
    EXPECT_EQ(LoadVariant("a"), 2);
    CopyFile(ZLT_DEBUG, "libbDebug.so");
    CopyFile(ZLT_RELEASE, "libb.so");
    // With both files present, the debug build wins (2).
    EXPECT_EQ(LoadVariant("b"), 2);
    CopyFile(ZLT_RELEASE, "libc.so");
    // A name given already completed still resolves; only the release file exists, so 1.
    EXPECT_EQ(LoadVariant("libc.so"), 1);

    // Neither here, but beside the executable named by the command line.
    CopyFile(ZLT_RELEASE, exeDir + "libd.so");
    std::string prog = exeDir + "prog";
    const char* argv[] = {prog.c_str()};
    // The command line makes exeDir the executable's directory, so "d", absent from work, is found
    // beside "prog".
    SetCommandLine(1, argv);
    EXPECT_EQ(LoadVariant("d"), 1);

    // A full path is not looked for beside the executable.
    std::string log;
    // A full path is not searched for beside the executable, and work has no libd.so, so nothing
    // loads.
    EXPECT_EQ(LoadVariant((work + "/d").c_str(), &log), 0);

    EXPECT_EQ(LoadVariant("nothere", &log), 0);
    EXPECT_NE(log.find("Could not find library file 'nothere'"), std::string::npos) << log;
    // A null name fails at once.
    EXPECT_FALSE(Library().load(nullptr));
}

TEST_F(LibraryDirs, UnloadableCandidateEndsSearch) {
    // A debug build that is not a library at all.
    { std::ofstream("libeDebug.so") << "not an ELF file"; }
    CopyFile(ZLT_RELEASE, "libe.so");
    std::string log;
    // The debug candidate exists but cannot be loaded, so the search stops there and the valid
    // libe.so is not tried. The message names './libe.so'.
    EXPECT_EQ(LoadVariant("e", &log), 0);
    EXPECT_NE(log.find("Could not load library file './libe.so'"), std::string::npos) << log;

    // A debug build whose own dependency is missing.
    CopyFile(ZLT_NEEDSDEP, "libfDebug.so");
    CopyFile(ZLT_RELEASE, "libf.so");
    EXPECT_EQ(LoadVariant("f", &log), 0);
    EXPECT_NE(log.find("Could not load library file"), std::string::npos) << log;
    EXPECT_NE(log.find("libzlt_dep"), std::string::npos) << log;
}

TEST_F(LibraryDirs, Functions) {
    CopyFile(ZLT_RELEASE, "libg.so");
    Library lib;
    ASSERT_TRUE(lib.load("g"));
    EXPECT_NE(lib.getFunction("zlt_variant"), nullptr);
    testing::internal::CaptureStdout();
    // A missing symbol prints a message, while an empty or null name and an unloaded Library
    // return null without printing.
    EXPECT_EQ(lib.getFunction("no_such_function"), nullptr);
    std::string missing = testing::internal::GetCapturedStdout();
    EXPECT_NE(missing.find("Could not find library function: no_such_function"),
              std::string::npos);
    testing::internal::CaptureStdout();
    EXPECT_EQ(lib.getFunction(""), nullptr);
    EXPECT_EQ(lib.getFunction(nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(Library().getFunction("zlt_variant"), nullptr);
}

TEST(CommandLine, Store) {
    // Before any SetCommandLine, every query gives empty results.
    ResetCommandLine();
    EXPECT_EQ(GetCommandLine(), "");
    EXPECT_EQ(GetCommandLineArgCount(), 0u);
    std::string v;
    EXPECT_FALSE(HasCommandLineArg("port", v));

    const char* argv[] = {"/usr/bin/prog", "port=10000", "verbose", "=x", "port=2"};
    // Only the first three of the five items are taken. "verbose" has no '=' so it is an item but
    // not a key; the path keeps its trailing separator.
    EXPECT_TRUE(SetCommandLine(3, argv));
    EXPECT_EQ(GetCommandLine(), "/usr/bin/prog port=10000 verbose");
    EXPECT_EQ(GetCommandLineExecutable(), "/usr/bin/prog");
    EXPECT_EQ(GetCommandLinePath(), "/usr/bin/");
    EXPECT_EQ(GetCommandLineExecutableOnly(), "prog");
    EXPECT_EQ(GetCommandLineArgCount(), 3u);
    EXPECT_EQ(GetCommandLineArg(2), "verbose");
    EXPECT_EQ(GetCommandLineArg(0), "/usr/bin/prog");
    // An index past the count gives "".
    EXPECT_EQ(GetCommandLineArg(7), "");
    EXPECT_EQ(GetCommandLineArg("port"), "10000");
    EXPECT_FALSE(HasCommandLineArg("verbose", v));
    EXPECT_EQ(GetCommandLineArg("missing"), "");
    EXPECT_FALSE(HasCommandLineArg("missing", v));
    EXPECT_FALSE(HasCommandLineArg(nullptr, v));
    ASSERT_TRUE(HasCommandLineArg("port", v));
    EXPECT_EQ(v, "10000");

    // A second call restarts the line but adds to the items and the keys.
    const char* more[] = {"C:\\dir\\prog", "=x", "port=2"};
    // The second call rebuilds the line from the new items only, while the items add up to 3 + 3 =
    // 6. "port" now reads 2, "=x" stores x under an empty key, and backslashes count as path
    // separators.
    SetCommandLine(3, more);
    EXPECT_EQ(GetCommandLine(), "C:\\dir\\prog =x port=2");
    EXPECT_EQ(GetCommandLinePath(), "C:\\dir\\");
    EXPECT_EQ(GetCommandLineExecutableOnly(), "prog");
    EXPECT_EQ(GetCommandLineArgCount(), 6u);
    EXPECT_EQ(GetCommandLineArg("port"), "2");
    EXPECT_EQ(GetCommandLineArg(""), "x");

    const char* bare[] = {"prog"};
    // Reset first so the count starts from zero; a name with no separator has an empty path.
    ResetCommandLine();
    SetCommandLine(1, bare);
    EXPECT_EQ(GetCommandLinePath(), "");
    EXPECT_EQ(GetCommandLineExecutableOnly(), "prog");
    ResetCommandLine();
}
