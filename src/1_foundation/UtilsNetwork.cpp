// Network helpers: socket waits and modes, name and address lookup, local
// addresses, interfaces and hardware addresses, free TCP ports.
#include <zulta/Utils.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tevaku {
namespace utils {

namespace {

const uint32_t MAX_LISTED = 128;
const uint32_t LOOPBACK = 16777343;  // 127.0.0.1 in network byte order

// A descriptor of -1 counts as ready at once without polling. A timeout of zero or below becomes a
// zero-millisecond poll, so the call only checks the current state and never blocks.
bool WaitForSocket(int s, int32_t timeout, short events) {
    if (s == -1) return true;
    pollfd p;
    p.fd = s;
    p.events = events;
    p.revents = 0;
    int ms = timeout > 0 ? timeout : 0;
    int rc;
    do {
        // A poll cut short by a signal is restarted with the full timeout again, so the total wait
        // can run longer than timeout.
        rc = poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    // An error or hang-up also ends the wait: the next read or write reports it.
    return rc > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

bool SetFlag(int s, bool nonBlocking) {
    // If the current flags cannot be read, the change is made on top of zero flags.
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) flags = 0;
    if (nonBlocking)
        flags |= O_NONBLOCK;
    else
        flags &= ~O_NONBLOCK;
    fcntl(s, F_SETFL, flags);
    return true;
}

// Linear search of the first count entries; used to keep the address lists free of duplicates.
bool Listed(const uint32_t* list, uint32_t count, uint32_t a) {
    for (uint32_t i = 0; i < count; i++)
        if (list[i] == a) return true;
    return false;
}

}  // namespace

bool WaitForSocketReadability(int s, int32_t timeout) { return WaitForSocket(s, timeout, POLLIN); }

bool WaitForSocketWriteability(int s, int32_t timeout) {
    return WaitForSocket(s, timeout, POLLOUT);
}

bool SetSocketNonBlockingMode(int s) { return SetFlag(s, true); }

bool SetSocketBlockingMode(int s) { return SetFlag(s, false); }

// Asks for IPv4 stream results only and takes the first IPv4 answer. The address stays in network
// byte order, as getaddrinfo gives it. A null or empty name fails before any lookup, and address
// is left untouched on failure.
bool LookupIPAddress(const char* name, uint32_t& address) {
    if (!name || !*name) return false;
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return false;
    bool ok = false;
    for (addrinfo* r = res; r; r = r->ai_next) {
        if (r->ai_family == AF_INET && r->ai_addr) {
            address = ((sockaddr_in*)r->ai_addr)->sin_addr.s_addr;
            ok = true;
            break;
        }
    }
    freeaddrinfo(res);
    return ok;
}

bool LookupHostname(uint32_t address, char* name, uint32_t maxSize) {
    if (!name || maxSize == 0) return false;
    // The bytes are read in memory order, so a network-order address prints as the usual dotted
    // form.
    const unsigned char* b = (const unsigned char*)&address;
    char dotted[32];
    snprintf(dotted, sizeof(dotted), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    hostent he;
    hostent* result = nullptr;
    char work[2000];
    int herr = 0;
    if (gethostbyname_r(dotted, &he, work, sizeof(work), &result, &herr) != 0 || !result ||
        !result->h_name)
        return false;
    // A name that would not fit with its terminator in maxSize is refused rather than cut short.
    if (strlen(result->h_name) > maxSize - 1) return false;
    strcpyavail(name, result->h_name, maxSize, false);
    return true;
}

bool GetLocalHostname(char* name, uint32_t maxSize) {
    if (!name || maxSize == 0) return false;
    if (gethostname(name, maxSize) != 0) return false;
    // gethostname need not terminate a name that fills the buffer, so the last byte is forced to
    // zero.
    name[maxSize - 1] = 0;
    return true;
}

std::string GetLocalHostnameString() {
    char name[256];
    if (!GetLocalHostname(name, sizeof(name))) return "";
    return name;
}

// Always returns a new array of MAX_LISTED zeroed entries that the caller must delete[], even when
// the socket cannot be made (count is then 0). Only interfaces for which SIOCGIFADDR reports an
// IPv4 address are listed.
NetworkInterfaces* GetLocalInterfaces(uint32_t& count) {
    NetworkInterfaces* list = new NetworkInterfaces[MAX_LISTED];
    memset(list, 0, sizeof(NetworkInterfaces) * MAX_LISTED);
    count = 0;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return list;
    struct if_nameindex* names = if_nameindex();
    for (struct if_nameindex* n = names; n && n->if_index != 0 && n->if_name; n++) {
        if (count >= MAX_LISTED) break;
        ifreq req;
        memset(&req, 0, sizeof(req));
        strcpyavail(req.ifr_name, n->if_name, IFNAMSIZ, true);
        req.ifr_addr.sa_family = AF_INET;
        // Interfaces without an IPv4 address are skipped and take no slot.
        if (ioctl(s, SIOCGIFADDR, &req) != 0) continue;
        NetworkInterfaces& e = list[count];
        e.address = ((sockaddr_in*)&req.ifr_addr)->sin_addr.s_addr;
        strcpyavail(e.name, n->if_name, sizeof(e.name), true);
        e.mac = 0;
        // The request is cleared and renamed because the first ioctl wrote its answer into the
        // same union.
        memset(&req, 0, sizeof(req));
        strcpyavail(req.ifr_name, n->if_name, IFNAMSIZ, true);
        // The six hardware bytes fill the first six bytes of mac's storage and the other two stay
        // zero; without a hardware address mac stays 0.
        if (ioctl(s, SIOCGIFHWADDR, &req) == 0) memcpy(&e.mac, req.ifr_hwaddr.sa_data, 6);
        count++;
    }
    if (names) if_freenameindex(names);
    close(s);
    return list;
}

// The result is never null and always starts with loopback at index 0, followed by the host name's
// IPv4 addresses and then each interface address, without zeros or duplicates, up to MAX_LISTED.
// The caller must delete[] it.
uint32_t* GetLocalIPAddresses(uint32_t& count) {
    uint32_t* list = new uint32_t[MAX_LISTED];
    memset(list, 0, sizeof(uint32_t) * MAX_LISTED);
    list[0] = LOOPBACK;
    count = 1;
    char host[256];
    if (gethostname(host, sizeof(host)) == 0) {
        host[sizeof(host) - 1] = 0;
        hostent he;
        hostent* result = nullptr;
        char work[2000];
        int herr = 0;
        if (gethostbyname_r(host, &he, work, sizeof(work), &result, &herr) == 0 && result &&
            result->h_addrtype == AF_INET && result->h_length == 4) {
            for (char** a = result->h_addr_list; a && *a && count < MAX_LISTED; a++) {
                uint32_t v;
                memcpy(&v, *a, 4);
                if (v != 0 && v != LOOPBACK && !Listed(list, count, v)) list[count++] = v;
            }
        }
    }
    uint32_t n = 0;
    NetworkInterfaces* ifs = GetLocalInterfaces(n);
    for (uint32_t i = 0; i < n && count < MAX_LISTED; i++) {
        uint32_t v = ifs[i].address;
        if (v != 0 && v != LOOPBACK && !Listed(list, count, v)) list[count++] = v;
    }
    delete[] ifs;
    return list;
}

// Takes the first address that is not loopback, so host name addresses win over interface
// addresses. Because GetLocalIPAddresses always puts loopback first, the fallback gives loopback
// when nothing else is found.
bool GetLocalIPAddress(uint32_t& address) {
    uint32_t count = 0;
    uint32_t* list = GetLocalIPAddresses(count);
    bool ok = false;
    bool hasLoopback = false;
    for (uint32_t i = 0; i < count; i++) {
        if (list[i] == LOOPBACK) hasLoopback = true;
        if (list[i] != 0 && list[i] != LOOPBACK) {
            address = list[i];
            ok = true;
            break;
        }
    }
    if (!ok && hasLoopback) {
        address = LOOPBACK;
        ok = true;
    }
    delete[] list;
    return ok;
}

// Loopback counts as local, since it is always in the list.
bool IsLocalIPAddress(uint32_t& address) {
    uint32_t count = 0;
    uint32_t* list = GetLocalIPAddresses(count);
    bool found = Listed(list, count, address);
    delete[] list;
    return found;
}

bool IsLocalIPAddress(const char* addr) {
    uint32_t a = 0;
    if (!LookupIPAddress(addr, a)) return false;
    return IsLocalIPAddress(a);
}

// The loop does not stop at the first match: the last interface with a non-loopback IPv4 address
// supplies the MAC. It returns false when that MAC is zero or no such interface exists.
bool GetLocalMACAddress(uint64_t& address) {
    uint32_t n = 0;
    NetworkInterfaces* ifs = GetLocalInterfaces(n);
    uint64_t mac = 0;
    for (uint32_t i = 0; i < n; i++)
        if (ifs[i].address != 0 && ifs[i].address != LOOPBACK) mac = ifs[i].mac;
    delete[] ifs;
    address = mac;
    return mac != 0;
}

uint64_t* GetLocalMACAddresses(uint32_t& count) {
    uint32_t n = 0;
    NetworkInterfaces* ifs = GetLocalInterfaces(n);
    // With no interfaces it returns null and leaves count as it was.
    if (n == 0) {
        delete[] ifs;
        return nullptr;
    }
    // Sized for every interface, but only non-loopback ones are copied, so only the first count
    // entries are set.
    uint64_t* list = new uint64_t[n];
    uint32_t c = 0;
    for (uint32_t i = 0; i < n; i++)
        if (ifs[i].address != 0 && ifs[i].address != LOOPBACK) list[c++] = ifs[i].mac;
    delete[] ifs;
    count = c;
    return list;
}

// Tries at most 999 ports after lastPort. For example, 8000 tries 8001 to 8999, and 65000 tries
// 65001 to 65535. The first port that binds on all addresses is returned.
bool GetNextAvailableLocalPort(uint16_t lastPort, uint16_t& nextPort) {
    // Ports above 65535 do not exist; the search stops there and never
    // wraps round to port 0 or the low ports.
    uint32_t last = (uint32_t)lastPort + 999;
    if (last > 65535) last = 65535;
    for (uint32_t port = (uint32_t)lastPort + 1; port <= last; port++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        int on = 1;
        // SO_REUSEADDR lets a port whose old connections are still in TIME_WAIT count as free.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons((uint16_t)port);
        bool ok = bind(s, (sockaddr*)&a, sizeof(a)) == 0;
        // The test socket is closed again, so the port is only known to have been free at the
        // moment of the test and is not held for the caller.
        shutdown(s, SHUT_RDWR);
        close(s);
        if (ok) {
            nextPort = (uint16_t)port;
            return true;
        }
    }
    return false;
}

// Prints the host name, chosen address, address list and interfaces, and fails only if the host
// name or the chosen address cannot be found.
bool UtilsTest() {
    printf("Testing Utils...\n");
    char name[1024];
    if (!GetLocalHostname(name, 1023)) {
        printf("Error GetLocalHostname\n");
        return false;
    }
    printf("Local Hostname: '%s'\n\n", name);

    uint32_t address = 0;
    if (!GetLocalIPAddress(address)) {
        printf("Error GetLocalIPAddress\n");
        return false;
    }
    const unsigned char* b = (const unsigned char*)&address;
    printf("Local IP Address: %u.%u.%u.%u\n\n", b[0], b[1], b[2], b[3]);

    uint32_t count = 0;
    uint32_t* list = GetLocalIPAddresses(count);
    if (!list) {
        printf("Error GetLocalIPAddresses\n");
        return false;
    }
    for (uint32_t i = 0; i < count; i++) {
        const unsigned char* a = (const unsigned char*)&list[i];
        printf("Local IP Address[%u]: %u.%u.%u.%u (%u,%u)\n\n", i, a[0], a[1], a[2], a[3],
               list[i], LOOPBACK);
    }
    delete[] list;

    uint32_t n = 0;
    NetworkInterfaces* ifs = GetLocalInterfaces(n);
    for (uint32_t i = 0; i < n; i++) {
        const unsigned char* a = (const unsigned char*)&ifs[i].address;
        printf("Local Interface[%u] %s: %u.%u.%u.%u (%llX)\n\n", i, ifs[i].name, a[0], a[1], a[2],
               a[3], (unsigned long long)ifs[i].mac);
    }
    delete[] ifs;
    return true;
}

}  // namespace utils
}  // namespace tevaku
