// LookupContentType on Linux: the system's table of media types and their
// file name extensions, /etc/mime.types (package media-types), whose lines
// are a type and the extensions it goes with, "#" starting a comment.
#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/unix/UnixCalls.h"

namespace quor::sys::unix_impl {
namespace {

std::atomic<const char*> s_mimeTypesPath{nullptr};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// The words of `line` before any "#"; `take` returns true to stop.
template <typename Take>
bool ForEachWord(std::string_view line, Take&& take) {
    line = line.substr(0, line.find('#'));
    for (size_t at = 0; at < line.size();) {
        while (at < line.size() && IsSpace(line[at])) ++at;
        size_t end = at;
        while (end < line.size() && !IsSpace(line[end])) ++end;
        if (end > at && take(line.substr(at, end - at))) return true;
        at = end;
    }
    return false;
}

}  // namespace

void SetMimeTypesPathForTesting(const char* path) { s_mimeTypesPath.store(path); }

bool LookupContentType(const char* extension, char* type, Dword size) {
    if (!extension || !*extension || !type || size == 0) return false;
    const char* path = s_mimeTypesPath.load();
    std::FILE* table = std::fopen(path ? path : "/etc/mime.types", "re");
    if (!table) return false;
    bool found = false;
    char* line = nullptr;
    size_t room = 0;
    for (ssize_t length; (length = ::getline(&line, &room, table)) >= 0;) {
        std::string_view typeWord;
        const bool listed = ForEachWord(std::string_view(line, static_cast<size_t>(length)),
                                        [&](std::string_view word) {
                                            if (typeWord.empty()) {
                                                typeWord = word;
                                                return false;
                                            }
                                            return EqualIgnoringCase(word, extension);
                                        });
        if (!listed) continue;
        // The first line that lists the extension answers, fitting or not.
        if (typeWord.size() + 1 <= size) {
            std::memcpy(type, typeWord.data(), typeWord.size());
            type[typeWord.size()] = '\0';
            found = true;
        }
        break;
    }
    std::free(line);
    std::fclose(table);
    return found;
}

}  // namespace quor::sys::unix_impl
