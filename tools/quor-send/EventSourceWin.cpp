// Windows: the source's key under the Application log, as New-EventLog
// -MessageResourceFile writes it.
#include <windows.h>

#include <string>

#include "EventSource.h"
#include "text/Utf.h"

namespace quor_send::event_source {

namespace {

// Register resolves an already loaded library to its full path, checks that it carries a message
// table, and only then writes two values under the source's key; Unregister deletes that key. Both
// report through Outcome rather than throwing errors of their own, and registry failures get their
// wording from Failure.
constexpr wchar_t kSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QUOR_SMTP";
constexpr char kSourceKeyText[] =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QUOR_SMTP";
// The types the library writes: error, warning, information (success is 0).
constexpr DWORD kTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE |
                                  EVENTLOG_INFORMATION_TYPE;

std::string Narrow(const std::wstring& wide) { return quor::utf::Utf16ToUtf8<wchar_t>(wide); }

// The code is passed in because the registry functions return their error instead of setting
// GetLastError.
std::string Failure(const char* what, LONG code) {
    std::string text = std::string(what) + " " + kSourceKeyText + ": error " +
                       std::to_string(code);
    if (code == ERROR_ACCESS_DENIED) {
        text += " (access denied): this needs an administrator; run quor-send from an elevated "
                "prompt (Run as administrator)";
    }
    return text;
}

}  // namespace

Outcome Register(const std::string& loadedFrom) {
    bool illFormed = false;
    const std::wstring name =
        quor::utf::Utf8ToUtf16<wchar_t>(loadedFrom, quor::utf::kReplacementCharacter, &illFormed);
    // Finds only a module already in this process and takes no reference, so there is nothing to
    // free.
    const HMODULE module = GetModuleHandleW(name.c_str());
    std::wstring path(MAX_PATH, L'\0');
    DWORD n = 0;
    // A cut-off path returns the full buffer size, so the buffer doubles (260, then 520) until n
    // is smaller; a failure gives 0, which also ends the loop.
    while (module != nullptr) {
        n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) break;
        path.resize(path.size() * 2);
    }
    if (module == nullptr || n == 0) {
        return {false, "cannot tell the full path of " + loadedFrom + ": error " +
                           std::to_string(GetLastError())};
    }
    // Drops the padding NULs, since the byte count below relies on path.size().
    path.resize(n);
    if (FindResourceW(module, MAKEINTRESOURCEW(1), reinterpret_cast<LPCWSTR>(RT_MESSAGETABLE)) ==
        nullptr) {
        return {false, Narrow(path) + " has no message table; it cannot be the source's message file"};
    }
    HKEY key = nullptr;
    // Opens the key if it exists, so registering again overwrites the values.
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        return {false, Failure("cannot create", status)};
    }
    // The size is in bytes and includes the terminating NUL: 10 characters give 22.
    const DWORD pathBytes = static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t));
    status = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(path.c_str()), pathBytes);
    // Skipped after a failed first write, so status keeps that error past RegCloseKey.
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&kTypesSupported),
                                sizeof kTypesSupported);
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        return {false, Failure("cannot write the values of", status)};
    }
    return {true, std::string("registered the event source QUOR_SMTP: ") + kSourceKeyText +
                      " EventMessageFile=" + Narrow(path) +
                      " TypesSupported=" + std::to_string(kTypesSupported)};
}

Outcome Unregister() {
    const LONG status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKey);
    // A missing key counts as done, so a repeated call succeeds.
    if (status == ERROR_FILE_NOT_FOUND) {
        return {true, "the event source QUOR_SMTP was not registered"};
    }
    if (status != ERROR_SUCCESS) {
        return {false, Failure("cannot delete", status)};
    }
    return {true, std::string("unregistered the event source QUOR_SMTP: deleted ") +
                      kSourceKeyText};
}

}  // namespace quor_send::event_source
