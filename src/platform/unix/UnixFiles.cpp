// Files, the temporary directory and temporary names, with the Win32
// contracts the library relies on. A handle is the file descriptor; the last
// error is errno.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/unix/UnixCalls.h"

namespace quor::sys::unix_impl {
namespace {

int Descriptor(Handle handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }

Handle FromDescriptor(int fd) { return reinterpret_cast<Handle>(static_cast<intptr_t>(fd)); }

bool IsValid(Handle handle) {
    const intptr_t value = reinterpret_cast<intptr_t>(handle);
    return value >= 0 && value <= INT32_MAX;
}

std::atomic<TempNumberSource> tempNumberSource{nullptr};  // set only by tests

// The seed of this process's temporary numbers: from the kernel, or when it
// has none to give (early boot, an old kernel, a seccomp filter) the
// monotonic clock; NextUnique adds the pid and a counter. Never throws.
uint64_t Seed() {
    uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed))
        return seed;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// A number for a temporary name: never 0, different in every call and
// process (the seed, the pid and a counter, mixed with splitmix64). The pid
// keeps a forked child from repeating its parent's numbers.
unsigned NextUnique() {
    if (const TempNumberSource source = tempNumberSource.load()) {
        const unsigned unique = source();
        return unique ? unique : 1;
    }
    static const uint64_t seed = Seed();
    static std::atomic<uint64_t> counter{0};
    uint64_t x =
        (seed ^ (static_cast<uint64_t>(getpid()) << 32)) + 0x9E3779B97F4A7C15ull * ++counter;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    const auto unique = static_cast<unsigned>(x);
    return unique ? unique : 1;
}

std::string Hex(unsigned value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value);
    return out;
}

}  // namespace

void SetTempNumberSourceForTesting(TempNumberSource source) { tempNumberSource.store(source); }

// $TMPDIR when it is set and absolute, else /tmp/, always with a trailing
// '/'. Returns the length without the NUL; when the buffer is too small, the
// size it needs (with the NUL) and the buffer is left alone.
Dword GetTempPath(Dword bufferLength, tchar* buffer) {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env && env[0] == '/' ? env : "/tmp/";
    if (dir.back() != '/') dir += '/';
    const tstring path = FromOsText(dir);
    if (path.size() + 1 > bufferLength || !buffer) {
        errno = ENAMETOOLONG;
        return static_cast<Dword>(path.size() + 1);
    }
    path.copy(buffer, path.size());
    buffer[path.size()] = 0;
    return static_cast<Dword>(path.size());
}

// path + up to three units of prefix + upper-case hexadecimal digits +
// ".tmp", created new and empty (mode 0600) under a random 32-bit number,
// trying other numbers while the name is taken. The library always lets the
// system choose: `unique` must be 0. The name must fit MAX_PATH.
// Returns the number used, 0 on failure (errno set).
unsigned GetTempFileName(const tchar* path, const tchar* prefix, unsigned unique,
                         tchar* tempFileName) {
    if (!path || !prefix || !tempFileName || unique != 0) {
        errno = EINVAL;
        return 0;
    }
    std::string dir = ToOsText(path);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    const tstring prefixText(prefix, std::min<size_t>(TextLength(prefix), 3));
    const std::string base = dir + ToOsText(prefixText.c_str());

    constexpr int kAttempts = 1000;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const unsigned number = NextUnique();
        const std::string name = base + Hex(number) + ".tmp";
        const tstring result = FromOsText(name);
        if (result.size() >= kMaxPath) {
            errno = ENAMETOOLONG;
            return 0;
        }
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return 0;
        }
        ::close(fd);
        result.copy(tempFileName, result.size());
        tempFileName[result.size()] = 0;
        return number;
    }
    errno = EEXIST;
    return 0;
}

