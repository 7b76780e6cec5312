// A record of what the tests made the library report, for
// tests/check_report_reach.py: the texts of the entries that tests saw, and
// which tests ran. Written only when QUOR_REPORT_RECORD_DIR names a
// directory (CTest sets it); each process appends to files of its own there.
//
//   entries.PID.txt   one entry text a line, "\\", "\r" and "\n" escaped
//   runs.PID.txt      one test a line: "PROGRAM SUITE.NAME" or a CTest name
//
// Header-only, so that hosts that link nothing of the test support (the
// end-to-end host) can record too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace quor::test::record {

inline void Append(const char* kind, const std::string& line) {
    const char* dir = std::getenv("QUOR_REPORT_RECORD_DIR");
    if (!dir || !*dir) return;
#ifdef _WIN32
    const long pid = _getpid();
#else
    const long pid = static_cast<long>(getpid());
#endif
    const std::string path = std::string(dir) + "/" + kind + "." + std::to_string(pid) + ".txt";
    if (std::FILE* file = std::fopen(path.c_str(), "ab")) {
        const std::string whole = line + "\n";
        std::fwrite(whole.data(), 1, whole.size(), file);
        std::fclose(file);
    }
}

// One entry text (UTF-8) as a test saw it.
inline void EntryText(const std::string& utf8) {
    std::string escaped;
    for (char c : utf8) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\r')
            escaped += "\\r";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    Append("entries", escaped);
}

// A test that ran to its end.
inline void Run(const std::string& name) { Append("runs", name); }

}  // namespace quor::test::record
