// Windows host: the wide command line, _wfopen, the ANSI code page, LoadLibrary.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "Host.h"
#include "text/Utf.h"

namespace quor_send::host {

namespace {

// The empty result for ill-formed UTF-8 is what the callers rely on: an empty path fails to open,
// and ToLibraryNarrow turns it into nullopt.
std::wstring Widen(const std::string& utf8) {
    // Arguments came in as UTF-16 and file names are ours; unpaired input is
    // not expected here, so a malformed name simply becomes empty.
    bool illFormed = false;
    std::wstring wide =
        quor::utf::Utf8ToUtf16<wchar_t>(utf8, quor::utf::kReplacementCharacter, &illFormed);
    return illFormed ? std::wstring() : wide;
}

std::string Narrow(const std::wstring& wide) { return quor::utf::Utf16ToUtf8<wchar_t>(wide); }

// Formats a Windows error code as "error 126: text", or as plain "error 126" when the system has
// no text for it. FormatMessageW allocates the buffer itself, which is why the address of `text`
// is passed and LocalFree follows. Inserts are ignored because no arguments are supplied for
// placeholders in system messages.
std::string SystemMessage(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = n > 0 && text ? std::wstring(text, n) : std::wstring();
    if (text) {
        LocalFree(text);
    }
    // System messages end in a line break, which would split the caller's error line.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
        message.pop_back();
    }
    return "error " + std::to_string(code) + (message.empty() ? "" : ": " + Narrow(message));
}

std::wstring ProgramDirectory() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        // A result smaller than the buffer is the length without the terminator. A result equal to
        // the buffer size means the path was cut, so the buffer doubles, 260 to 520 and so on, and
        // the call is repeated.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

// Ignores argv, whose text has already passed through the ANSI code page, and splits the UTF-16
// command line instead, so that characters outside the code page survive. Index 0 is the program
// name. The array and its strings are one block, freed once.
std::vector<std::string> Arguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return args;
    }
    for (int i = 1; i < count; ++i) {
        args.push_back(Narrow(wide[i]));
    }
    LocalFree(wide);
    return args;
}

FILE* OpenBinary(const std::string& path) { return _wfopen(Widen(path).c_str(), L"rb"); }

// Text mode would turn CR LF into LF and take a Ctrl-Z byte as the end of input.
void BinaryStandardInput() { _setmode(_fileno(stdin), _O_BINARY); }

bool CheckReadable(const std::string& path, std::string& error) {
    // Directories are recognised before the open, so that the message can say what is wrong with
    // the path.
    const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = "cannot read '" + path + "': it is a directory";
        return false;
    }
    FILE* file = OpenBinary(path);
    if (file == nullptr) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::fclose(file);
    return true;
}

std::optional<std::string> ToLibraryNarrow(const std::string& utf8) {
    // Empty text must leave here, since a count of 0 from the conversion below means failure. With
    // UTF-8 as the code page there is nothing to convert.
    if (utf8.empty() || GetACP() == CP_UTF8) {
        return utf8;
    }
    const std::wstring wide = Widen(utf8);
    const int length = static_cast<int>(wide.size());
    // The first call only measures, the second converts and reports through usedDefault whether a
    // character had to be replaced. WC_NO_BEST_FIT_CHARS stops Windows from quietly choosing a
    // similar-looking character, which would not be reported.
    const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), length, nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    BOOL usedDefault = FALSE;
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), length, out.data(), n, nullptr,
                        &usedDefault);
    if (n == 0 || usedDefault) {
        return std::nullopt;
    }
    return out;
}

std::string FromLibraryNarrow(const std::string& narrow) {
    if (narrow.empty() || GetACP() == CP_UTF8) {
        return narrow;
    }
    const int length = static_cast<int>(narrow.size());
    const int n = MultiByteToWideChar(CP_ACP, 0, narrow.data(), length, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, narrow.data(), length, wide.data(), n);
    // Goes through UTF-16, as Windows has no direct conversion from the ANSI code page to UTF-8.
    return Narrow(wide);
}

