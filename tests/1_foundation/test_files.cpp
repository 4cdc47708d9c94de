// File helpers: whole-file I/O, copy, move, delete, listings and paths.
#include <gtest/gtest.h>

#include <zulta/Utils.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tevaku::utils;

namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zulta_files_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        chmod(dir.c_str(), 0700);
        DeleteADir(dir.c_str(), true);
        if (!shmDir.empty()) DeleteADir(shmDir.c_str(), true);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void put(const std::string& name, const std::string& data) {
        ASSERT_TRUE(WriteAFile(path(name).c_str(), data.data(), (uint32_t)data.size(), true));
    }
    std::string get(const std::string& p) {
        uint32_t len = 0;
        char* d = ReadAFile(p.c_str(), len, true);
        std::string s = d ? std::string(d, len) : std::string("<null>");
        delete[] d;
        return s;
    }
    std::string dir, shmDir;
};

TEST_F(FilesTest, ReadAndWriteWholeFiles) {
    uint32_t len = 77;
    EXPECT_EQ(ReadAFile(nullptr, len), nullptr);
    EXPECT_EQ(ReadAFile("", len), nullptr);
    EXPECT_EQ(len, 77u);

    put("empty", "");
    EXPECT_EQ(ReadAFile(path("empty").c_str(), len), nullptr);
    EXPECT_EQ(len, 0u);

    put("three", "abc");
    char* d = ReadAFile(dir.c_str(), "three", len);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(d[3], 0);
    delete[] d;

    const std::string bin("a\0b\0c", 5);
    put("bin", bin);
    EXPECT_EQ(get(path("bin")), bin);
    EXPECT_EQ(ReadAFileString(path("bin")), "a");
    EXPECT_EQ(ReadAFileString(path("missing")), "");

    EXPECT_TRUE(AppendToAFile(path("bin").c_str(), "XY", 2, true));
    EXPECT_TRUE(AppendToAFile(dir.c_str(), "fresh", "Z", 1));
    EXPECT_EQ(get(path("bin")), bin + "XY");
    EXPECT_EQ(get(path("fresh")), "Z");

    EXPECT_FALSE(WriteAFile("", "x", 1));
    EXPECT_FALSE(WriteAFile(nullptr, "f", "x", 1));
    EXPECT_FALSE(WriteAFile(dir.c_str(), "", "x", 1));
    EXPECT_FALSE(WriteAFile(path("nodir/f").c_str(), "x", 1));
    EXPECT_EQ(ReadAFile(dir.c_str(), nullptr, len), nullptr);
}

TEST_F(FilesTest, SpecialFilesNeitherHangNorVanish) {
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(DoesAFileExist(fifo.c_str()));  // must return at once
    uint32_t len = 5;
    EXPECT_EQ(ReadAFile(fifo.c_str(), len), nullptr);

    put("wonly", "secret");
    ASSERT_EQ(chmod(path("wonly").c_str(), 0200), 0);
    FileDetails fd = GetFileDetails(path("wonly").c_str());
    EXPECT_TRUE(fd.doesExist);
    EXPECT_FALSE(fd.isReadable);
    EXPECT_TRUE(fd.isWritable);
    EXPECT_EQ(fd.size, 6u);
    EXPECT_TRUE(DoesAFileExist(path("wonly").c_str()));
}

TEST_F(FilesTest, Details) {
    FileDetails none = GetFileDetails(path("missing").c_str());
    EXPECT_FALSE(none.doesExist || none.isDirectory || none.isReadable || none.size ||
                 none.lastAccessTime || none.creationTime);

    FileDetails d = GetFileDetails(dir.c_str());
    EXPECT_TRUE(d.doesExist && d.isDirectory);
    EXPECT_TRUE(DoesADirExist(dir.c_str()));
    EXPECT_FALSE(DoesAFileExist(dir.c_str()));

    // A sparse file beyond 4 GiB reports its size cut to 32 bits.
    std::string big = path("big");
    int fdh = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fdh, 0);
    ASSERT_EQ(ftruncate(fdh, (off_t)0x100000000LL + 5), 0);
    close(fdh);
    FileDetails b = GetFileDetails(big.c_str());
    EXPECT_EQ(b.size, 5u);
    EXPECT_FALSE(b.isDirectory);
    struct stat st;
    ASSERT_EQ(stat(big.c_str(), &st), 0);
    EXPECT_EQ(b.creationTime, (uint64_t)st.st_ctime * 1000000ULL + 62167305600000000ULL);
    EXPECT_EQ(b.lastModifyTime, b.creationTime);
}

