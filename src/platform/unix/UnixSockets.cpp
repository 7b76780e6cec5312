// Windows Sockets 1.1 over BSD sockets. A SOCKET is the file descriptor; the
// last error is errno, except that a failed name lookup sets the Winsock
// lookup codes (11001 host not found, 11002 try again, 11003 no recovery,
// 11004 no data), which errno has no names for.
#include "platform/unix/UnixCalls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace quor::sys::unix_impl {
namespace {

constexpr int kWsaEFault = 10014;
constexpr int kWsaVerNotSupported = 10092;
constexpr int kWsaHostNotFound = 11001;
constexpr int kWsaTryAgain = 11002;
constexpr int kWsaNoRecovery = 11003;
constexpr int kWsaNoData = 11004;

bool IsDescriptor(Socket s) { return s <= static_cast<Socket>(INT_MAX); }
int Descriptor(Socket s) { return static_cast<int>(s); }

int64_t NowMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

int LookupError(int code) {
    switch (code) {
        case EAI_NONAME: return kWsaHostNotFound;
        case EAI_AGAIN: return kWsaTryAgain;
#ifdef EAI_NODATA
        case EAI_NODATA: return kWsaNoData;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY: return kWsaNoData;
#endif
        case EAI_MEMORY: return ENOMEM;
        case EAI_SYSTEM: return errno;
        default: return kWsaNoRecovery;
    }
}

// Waits for an interrupted connect() to finish and gives its outcome.
int FinishConnect(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    int n;
    do {
        n = ::poll(&entry, 1, -1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
    if (error) {
        errno = error;
        return -1;
    }
    return 0;
}

}  // namespace

// Any request from version 1.1 up gets version 1.1.
int WSAStartup(Word versionRequested, WsaData* data) {
    const unsigned major = versionRequested & 0xFFu, minor = versionRequested >> 8;
    if (major < 1 || (major == 1 && minor < 1)) return kWsaVerNotSupported;
    if (!data) return kWsaEFault;
    *data = WsaData{};
    data->wVersion = 0x0101;
    data->wHighVersion = 0x0101;
    return 0;
}

int WSACleanup() { return 0; }

int WSAGetLastError() { return errno; }

Socket socket(int family, int type, int protocol) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    return fd < 0 ? kInvalidSocket : static_cast<Socket>(fd);
}

int connect(Socket s, const SockAddr* address, int length) {
    if (!IsDescriptor(s) || length < 0) {
        errno = !IsDescriptor(s) ? ENOTSOCK : EINVAL;
        return kSocketError;
    }
    if (::connect(Descriptor(s), reinterpret_cast<const sockaddr*>(address),
                  static_cast<socklen_t>(length)) == 0)
        return 0;
    if (errno != EINTR) return kSocketError;
    // An interrupted connect goes on in the background: a blocking socket
    // waits for it, a non-blocking one says it is in progress.
    const int flags = ::fcntl(Descriptor(s), F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) {
        errno = EINPROGRESS;
        return kSocketError;
    }
    return FinishConnect(Descriptor(s)) == 0 ? 0 : kSocketError;
}

// The C library's list, copied into the table's layout (Winsock's): one
// allocation for each address and its socket address. Canonical names are
// not kept.
int getaddrinfo(const char* node, const char* service, const AddrInfo* hints, AddrInfo** result) {
    if (!result) {
        errno = EFAULT;
        return EFAULT;
    }
    *result = nullptr;
    addrinfo asked{};
    if (hints) {
        asked.ai_flags = hints->ai_flags;
        asked.ai_family = hints->ai_family;
        asked.ai_socktype = hints->ai_socktype;
        asked.ai_protocol = hints->ai_protocol;
    }
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(node, service, hints ? &asked : nullptr, &found);
    if (code != 0) {
        errno = LookupError(code);
        return errno;
    }
    AddrInfo** tail = result;
    for (const addrinfo* info = found; info; info = info->ai_next) {
        const size_t length = info->ai_addr ? info->ai_addrlen : 0;
        const size_t nameSize = info->ai_canonname ? std::strlen(info->ai_canonname) + 1 : 0;
        // The address and the canonical name live in the entry's own block.
        auto* copy = static_cast<AddrInfo*>(std::calloc(1, sizeof(AddrInfo) + length + nameSize));
        if (!copy) {
            freeaddrinfo(*result);
            *result = nullptr;
            ::freeaddrinfo(found);
            errno = ENOMEM;
            return errno;
        }
        copy->ai_flags = info->ai_flags;
        copy->ai_family = info->ai_family;
        copy->ai_socktype = info->ai_socktype;
        copy->ai_protocol = info->ai_protocol;
        copy->ai_addrlen = length;
        if (length > 0) {
            copy->ai_addr = reinterpret_cast<SockAddr*>(copy + 1);
            std::memcpy(copy->ai_addr, info->ai_addr, length);
        }
        if (nameSize > 0) {
            copy->ai_canonname = reinterpret_cast<char*>(copy + 1) + length;
            std::memcpy(copy->ai_canonname, info->ai_canonname, nameSize);
        }
        *tail = copy;
        tail = &copy->ai_next;
    }
    ::freeaddrinfo(found);
    return 0;
}

void freeaddrinfo(AddrInfo* list) {
    while (list) {
        AddrInfo* next = list->ai_next;
        std::free(list);
        list = next;
    }
}

int getsockopt(Socket s, int level, int name, char* value, int* length) {
    if (!IsDescriptor(s) || level != kSolSocket || name != kSoError || !value || !length ||
        *length < static_cast<int>(sizeof(int))) {
        errno = !IsDescriptor(s) ? ENOTSOCK : EINVAL;
        return kSocketError;
    }
    int error = 0;
    socklen_t stored = sizeof error;
    if (::getsockopt(Descriptor(s), SOL_SOCKET, SO_ERROR, &error, &stored) != 0)
        return kSocketError;
    std::memcpy(value, &error, sizeof error);
    *length = static_cast<int>(sizeof error);
    return 0;
}

int setsockopt(Socket s, int level, int name, const char* value, int length) {
    if (!IsDescriptor(s) || level != kIpProtoTcp || length < 0) {
        errno = !IsDescriptor(s) ? ENOTSOCK : EINVAL;
        return kSocketError;
    }
    return ::setsockopt(Descriptor(s), IPPROTO_TCP, name, value, static_cast<socklen_t>(length)) ==
                   0
               ? 0
               : kSocketError;
}

uint32_t inet_addr(const char* text) {
    if (!text) return kInaddrNone;
    return ::inet_addr(text);
}

int gethostname(char* name, int length) {
    if (!name || length <= 0) {
        errno = EFAULT;
        return kSocketError;
    }
    return ::gethostname(name, static_cast<size_t>(length)) == 0 ? 0 : kSocketError;
}

int getsockname(Socket s, SockAddr* address, int* length) {
    if (!IsDescriptor(s) || !address || !length || *length < 0) {
        errno = !IsDescriptor(s) ? ENOTSOCK : EFAULT;
        return kSocketError;
    }
    socklen_t stored = static_cast<socklen_t>(*length);
    if (::getsockname(Descriptor(s), reinterpret_cast<sockaddr*>(address), &stored) != 0)
        return kSocketError;
    // Winsock refuses a room too small where Linux cuts the address short.
    if (stored > static_cast<socklen_t>(*length)) {
        errno = EFAULT;
        return kSocketError;
    }
    *length = static_cast<int>(stored);
    return 0;
}

uint16_t HostToNetwork16(uint16_t value) { return htons(value); }

// Never raises SIGPIPE: a closed peer is an error result.
int send(Socket s, const char* buffer, int length, int flags) {
    if (!IsDescriptor(s) || length < 0) {
        errno = !IsDescriptor(s) ? ENOTSOCK : EINVAL;
        return kSocketError;
    }
    ssize_t n;
    do {
        n = ::send(Descriptor(s), buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? kSocketError : static_cast<int>(n);
}

int recv(Socket s, char* buffer, int length, int flags) {
    if (!IsDescriptor(s) || length < 0) {
        errno = !IsDescriptor(s) ? ENOTSOCK : EINVAL;
        return kSocketError;
    }
    ssize_t n;
    do {
        n = ::recv(Descriptor(s), buffer, static_cast<size_t>(length), flags);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? kSocketError : static_cast<int>(n);
}

// Winsock select over poll(), so any descriptor number works. nfds is
// ignored; the sets are rewritten to hold only the ready sockets and the
// result is their count (a socket in two ready sets counts twice). Sets that
// are all empty or a socket that is not open are errors (EINVAL, ENOTSOCK).
// A peer that closed counts as readable. The exception set holds the sockets
// with an error pending, as a failed non-blocking connect (Winsock's
// contract); Linux also marks those writable.
int select(int, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet, const TimeVal* timeout) {
    struct Watch {
        FdSet* set;
        short events;  // what makes an entry of this set ready
        short ask;     // what to ask poll() for
    };
    const Watch watches[] = {{readSet, POLLIN | POLLHUP | POLLERR, POLLIN},
                             {writeSet, POLLOUT | POLLERR | POLLHUP, POLLOUT},
                             {exceptSet, POLLERR, 0}};
    // At most 3 × 64 distinct sockets: no allocation on this frequent path.
    std::array<pollfd, 3 * std::size(FdSet{}.fd_array)> polled;
    size_t count = 0;
    const auto find = [&polled, &count](int fd) -> pollfd* {
        for (size_t i = 0; i < count; ++i)
            if (polled[i].fd == fd) return &polled[i];
        return nullptr;
    };
    for (const Watch& watch : watches) {
        if (!watch.set) continue;
        if (watch.set->fd_count > std::size(watch.set->fd_array)) {
            errno = EINVAL;
            return kSocketError;
        }
        for (unsigned i = 0; i < watch.set->fd_count; ++i) {
            const Socket s = watch.set->fd_array[i];
            if (!IsDescriptor(s)) {
                errno = ENOTSOCK;
                return kSocketError;
            }
            pollfd* entry = find(Descriptor(s));
            if (!entry) entry = &(polled[count++] = pollfd{Descriptor(s), 0, 0});
            entry->events = static_cast<short>(entry->events | watch.ask);
        }
    }
    if (count == 0) {
        errno = EINVAL;
        return kSocketError;
    }

    int64_t deadline = -1;
    if (timeout) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
            errno = EINVAL;
            return kSocketError;
        }
        const int64_t wait = int64_t{timeout->tv_sec} * 1000 + (timeout->tv_usec + 999) / 1000;
        deadline = NowMilliseconds() + wait;
    }
    for (;;) {
        int wait = -1;
        if (deadline >= 0)
            wait = static_cast<int>(
                std::min<int64_t>(std::max<int64_t>(deadline - NowMilliseconds(), 0), INT_MAX));
        const int n = ::poll(polled.data(), count, wait);
        if (n >= 0) break;
        if (errno != EINTR) return kSocketError;
    }
    for (size_t i = 0; i < count; ++i) {
        if (polled[i].revents & POLLNVAL) {
            errno = ENOTSOCK;
            return kSocketError;
        }
    }

    int ready = 0;
    for (const Watch& watch : watches) {
        if (!watch.set) continue;
        unsigned kept = 0;
        for (unsigned i = 0; i < watch.set->fd_count; ++i) {
            const Socket s = watch.set->fd_array[i];
            const pollfd* p = find(Descriptor(s));
            if (p && (p->revents & watch.events)) watch.set->fd_array[kept++] = s;
        }
        watch.set->fd_count = kept;
        ready += static_cast<int>(kept);
    }
    return ready;
}

// FIONBIO only, as O_NONBLOCK.
int ioctlsocket(Socket s, long command, unsigned long* argument) {
    if (!IsDescriptor(s) || !argument || command != kFionbio) {
        errno = !IsDescriptor(s) ? ENOTSOCK : EINVAL;
        return kSocketError;
    }
    const int flags = ::fcntl(Descriptor(s), F_GETFL);
    if (flags < 0) return kSocketError;
    const int wanted = *argument ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return ::fcntl(Descriptor(s), F_SETFL, wanted) == 0 ? 0 : kSocketError;
}

int closesocket(Socket s) {
    if (!IsDescriptor(s)) {
        errno = ENOTSOCK;
        return kSocketError;
    }
    return ::close(Descriptor(s)) == 0 || errno == EINTR ? 0 : kSocketError;
}

}  // namespace quor::sys::unix_impl
