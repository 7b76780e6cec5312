// CreateFile opens one real file whatever name it is given, for the lifetime
// of the object: names a file system here would not take (Windows paths
// elsewhere, line breaks) can be attached on every platform.
#pragma once

#include <utility>

#include "platform/SystemCalls.h"
#include "support/ScopedSystemCall.h"
#include "text/Text.h"

namespace quor::test {

struct RedirectedOpen {
    static inline tstring s_realFile;
    explicit RedirectedOpen(tstring realFile) { s_realFile = std::move(realFile); }
    ScopedSystemCall<sys::Handle(const tchar*, sys::Dword, sys::Dword, void*, sys::Dword,
                                 sys::Dword, sys::Handle)>
        open{&sys::SystemCallTable::CreateFile,
             [](const tchar*, sys::Dword access, sys::Dword share, void* security,
                sys::Dword creation, sys::Dword flags, sys::Handle templ) {
                 return sys::DefaultSystemCalls().CreateFile(s_realFile.c_str(), access, share,
                                                             security, creation, flags, templ);
             }};
};

}  // namespace quor::test