TEST_F(FilesTest, CopyAndMove) {
    put("a", "AAA");
    put("b", "BB");
    EXPECT_FALSE(CopyAFile(path("a").c_str(), path("b").c_str()));
    EXPECT_EQ(get(path("b")), "BB");
    EXPECT_TRUE(CopyAFile(path("a").c_str(), path("b").c_str(), true));
    EXPECT_EQ(get(path("b")), "AAA");
    EXPECT_EQ(get(path("a")), "AAA");
    EXPECT_FALSE(CopyAFile(path("a").c_str(), dir.c_str(), true));  // onto a directory
    put("empty", "");
    EXPECT_FALSE(CopyAFile(path("empty").c_str(), path("c").c_str()));
    ASSERT_TRUE(CreateADir(path("sub").c_str()));
    EXPECT_TRUE(CopyAFile(dir.c_str(), "a", path("sub").c_str(), "a2"));
    EXPECT_EQ(get(path("sub/a2")), "AAA");
    EXPECT_FALSE(CopyAFile(dir.c_str(), "", dir.c_str(), "x"));

    EXPECT_TRUE(MoveAFile(path("a").c_str(), path("moved").c_str()));
    EXPECT_FALSE(DoesAFileExist(path("a").c_str()));
    EXPECT_EQ(get(path("moved")), "AAA");
    EXPECT_TRUE(MoveAFile(dir.c_str(), "moved", path("sub").c_str(), "m"));
    EXPECT_EQ(get(path("sub/m")), "AAA");
    EXPECT_FALSE(MoveAFile(path("nothere").c_str(), path("x").c_str()));

    // Between file systems the file is copied and the old one removed.
    struct stat s1, s2;
    ASSERT_EQ(stat(dir.c_str(), &s1), 0);
    if (stat("/dev/shm", &s2) != 0 || s1.st_dev == s2.st_dev) GTEST_SKIP() << "no second file system";
    shmDir = "/dev/shm/zulta_files_" + std::to_string(getpid());
    ASSERT_TRUE(CreateADir(shmDir.c_str()));
    EXPECT_TRUE(MoveAFile(path("sub/m").c_str(), (shmDir + "/m").c_str()));
    EXPECT_FALSE(DoesAFileExist(path("sub/m").c_str()));
    EXPECT_EQ(get(shmDir + "/m"), "AAA");
}

TEST_F(FilesTest, PermissionsAndDirectories) {
    put("f", "x");
    EXPECT_TRUE(ChangeAFileAttr(path("f").c_str(), true, true));
    struct stat st;
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(ChangeAFileAttr(path("f").c_str(), true, false));
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    EXPECT_FALSE(ChangeAFileAttr("", true, true));
    EXPECT_FALSE(ChangeAFileAttr(path("missing").c_str(), true, true));

    EXPECT_FALSE(CreateADir(path("f").c_str()));
    EXPECT_TRUE(CreateADir(dir.c_str()));
    EXPECT_TRUE(CreateADir(path("d").c_str()));
    EXPECT_FALSE(CreateADir(path("x/y").c_str()));
    EXPECT_FALSE(CreateADir(nullptr));
}

