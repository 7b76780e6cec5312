// What quor-send needs from the operating system: its arguments, files,
// the 8-bit text of the 8-bit build, and loading the library.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quor_send::host {

// The 16-bit text unit of the system's wide interfaces.
#if defined(_WIN32)
using WideChar = wchar_t;
#else
using WideChar = char16_t;
#endif

// The program's arguments after its name, as UTF-8.
std::vector<std::string> Arguments(int argc, char** argv);

// Reads a whole file as bytes ("-" reads standard input). False with a
// reason in `error` when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& content, std::string& error);

// Opens a file for reading bytes; null, with errno set, when it cannot.
FILE* OpenBinary(const std::string& path);

// Puts standard input into binary mode where the system has a text mode.
void BinaryStandardInput();

// Tells whether a file exists and can be opened and read (a directory cannot).
bool CheckReadable(const std::string& path, std::string& error);

// A UTF-8 argument as the 8-bit build expects it: unchanged on Linux, in the
// system's ANSI code page on Windows. Nothing when the code page lacks one of
// its characters.
std::optional<std::string> ToLibraryNarrow(const std::string& utf8);
// The 8-bit build's text (its status line) as UTF-8, for standard error
// beside the library's own UTF-8 lines: unchanged on Linux, from the ANSI
// code page on Windows.
std::string FromLibraryNarrow(const std::string& narrow);

// Sets a variable of the process's environment, where the library reads it.
void SetEnvironment(const char* name, const char* value);

// The loaded library. The library stays loaded while this object lives.
class Library {
public:
    Library() = default;
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Loads `path`, or when it is empty the default build (quor_smtp, or
    // quor_smtp_u when `wide`): next to this program, then on the system's
    // search path. False with the places tried in `error`.
    bool Load(bool wide, const std::optional<std::string>& path, std::string& error);

    // The address of QuorSendMail, or null (with `error`).
    void* FindSendMail(std::string& error) const;
    // The address of QuorLastStatus, or null for a library without it.
    void* FindLastStatus() const;

    const std::string& LoadedFrom() const { return loadedFrom_; }

    // The library's version: from the file name the soname link leads to on
    // Linux (libquor_smtp.so.1.0.0), from its version resource on Windows;
    // "unknown" when neither tells.
    std::string Version() const;

private:
    void* handle_ = nullptr;
    std::string loadedFrom_;
};

}  // namespace quor_send::host
