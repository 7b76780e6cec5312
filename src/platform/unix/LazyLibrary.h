// A shared library loaded at its first use rather than with this one: TLS
// (libssl and libcrypto) and IDNA (libidn2 and libunistring) cost a plain
// ASCII session nothing, where linking them made every process that loads
// quor_smtp map and relocate them first (about half of a first call's work).
#pragma once

#include <mutex>

namespace quor::sys::unix_impl {

class LazyLibrary {
public:
    explicit constexpr LazyLibrary(const char* soname) : soname_(soname) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // Loads the library once (any thread; the others wait for the first);
    // false when it cannot be loaded: the caller then fails as the
    // library's own call would.
    bool Load();

    // The address of `name` in the library or its dependencies, loading it
    // first; null when either is missing.
    void* Find(const char* name);

private:
    const char* soname_;
    std::once_flag once_;
    void* handle_ = nullptr;  // kept to the end of the process: the library
                              // cleans up at exit, after our own objects
};

// libssl.so.3, whose dependencies bring libcrypto.so.3.
LazyLibrary& OpenSslLibrary();

}  // namespace quor::sys::unix_impl
