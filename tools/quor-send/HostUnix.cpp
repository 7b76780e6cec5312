// Linux host: dlopen, POSIX files.
#include <dlfcn.h>
#include <unistd.h>

#include <limits.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Host.h"

namespace quor_send::host {

namespace {

// Resolves the link /proc/self/exe to find the running program, so "/usr/bin/quor-send" gives
// "/usr/bin". readlink writes no terminator, hence the string is built from the returned length.
// An empty result makes Load skip the places beside the program.
std::string ProgramDirectory() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return {};
    }
    std::string exe(path, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

}  // namespace

std::vector<std::string> Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

FILE* OpenBinary(const std::string& path) { return std::fopen(path.c_str(), "rb"); }

void BinaryStandardInput() {}

// Opening is not proof enough here: fopen accepts a directory, and only reading from it fails. One
// byte is therefore read. An empty file delivers no byte but sets no error either, so it passes.
bool CheckReadable(const std::string& path, std::string& error) {
    FILE* file = OpenBinary(path);
    if (file == nullptr) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
    char probe = 0;
    const bool ok = std::fread(&probe, 1, 1, file) == 1 || std::ferror(file) == 0;
    // Saved before fclose, which may change errno.
    const int readErrno = errno;
    std::fclose(file);
    if (!ok) {
        error = "cannot read '" + path + "': " + std::strerror(readErrno);
    }
    return ok;
}

std::optional<std::string> ToLibraryNarrow(const std::string& utf8) { return utf8; }

std::string FromLibraryNarrow(const std::string& narrow) { return narrow; }

Library::~Library() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

bool Library::Load(bool wide, const std::optional<std::string>& path, std::string& error) {
    std::vector<std::string> candidates;
    if (path) {
        // A bare name would make dlopen search; the flag names a file.
        candidates.push_back(path->find('/') == std::string::npos ? "./" + *path : *path);
    } else {
        const std::string name = wide ? QUOR_SEND_LIBRARY_U : QUOR_SEND_LIBRARY_A;
        if (const std::string dir = ProgramDirectory(); !dir.empty()) {
            candidates.push_back(dir + "/" + name);
            candidates.push_back(dir + "/" QUOR_SEND_TO_LIBDIR "/" + name);  // installed layout
        }
        candidates.push_back(name);  // the system's search path
    }
    error.clear();
    for (const std::string& candidate : candidates) {
        // RTLD_NOW makes unresolved symbols fail here, where the next candidate can still be
        // tried, and not in the middle of a call. RTLD_LOCAL keeps the library's symbols reachable
        // through handle_ alone.
        handle_ = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ != nullptr) {
            loadedFrom_ = candidate;
            return true;
        }
        // dlerror reports the latest failure and is cleared by reading, so each reason is
        // collected before the next dlopen.
        const char* reason = dlerror();
        error += "\n  " + (reason ? std::string(reason) : candidate + ": not loaded");
    }
    error = "cannot load the library:" + error;
    return false;
}

void SetEnvironment(const char* name, const char* value) { setenv(name, value, 1); }

std::string Library::Version() const {
    // The file the loaded path leads to, through the soname link.
    Dl_info info{};
    // loadedFrom_ may be a bare name found on the search path, which realpath could not follow.
    // dladdr on a symbol of the library gives the file that was mapped.
    void* symbol = handle_ ? dlsym(handle_, "QuorSendMail") : nullptr;
    const char* file =
        symbol && dladdr(symbol, &info) && info.dli_fname ? info.dli_fname : loadedFrom_.c_str();
    char resolved[PATH_MAX];
    const std::string real = realpath(file, resolved) ? resolved : file;
    // "/usr/lib/libquor_smtp.so.1.0.0" gives "1.0.0". A ".so." followed by a later slash belongs
    // to a directory name and does not count.
    const size_t so = real.rfind(".so.");
    if (so == std::string::npos || real.find('/', so) != std::string::npos) {
        return "unknown";
    }
    return real.substr(so + 4);
}

void* Library::FindSendMail(std::string& error) const {
    // Drops any older error, so that the text read below belongs to this lookup.
    dlerror();
    void* symbol = dlsym(handle_, "QuorSendMail");
    if (symbol == nullptr) {
        const char* reason = dlerror();
        error = loadedFrom_ + " has no QuorSendMail" + (reason ? std::string(": ") + reason : "");
    }
    return symbol;
}

void* Library::FindLastStatus() const { return dlsym(handle_, "QuorLastStatus"); }

}  // namespace quor_send::host
