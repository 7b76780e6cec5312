#include "platform/unix/LazyLibrary.h"

#include <dlfcn.h>

namespace quor::sys::unix_impl {

bool LazyLibrary::Load() {
    std::call_once(once_, [this] {
        // RTLD_LOCAL: the host's own copy of a library of that name, if any,
        // is neither replaced nor used for our calls.
        handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    });
    return handle_ != nullptr;
}

void* LazyLibrary::Find(const char* name) { return Load() ? dlsym(handle_, name) : nullptr; }

LazyLibrary& OpenSslLibrary() {
    static LazyLibrary library("libssl.so.3");
    return library;
}

}  // namespace quor::sys::unix_impl
