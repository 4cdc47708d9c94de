// System information and network helpers (loopback only).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include <zulta/MyrTime.h>
#include <zulta/Utils.h>

using namespace tevaku;
using namespace tevaku::utils;

namespace {

// Addresses from the lookups are compared with this value as stored in memory; the loopback test
// checks its bytes read 127, 0, 0, 1 in order.
const uint32_t kLoopback = 16777343;

// Closes the descriptor when the scope ends, so a failed assertion that returns early still
// releases it; a negative value means there is nothing to close.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// A listening loopback socket on an ephemeral port chosen by the system.
int ListenOnLoopback(uint16_t& port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes bind pick a free ephemeral port, which getsockname then reads back into port.
    a.sin_port = 0;
    if (bind(s, (sockaddr*)&a, sizeof(a)) != 0 || listen(s, 4) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof(a);
    getsockname(s, (sockaddr*)&a, &len);
    port = ntohs(a.sin_port);
    return s;
}

}  // namespace

// Checks each system figure against the OS's own view: the CPU count against sysconf, the hostname
// against the buffer call, and the free RAM against the total.
TEST(SystemInfo, Figures) {
    EXPECT_EQ(GetCPUCount(), (uint16_t)sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(GetCPUArchitecture(), OSCPU_AMD64);
    EXPECT_GT(GetProcessMemoryUsage(), 0u);
    EXPECT_GE(GetPeakProcessMemoryUsage(), GetProcessMemoryUsage() / 2);
    uint64_t total = 0, freeRam = 0;
    ASSERT_TRUE(GetSystemMemoryUsage(total, freeRam));
    EXPECT_EQ(total, GetSystemMemorySize());
    EXPECT_LE(freeRam, total);
    EXPECT_STREQ(GetSystemArchitecture(), "");
    EXPECT_STREQ(GetSystemOSName(), "");

    uint16_t ma = 9, mi = 9, bu = 9;
    char text[16] = "junk";
    EXPECT_TRUE(GetSystemOSVersion(ma, mi, bu, text, sizeof(text)));
    EXPECT_EQ(ma + mi + bu, 0);
    EXPECT_STREQ(text, "");

    char host[256];
    ASSERT_TRUE(GetLocalHostname(host, sizeof(host)));
    EXPECT_EQ(GetLocalHostnameString(), host);
    // The computer name is the output of "uname -n" without its line end.
    EXPECT_STREQ(GetComputerName(), host);
}

TEST(SystemInfo, SocketErrorTextAndBufferLimit) {
    char buf[200];
    memset(buf, 'x', sizeof(buf));
    bool rec = true;
    // A 127-byte buffer is refused without writing to it (the 'x' fill survives), while 128 bytes
    // is enough for the full strerror text.
    EXPECT_FALSE(GetSocketError(ECONNREFUSED, buf, 127, &rec));
    EXPECT_EQ(buf[0], 'x');
    EXPECT_TRUE(rec);
    EXPECT_TRUE(GetSocketError(ECONNREFUSED, buf, 128, &rec));
    EXPECT_STREQ(buf, strerror(ECONNREFUSED));
    EXPECT_FALSE(rec);
    EXPECT_TRUE(GetSocketError(ENETDOWN, buf, 128, &rec));
    EXPECT_STREQ(buf, "Cannot initialise socket");
    errno = EACCES;
    EXPECT_EQ(GetLastOSErrorMessage(), "Error number: " + std::to_string(EACCES));
}

TEST(Network, SocketWaitsWithHighDescriptors) {
    EXPECT_TRUE(WaitForSocketReadability(-1, 100));

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Move one end above the 1024 limit of descriptor sets.
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    int high = -1;
    // Duplicating to descriptor 1050 or above is tried only when the soft limit allows it;
    // otherwise the checks run on the original low descriptor.
    if (rl.rlim_cur > 1100) high = fcntl(sv[0], F_DUPFD, 1050);
    Fd a(high >= 0 ? high : sv[0]);
    Fd b(sv[1]);
    // The duplicate now holds the socket, so the original number is closed and only a.fd refers to
    // that end.
    if (high >= 0) close(sv[0]);

    uint64_t t0 = GetTimeNow();
    // Nothing has been written to b yet, so a has no data and both waits must time out; the zero
    // timeout must return without sleeping.
    EXPECT_FALSE(WaitForSocketReadability(a.fd, 0));
    EXPECT_LT(GetTimeNow() - t0, 1000000u);  // no wait, even on a busy machine
    t0 = GetTimeNow();
    EXPECT_FALSE(WaitForSocketReadability(a.fd, 60));
    EXPECT_GE(GetTimeNow() - t0, 50000u);
    // The pair's send buffer is empty, so writing cannot block.
    EXPECT_TRUE(WaitForSocketWriteability(a.fd, 100));
    ASSERT_EQ(write(b.fd, "z", 1), 1);
    EXPECT_TRUE(WaitForSocketReadability(a.fd, 100));

    EXPECT_TRUE(SetSocketNonBlockingMode(a.fd));
    EXPECT_TRUE(fcntl(a.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(SetSocketBlockingMode(a.fd));
    EXPECT_FALSE(fcntl(a.fd, F_GETFL) & O_NONBLOCK);
}

TEST(Network, LookupsOnLoopback) {
    uint32_t addr = 0;
    ASSERT_TRUE(LookupIPAddress("127.0.0.1", addr));
    const unsigned char* b = (const unsigned char*)&addr;
    EXPECT_EQ(b[0], 127);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(b[3], 1);
    EXPECT_EQ(addr, kLoopback);
    EXPECT_FALSE(LookupIPAddress("", addr));
    EXPECT_FALSE(LookupIPAddress(nullptr, addr));

    char name[256] = "";
    ASSERT_TRUE(LookupHostname(kLoopback, name, sizeof(name)));
    EXPECT_GT(strlen(name), 0u);
    // A name that does not fit is refused.
    char tiny[2];
    // Two bytes hold one character plus the terminator, too few for any name the previous lookup
    // returned.
    EXPECT_FALSE(LookupHostname(kLoopback, tiny, sizeof(tiny)));

    EXPECT_TRUE(IsLocalIPAddress("127.0.0.1"));
    uint32_t other = inet_addr("203.0.113.7");
    EXPECT_FALSE(IsLocalIPAddress(other));
}

TEST(Network, LocalAddressesAndInterfaces) {
    uint32_t count = 0;
    uint32_t* list = GetLocalIPAddresses(count);
    ASSERT_NE(list, nullptr);
    ASSERT_GE(count, 1u);
    // The loopback address must come first, and building a set from the list proves it holds no
    // duplicates.
    EXPECT_EQ(list[0], kLoopback);
    std::set<uint32_t> seen(list, list + count);
    EXPECT_EQ(seen.size(), count);
    delete[] list;

    uint32_t addr = 0;
    ASSERT_TRUE(GetLocalIPAddress(addr));
    EXPECT_NE(addr, 0u);
    EXPECT_TRUE(IsLocalIPAddress(addr));

    uint32_t n = 0;
    NetworkInterfaces* ifs = GetLocalInterfaces(n);
    ASSERT_NE(ifs, nullptr);
    bool hasLo = false;
    for (uint32_t i = 0; i < n; i++)
        if (ifs[i].address == kLoopback) hasLo = true;
    // An empty interface list is accepted; a non-empty one must include loopback.
    EXPECT_TRUE(hasLo || n == 0);
    delete[] ifs;

    // The count starts at a value no real result would give, so the check below shows it was
    // overwritten.
    uint32_t macs = 12345;
    uint64_t* m = GetLocalMACAddresses(macs);
    if (m) {
        EXPECT_LE(macs, n);
        delete[] m;
    }
}

TEST(Network, NextAvailablePortSkipsBoundAndNeverWraps) {
    uint16_t port = 0;
    int s = ListenOnLoopback(port);
    ASSERT_GE(s, 0);
    Fd guard(s);
    ASSERT_GT(port, 1);
    uint16_t next = 0;
    // Starting one below the listening port, the result must lie above it, so neither the start
    // nor the bound port is returned.
    ASSERT_TRUE(GetNextAvailableLocalPort(port - 1, next));
    EXPECT_GT(next, port);

    // Near the top of the range the search ends at 65535.
    uint16_t top = 0;
    if (GetNextAvailableLocalPort(65534, top)) {
        EXPECT_EQ(top, 65535);
    }
    // Nothing lies above 65535 and the search does not wrap to low ports, so it fails.
    EXPECT_FALSE(GetNextAvailableLocalPort(65535, top));
}
