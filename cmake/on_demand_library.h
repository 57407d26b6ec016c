// Shared libraries that the executable opens the first time one of their
// functions is called instead of at start-up (cmake/p11kit_on_demand.cpp,
// cmake/libm_on_demand.cpp). The executable defines the library's functions
// itself, so the linker leaves the library out of the executable's list and
// the dynamic loader neither maps nor relocates it in every process; each
// definition opens the library on its first call and forwards to the real
// function.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace kyt::on_demand {

// The handle of `soname`, opened once. Every caller expects the library to be
// there, as it would be for a normally linked program, which would not have
// started without it: a missing library ends the process.
inline void* open_library(const char* soname) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::fprintf(stderr, "kyt: fatal error: cannot load %s: %s\n", soname, ::dlerror());
    std::_Exit(101);
  }
  return h;
}

// `name` in the library behind `handle`, as a pointer of type `Fn`.
template <typename Fn>
Fn library_function(void* handle, const char* soname, const char* name) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "kyt: fatal error: %s has no %s\n", soname, name);
    std::_Exit(101);
  }
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace kyt::on_demand
