// Reading the files quor-send is given: the same on every system but for
// how a file is opened.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Host.h"

namespace quor_send::host {
namespace {

// Appends in pieces of up to 64 KiB. fread returns 0 both at the end and on a failure, so ferror
// decides; an empty file gives true.
bool ReadStream(FILE* file, std::string& content) {
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        content.append(buffer, got);
    }
    return std::ferror(file) == 0;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& content, std::string& error) {
    // Needed because ReadStream only appends. After a failed read the content may still hold the
    // part that came before the failure.
    content.clear();
    if (path == "-") {
        BinaryStandardInput();
        if (!ReadStream(stdin, content)) {
            error = "cannot read standard input: " + std::string(std::strerror(errno));
            return false;
        }
        return true;
    }
    FILE* file = OpenBinary(path);
    if (file == nullptr) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
    const bool ok = ReadStream(file, content);
    // Saved before fclose, which may change errno and so spoil the reason reported below.
    const int readErrno = errno;
    std::fclose(file);
    if (!ok) {
        error = "cannot read '" + path + "': " + std::strerror(readErrno);
    }
    return ok;
}

}  // namespace quor_send::host
