#pragma once
// The daemon's later delivery to shells fed through their standard input: a
// command or text that `kyt shell cmd|send` spooled but could not type (the
// shell's program was not running yet, the broker did not answer in time)
// is typed by the brain's periodic pass once the shell's session runs, in
// spool order and once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyt-runtime/adapter_load.h"

namespace kyt::shell {

// Types the shell's pending rows: how many were typed, or why not.
using StdinDeliver = std::function<std::expected<std::uint64_t, std::string>(
    const std::filesystem::path& root, std::string_view owner, std::string_view shell)>;

// What the passes remember: per shell (owner, name), the failure last
// written, so that a failure that repeats pass after pass is written once.
struct StdinSweepMemory {
  std::map<std::pair<std::string, std::string>, std::string> said;
};

// One pass over the shells of every owner under `root` whose adapter takes
// commands through standard input and whose spool holds rows: `deliver`
// types them. Writes through `emit` "SHELL_STDIN_DELIVERED:<owner>/<shell>:
// <n> pending frame(s) via stdin" for rows typed, and
// "SHELL_STDIN_PENDING:<owner>/<shell>: <why>" when a delivery fails with a
// text other than the one last written for that shell.
void sweep_stdin_spools(const std::filesystem::path& root, const std::vector<runtime::LoadedAdapter>& adapters,
                        const std::filesystem::path& adapters_dir, const StdinDeliver& deliver,
                        const std::function<void(std::string_view line)>& emit, StdinSweepMemory& memory);

}  // namespace kyt::shell
