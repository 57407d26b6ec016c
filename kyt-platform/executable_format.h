#pragma once
// Whether bytes about to be installed as an executable can be started on
// this machine: the kernel's own test, done before the file is written.
#include <string_view>

namespace kyt::platform {

// True for an ELF image of this process's class, byte order and machine,
// and for a script whose "#!" interpreter is an executable file here; false
// for anything else (another platform's build, a truncated download), which
// execve refuses.
bool runs_on_this_machine(std::string_view bytes);

}  // namespace kyt::platform
