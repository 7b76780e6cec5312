// The host's platform side on Windows: LoadLibraryW. The event log cannot be
// read back here (under Wine it is a stub that only traces each entry), so
// the entries are checked by the driver script from that trace.
#include <windows.h>

#include <string>

#include "E2eHost.h"

namespace quor::e2e {
namespace {

class WinLibrary : public LoadedLibrary {
public:
    WinLibrary(HMODULE module, QuorSendMailFn sendMail) : module_(module), sendMail_(sendMail) {}
    ~WinLibrary() override { FreeLibrary(module_); }
    WinLibrary(const WinLibrary&) = delete;
    WinLibrary& operator=(const WinLibrary&) = delete;
    QuorSendMailFn SendMail() const override { return sendMail_; }

private:
    HMODULE module_;
    QuorSendMailFn sendMail_;
};

class UnreadableTap : public EventLogTap {
public:
    bool Readable() const override { return false; }
    bool TakeNewEntries(std::vector<Entry>& entries, std::string&) override {
        entries.clear();
        return true;
    }
};

std::wstring Widen(const std::string& text) {
    const int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), n);
    wide.resize(wide.size() - 1);
    return wide;
}

}  // namespace

std::unique_ptr<LoadedLibrary> LoadLibraryAt(const std::string& path, std::string& error) {
    HMODULE module = LoadLibraryW(Widen(path).c_str());
    if (!module) {
        error = "LoadLibraryW failed, error " + std::to_string(GetLastError());
        return nullptr;
    }
    FARPROC symbol = GetProcAddress(module, "QuorSendMail");
    FARPROC status = GetProcAddress(module, "QuorLastStatus");
    if (!symbol || !status) {
        error = symbol ? "no QuorLastStatus" : "no QuorSendMail";
        FreeLibrary(module);
        return nullptr;
    }
    SetLastStatus(reinterpret_cast<QuorLastStatusFn>(reinterpret_cast<void (*)()>(status)));
    // Through the generic function-pointer type, to the export's own type.
    auto generic = reinterpret_cast<void (*)()>(symbol);
    return std::make_unique<WinLibrary>(module, reinterpret_cast<QuorSendMailFn>(generic));
}

std::unique_ptr<EventLogTap> CreateEventLogTap(std::string&) {
    return std::make_unique<UnreadableTap>();
}

bool IsLoaded(const std::string& path) { return GetModuleHandleW(Widen(path).c_str()) != nullptr; }

bool OpenDescriptors(std::set<std::string>& descriptors) {
    descriptors.clear();
    return false;
}

bool ResetReadsAsEndOfStream() {
    // Wine's ntdll exports wine_get_version; Windows' does not.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void SetTempDirectory(const std::string& directory) {
    // GetTempPath reads TMP first, then TEMP.
    SetEnvironmentVariableW(L"TMP", Widen(directory).c_str());
    SetEnvironmentVariableW(L"TEMP", Widen(directory).c_str());
}

}  // namespace quor::e2e