// The two ways the library opens a file: OPEN_EXISTING and CREATE_ALWAYS.
// The open never waits: a FIFO without a writer opens at once (a FIFO
// without a reader fails with ENXIO), and GetFileType tells what was opened.
Handle CreateFile(const tchar* fileName, Dword access, Dword, void*, Dword creation, Dword,
                  Handle) {
    if (!fileName) {
        errno = EINVAL;
        return kInvalidHandle;
    }
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const bool read = access & kGenericRead, write = access & kGenericWrite;
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    switch (creation) {
        case kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
        case kOpenExisting: break;
        default: errno = EINVAL; return kInvalidHandle;
    }
    int fd;
    do {
        fd = ::open(ToOsText(fileName).c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kInvalidHandle;
    // Win32 does not open a directory as a file.
    struct stat info;
    const int error = ::fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    if (error) {
        ::close(fd);
        errno = error;
        return kInvalidHandle;
    }
    return FromDescriptor(fd);
}

// Writes everything: a regular file takes a short write only on a real error.
bool WriteFile(Handle file, const void* buffer, Dword bytesToWrite, Dword* bytesWritten, void*) {
    if (bytesWritten) *bytesWritten = 0;
    if (!IsValid(file) || (!buffer && bytesToWrite)) {
        errno = !IsValid(file) ? EBADF : EINVAL;
        return false;
    }
    const auto* bytes = static_cast<const char*>(buffer);
    Dword done = 0;
    while (done < bytesToWrite) {
        const ssize_t n = ::write(Descriptor(file), bytes + done, bytesToWrite - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (bytesWritten) *bytesWritten = done;
            return false;
        }
        done += static_cast<Dword>(n);
    }
    if (bytesWritten) *bytesWritten = done;
    return true;
}

// Reads until the count is reached or the file ends.
bool ReadFile(Handle file, void* buffer, Dword bytesToRead, Dword* bytesRead, void*) {
    if (bytesRead) *bytesRead = 0;
    if (!IsValid(file) || (!buffer && bytesToRead)) {
        errno = !IsValid(file) ? EBADF : EINVAL;
        return false;
    }
    auto* bytes = static_cast<char*>(buffer);
    Dword done = 0;
    while (done < bytesToRead) {
        const ssize_t n = ::read(Descriptor(file), bytes + done, bytesToRead - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (bytesRead) *bytesRead = done;
            return false;
        }
        if (n == 0) break;
        done += static_cast<Dword>(n);
    }
    if (bytesRead) *bytesRead = done;
    return true;
}

// The low 32 bits of the size, the high ones through the pointer. The last
// error is 0 after a success, so that a size whose low part is
// INVALID_FILE_SIZE can be told from a failure.
Dword GetFileSize(Handle file, Dword* fileSizeHigh) {
    struct stat info;
    if (!IsValid(file)) {
        errno = EBADF;
        return kInvalidFileSize;
    }
    if (::fstat(Descriptor(file), &info) != 0) return kInvalidFileSize;
    const auto size = static_cast<uint64_t>(info.st_size);
    if (fileSizeHigh) *fileSizeHigh = static_cast<Dword>(size >> 32);
    errno = 0;
    return static_cast<Dword>(size);
}

// Disk for a regular file, pipe for a FIFO or a socket, char for a character
// device, unknown otherwise. The last error is 0 unless fstat failed.
Dword GetFileType(Handle file) {
    struct stat info;
    if (!IsValid(file)) {
        errno = EBADF;
        return kFileTypeUnknown;
    }
    if (::fstat(Descriptor(file), &info) != 0) return kFileTypeUnknown;
    errno = 0;
    if (S_ISREG(info.st_mode)) return kFileTypeDisk;
    if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return kFileTypePipe;
    if (S_ISCHR(info.st_mode)) return kFileTypeChar;
    return kFileTypeUnknown;
}

bool CloseHandle(Handle object) {
    if (!IsValid(object)) {
        errno = EBADF;
        return false;
    }
    // Linux releases the descriptor even when close() is interrupted.
    return ::close(Descriptor(object)) == 0 || errno == EINTR;
}

bool DeleteFile(const tchar* fileName) {
    if (!fileName) {
        errno = EINVAL;
        return false;
    }
    return ::unlink(ToOsText(fileName).c_str()) == 0;
}

Dword GetLastError() { return static_cast<Dword>(errno); }

bool IsFileReadableByOthers(Handle file, bool* readable) {
    struct stat status {};
    if (!IsValid(file) || ::fstat(Descriptor(file), &status) != 0) {
        if (!IsValid(file)) errno = EBADF;
        return false;
    }
    *readable = (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
    return true;
}

// The variable's value in the build's text, with the Win32 size contract.
Dword GetEnvironmentVariable(const tchar* name, tchar* buffer, Dword size) {
    const char* value = name ? std::getenv(ToOsText(name).c_str()) : nullptr;
    if (!value) {
        errno = ENOENT;
        return 0;
    }
    const tstring text = FromOsText(value);
    if (!buffer || text.size() + 1 > size) return static_cast<Dword>(text.size() + 1);
    text.copy(buffer, text.size());
    buffer[text.size()] = 0;
    return static_cast<Dword>(text.size());
}

}  // namespace quor::sys::unix_impl