TEST_F(FilesTest, DeletingTrees) {
    EXPECT_TRUE(DeleteADir(path("missing").c_str(), false));
    EXPECT_FALSE(DeleteADir("", true));

    // Outside the tree: must survive the forced delete through a symlink.
    std::string outside = path("outside");
    ASSERT_TRUE(CreateADir(outside.c_str()));
    put("outside/keep", "k");

    std::string tree = path("tree");
    std::string deep = tree;
    ASSERT_TRUE(CreateADir(tree.c_str()));
    for (int i = 0; i < 5; i++) {  // a path well beyond 256 characters
        deep += "/" + std::string(100, char('a' + i));
        ASSERT_TRUE(CreateADir(deep.c_str()));
    }
    ASSERT_TRUE(WriteAFile((deep + "/leaf").c_str(), "x", 1));
    ASSERT_TRUE(WriteAFile((tree + "/ro").c_str(), "x", 1));
    chmod((tree + "/ro").c_str(), 0400);
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);

    EXPECT_FALSE(DeleteADir(tree.c_str(), false));
    EXPECT_TRUE(DoesADirExist(tree.c_str()));
    EXPECT_TRUE(DeleteADir(tree.c_str(), true));
    EXPECT_FALSE(GetFileDetails(tree.c_str()).doesExist);
    EXPECT_TRUE(DoesAFileExist((outside + "/keep").c_str()));

    // A dangling link is removed, not reported as missing.
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    EXPECT_TRUE(DeleteAFile(path("dangling").c_str(), false));
    struct stat st;
    EXPECT_NE(lstat(path("dangling").c_str(), &st), 0);

    put("outside/more", "m");
    EXPECT_TRUE(DeleteFilesInADir(outside.c_str(), false));
    uint32_t count = 9;
    delete[] GetFileList(outside.c_str(), nullptr, count, false);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(DeleteFilesInADir(path("missing").c_str(), true));
    EXPECT_FALSE(DeleteFilesInADir("", true));
    EXPECT_TRUE(DeleteAFile(dir.c_str(), "outside", false));
}

TEST_F(FilesTest, Listings) {
    for (int i = 0; i < 120; i++) put("f" + std::to_string(i) + (i % 4 ? ".dat" : ".txt"), "x");
    uint32_t count = 0;
    char* list = GetFileList(dir.c_str(), nullptr, count, false);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 120u);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; i++) names.push_back(list + i * 257);
    delete[] list;
    EXPECT_NE(std::find(names.begin(), names.end(), "f119.dat"), names.end());

    list = GetFileList(dir.c_str(), ".txt", count, true, 64);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(count, 30u);
    for (uint32_t i = 0; i < count; i++) {
        std::string n = list + i * 65;
        EXPECT_EQ(n.rfind(dir + "/f", 0), 0u) << n;
        EXPECT_EQ(n.substr(n.size() - 4), ".txt");
    }
    delete[] list;

    // Names are cut to maxNameLen - 1 characters; a trailing slash is not doubled.
    list = GetFileList((dir + "/").c_str(), ".txt", count, true, 8);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(list), (dir + "/").substr(0, 7));
    delete[] list;

    count = 5;
    EXPECT_EQ(GetFileList(path("missing").c_str(), nullptr, count, false), nullptr);
    EXPECT_EQ(count, 0u);
}

