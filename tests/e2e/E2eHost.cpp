// The host program: quor_e2e_host LIBRARY [CASE...]   (all cases when none;
//                   a CASE ending in '*' names every case it begins; the
//                   fault matrix, fault.*, runs only when named)
//                   quor_e2e_host --list
//
// For every case it writes to standard error, each on its own line:
//   @@quor-e2e begin NAME
//   @@quor-e2e expect COUNT TYPE EVENT_ID "JSON TEXT"
//       (in order; COUNT equal entries in a row share one line)
//   @@quor-e2e end NAME RESULT
// and at the very end "@@quor-e2e done FAILURES". Where the host can read the
// event log itself (Linux: the JSON Lines file) it compares the entries after
// each case; elsewhere (Windows under Wine) a driver reads the system's trace
// of the entries from the same standard error and compares them with these
// lines. The exit code is 0 only when every checked thing matched.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "E2eHost.h"
#include "support/ReportRecord.h"
#include "text/Json.h"
#include "text/Utf.h"

namespace quor::e2e {

bool Matches(const Entry& expected, const Entry& got) {
    if (expected.type != got.type || expected.eventId != got.eventId) return false;
    return expected.prefix ? got.text.rfind(expected.text, 0) == 0 : got.text == expected.text;
}

bool StatusMatches(const std::string& expected, const std::string& line) {
    if (!expected.empty() && expected.back() == '*')
        return line.rfind(expected.substr(0, expected.size() - 1), 0) == 0;
    return line == expected;
}

namespace {
QuorLastStatusFn s_lastStatus = nullptr;
}  // namespace

void SetLastStatus(QuorLastStatusFn lastStatus) { s_lastStatus = lastStatus; }

int32_t LastStatus(std::string& line) {
    QuorChar text[512] = {};
    const int32_t code = s_lastStatus(text, 512);
    if constexpr (sizeof(QuorChar) == 1) {
        line = reinterpret_cast<const char*>(text);
    } else {
        line = utf::Utf16ToUtf8<QuorChar>(std::basic_string_view<QuorChar>(text));
    }
    // The code and the line agree: the line begins with it (0: no line).
    if (code == 0 ? !line.empty()
                  : line.rfind(std::to_string(code) + " ", 0) != 0 && line != std::to_string(code))
        line = "(code " + std::to_string(code) + " with the line '" + line + "')";
    return code;
}

int HostThreads(int usual) {
    const char* text = std::getenv("QUOR_E2E_HOST_THREADS");
    const int fewer = text ? std::atoi(text) : 0;
    return fewer > 0 && fewer < usual ? fewer : usual;
}

namespace {

void Marker(const std::string& line) {
    std::fprintf(stderr, "@@quor-e2e %s\n", line.c_str());
    std::fflush(stderr);
}

std::string Describe(const Entry& e) {
    return "type " + std::to_string(e.type) + ", id " + std::to_string(e.eventId) + ", text " +
           (e.prefix ? "beginning " : "") + json::Quoted(e.text);
}

// Runs one case; returns true when everything this host can check matched.
bool RunCase(const Case& c, QuorSendMailFn sendMail, EventLogTap& tap) {
    Marker("begin " + c.name);
    const auto& expected = c.expectedEntries;
    for (size_t i = 0, count; i < expected.size(); i += count) {
        count = 1;
        while (i + count < expected.size() && expected[i + count] == expected[i]) ++count;
        Marker("expect " + std::to_string(count) + " " + std::to_string(expected[i].type) + " " +
               std::to_string(expected[i].eventId) + (expected[i].prefix ? " ^ " : " = ") +
               json::Quoted(expected[i].text));
    }
    const int32_t result = c.run(sendMail);
    Marker("end " + c.name + " " + std::to_string(result));

    bool ok = true;
    if (result != c.expectedResult) {
        std::printf("  result %d, expected %d\n", result, c.expectedResult);
        ok = false;
    }
    if (c.expectedStatus) {
        std::string line;
        LastStatus(line);
        if (!StatusMatches(*c.expectedStatus, line)) {
            std::printf("  status '%s', expected '%s'\n", line.c_str(), c.expectedStatus->c_str());
            ok = false;
        }
    }
    if (tap.Readable()) {
        std::vector<Entry> entries;
        std::string error;
        if (!tap.TakeNewEntries(entries, error)) {
            std::printf("  event log: %s\n", error.c_str());
            ok = false;
        } else if (!std::equal(c.expectedEntries.begin(), c.expectedEntries.end(), entries.begin(),
                               entries.end(), Matches)) {
            std::printf("  event log: %zu entries, expected %zu\n", entries.size(),
                        c.expectedEntries.size());
            const size_t n = std::max(entries.size(), c.expectedEntries.size());
            for (size_t i = 0; i < n && i < 20; ++i) {
                std::printf("    #%zu got      %s\n", i,
                            i < entries.size() ? Describe(entries[i]).c_str() : "-");
                std::printf(
                    "    #%zu expected %s\n", i,
                    i < c.expectedEntries.size() ? Describe(c.expectedEntries[i]).c_str() : "-");
            }
            ok = false;
        }
    }
    std::printf("%s %s\n", ok ? "[ OK ]" : "[FAIL]", c.name.c_str());
    return ok;
}

// Whether `pattern` names the case `name`: the whole name, or its
// beginning when the pattern ends in '*'.
bool Selects(const std::string& pattern, const std::string& name) {
    if (!pattern.empty() && pattern.back() == '*')
        return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == name;
}

int Main(int argc, char** argv) {
    const bool list = argc == 2 && std::string(argv[1]) == "--list";
    std::vector<Case> cases = AllCases();
    const size_t defaultCases = cases.size();
    // The fault matrix starts a server per row: built only when asked for.
    bool faults = list;
    for (int i = 2; i < argc; ++i) faults = faults || std::string(argv[i]).rfind("fault", 0) == 0;
    if (faults)
        for (Case& c : FaultCases()) cases.push_back(std::move(c));
    bool connects = false;
    for (int i = 2; i < argc; ++i)
        connects = connects || std::string(argv[i]).rfind("connect.", 0) == 0;
    if (connects)
        for (Case& c : ConnectCases()) cases.push_back(std::move(c));
    if (list) {
        for (const Case& c : cases) std::printf("%s\n", c.name.c_str());
        return 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LIBRARY [CASE|PREFIX*...] | --list\n", argv[0]);
        return 2;
    }

    std::vector<const Case*> selected;
    for (int i = 2; i < argc; ++i) {
        const size_t before = selected.size();
        for (const Case& c : cases)
            if (Selects(argv[i], c.name)) selected.push_back(&c);
        if (selected.size() == before) {
            std::fprintf(stderr, "no case named %s\n", argv[i]);
            return 2;
        }
    }
    if (selected.empty())
        for (size_t i = 0; i < defaultCases; ++i) selected.push_back(&cases[i]);

    std::string error;
    // The tap first: it may have to point the library's event log at a file
    // before the library is loaded.
    std::unique_ptr<EventLogTap> tap = CreateEventLogTap(error);
    if (!tap) {
        std::fprintf(stderr, "event log: %s\n", error.c_str());
        return 2;
    }
    Marker(std::string("build wide=") + (sizeof(QuorChar) == 1 ? "0" : "1"));

    int failures = 0;
    {
        std::unique_ptr<LoadedLibrary> library = LoadLibraryAt(argv[1], error);
        if (!library) {
            std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
            return 2;
        }
        for (const Case* c : selected)
            if (!RunCase(*c, library->SendMail(), *tap)) ++failures;
        // The library is unloaded here, which runs its teardown.
    }
    if (IsLoaded(argv[1])) {
        std::printf("[FAIL] the library is still loaded after it was released\n");
        ++failures;
    }
    Marker("done " + std::to_string(failures));
    if (tap->Readable()) {
        std::vector<Entry> late;
        if (!tap->TakeNewEntries(late, error) || !late.empty()) {
            std::printf("[FAIL] entries written after the last case or at unload\n");
            ++failures;
        }
    }
    std::printf("%d of %zu cases failed\n", failures, selected.size());
    // For the reach check: this test ran to its end (CTest names it).
    if (const char* name = std::getenv("QUOR_TEST_NAME")) test::record::Run(name);
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace quor::e2e

int main(int argc, char** argv) { return quor::e2e::Main(argc, argv); }