Library::~Library() {
    if (handle_ != nullptr) {
        FreeLibrary(static_cast<HMODULE>(handle_));
    }
}

// A given path is the sole candidate, and `wide` is then not consulted: the caller's choice of
// 8-bit or 16-bit calls has to match the build at that path. Without a path, the program's folder
// comes first and the system's search order second.
bool Library::Load(bool wide, const std::optional<std::string>& path, std::string& error) {
    std::vector<std::wstring> fullPaths;  // loaded with their own folder searched first
    std::wstring searched;                // loaded through the system's search order
    if (path) {
        const std::wstring given = Widen(*path);
        std::wstring full(MAX_PATH, L'\0');
        DWORD n =
            GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        // When the buffer is too small, the result is the size needed including the terminator;
        // otherwise it is the length without it. The second call therefore gets a buffer of
        // exactly n units.
        if (n >= full.size()) {
            full.resize(n);
            n = GetFullPathNameW(given.c_str(), n, full.data(), nullptr);
        }
        full.resize(n);
        // LOAD_WITH_ALTERED_SEARCH_PATH needs an absolute path, hence the expansion above. The
        // text as given is used when it cannot be expanded.
        fullPaths.push_back(n > 0 ? full : given);
    } else {
        const std::wstring name = wide ? L"" QUOR_SEND_LIBRARY_U : L"" QUOR_SEND_LIBRARY_A;
        if (const std::wstring dir = ProgramDirectory(); !dir.empty()) {
            fullPaths.push_back(dir + L"\\" + name);
        }
        searched = name;
    }
    error.clear();
    for (const std::wstring& candidate : fullPaths) {
        handle_ = LoadLibraryExW(candidate.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (handle_ != nullptr) {
            loadedFrom_ = Narrow(candidate);
            return true;
        }
        error += "\n  " + Narrow(candidate) + ": " + SystemMessage(GetLastError());
    }
    if (!searched.empty()) {
        handle_ = LoadLibraryW(searched.c_str());
        if (handle_ != nullptr) {
            loadedFrom_ = Narrow(searched);
            return true;
        }
        error += "\n  " + Narrow(searched) + ": " + SystemMessage(GetLastError());
    }
    error = "cannot load the library:" + error;
    return false;
}

void SetEnvironment(const char* name, const char* value) {
    SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str());
}

std::string Library::Version() const {
    // The fixed part of the version resource (VS_FIXEDFILEINFO), found by its
    // signature: read from the loaded module, with no further DLL.
    const auto module = static_cast<HMODULE>(handle_);
    HRSRC found = module ? FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16))
                         : nullptr;  // RT_VERSION
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const auto* bytes = static_cast<const unsigned char*>(loaded ? LockResource(loaded) : nullptr);
    const DWORD size = found ? SizeofResource(module, found) : 0;
    // Walks the resource in steps of four bytes, the alignment of its parts, and stops while a
    // whole structure still fits. The memory belongs to the module and is not freed.
    for (DWORD at = 0; bytes && at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
        VS_FIXEDFILEINFO fixed;
        std::memcpy(&fixed, bytes + at, sizeof fixed);
        if (fixed.dwSignature == 0xFEEF04BD) {
            // Each 32-bit half holds two 16-bit numbers: 0x00010002 and 0x00030004 give "1.2.3".
            // The fourth number is left out.
            return std::to_string(HIWORD(fixed.dwFileVersionMS)) + "." +
                   std::to_string(LOWORD(fixed.dwFileVersionMS)) + "." +
                   std::to_string(HIWORD(fixed.dwFileVersionLS));
        }
    }
    return "unknown";
}

void* Library::FindSendMail(std::string& error) const {
    FARPROC symbol = GetProcAddress(static_cast<HMODULE>(handle_), "QuorSendMail");
    if (symbol == nullptr) {
        error = loadedFrom_ + " has no QuorSendMail: " + SystemMessage(GetLastError());
        return nullptr;
    }
    return reinterpret_cast<void*>(symbol);
}

void* Library::FindLastStatus() const {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), "QuorLastStatus"));
}

}  // namespace quor_send::host