// The writers for the kit's own files: whatever lies under the name, no
// link is followed, nothing but a regular file is written, and a replace
// leaves no temporary file behind.
TEST_F(FilesTest, KitWritersNeverFollowALink) {
    enum Under { NOTHING, REGULAR, LINK, DANGLING, DIRECTORY, FIFO, HARDLINK };
    enum Writer { REPLACE, NEW, APPEND };
    struct Case {
        Under under;
        Writer writer;
        bool ok;
        const char* content;  // of the name afterwards (null: not a regular file)
    };
    const Case cases[] = {
        {NOTHING, REPLACE, true, "new"},    {NOTHING, NEW, true, "new"},
        {NOTHING, APPEND, true, "[new"},    {REGULAR, REPLACE, true, "new"},
        {REGULAR, NEW, true, "new"},        {REGULAR, APPEND, true, "oldnew"},
        {LINK, REPLACE, false, nullptr},    {LINK, NEW, false, nullptr},
        {LINK, APPEND, false, nullptr},     {DANGLING, REPLACE, false, nullptr},
        {DANGLING, NEW, false, nullptr},    {DANGLING, APPEND, false, nullptr},
        {DIRECTORY, REPLACE, false, nullptr}, {DIRECTORY, NEW, false, nullptr},
        {DIRECTORY, APPEND, false, nullptr}, {FIFO, REPLACE, false, nullptr},
        {FIFO, NEW, false, nullptr},        {FIFO, APPEND, false, nullptr},
        {HARDLINK, REPLACE, true, "new"},   {HARDLINK, NEW, true, "new"},
        {HARDLINK, APPEND, false, "old"},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(k);
        std::string sub = path("c" + std::to_string(k++));
        ASSERT_TRUE(CreateADir(sub.c_str()));
        std::string name = sub + "/f", target = sub + "/target", missing = sub + "/missing";
        ASSERT_TRUE(WriteAFile(target.c_str(), "old", 3));
        switch (c.under) {
            case NOTHING: break;
            case REGULAR: ASSERT_TRUE(WriteAFile(name.c_str(), "old", 3)); break;
            case LINK: ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0); break;
            case DANGLING: ASSERT_EQ(symlink(missing.c_str(), name.c_str()), 0); break;
            case DIRECTORY: ASSERT_TRUE(CreateADir(name.c_str())); break;
            case FIFO: ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); break;
            case HARDLINK: ASSERT_EQ(link(target.c_str(), name.c_str()), 0); break;
        }
        bool ok = false;
        switch (c.writer) {
            case REPLACE: ok = ReplaceAFile(name.c_str(), "new", 3, true); break;
            case NEW: ok = WriteANewFile(name.c_str(), "new", 3); break;
            case APPEND: ok = AppendToAFileSafely(name.c_str(), "new", 3, "["); break;
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(get(target), "old");
        EXPECT_FALSE(DoesAFileExist(missing.c_str()));
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), c.under == NOTHING && !c.ok ? -1 : 0);
        if (c.content) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(get(name), c.content);
        }
        uint32_t count = 0;
        delete[] GetFileList(sub.c_str(), nullptr, count, false);
        EXPECT_EQ(count, 2u);  // the name and the target, no temporary file
    }
}

// Under a file size limit (a full disk) a replace keeps the old content and
// a failed append is cut back; no temporary file is left.
TEST_F(FilesTest, KitWritersUnderAFileSizeLimit) {
    std::string name = path("f");
    put("f", "0123456789");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {16, 16};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
        std::string big(40, 'x');
        if (ReplaceAFile(name.c_str(), big.data(), (uint32_t)big.size(), true)) _exit(3);
        if (!AppendToAFileSafely(name.c_str(), big.data(), 4)) _exit(4);  // fits
        if (AppendToAFileSafely(name.c_str(), big.data(), 8)) _exit(5);  // does not
        if (WriteANewFile(path("g").c_str(), big.data(), (uint32_t)big.size())) _exit(6);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(get(name), "0123456789xxxx");
    uint32_t count = 0;
    delete[] GetFileList(dir.c_str(), nullptr, count, false);
    EXPECT_EQ(count, 1u);
}

TEST(FilePaths, PathAndBasename) {
    struct Case {
        const char* in;
        const char* path;
        const char* base;
    } cases[] = {
        {"a/b/c", "a/b/", "c"},
        {"a\\b\\c", "a\\b\\", "c"},
        {"a/b\\c", "a/b\\", "c"},
        {"name", "", "name"},
        {"/", "/", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetFilePath(c.in), c.path) << c.in;
        EXPECT_STREQ(GetFileBasename(c.in), c.base) << c.in;
    }
    EXPECT_EQ(GetFilePath(nullptr), "");
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
    EXPECT_EQ(GetCurrentDir(), buf);
}

}  // namespace
