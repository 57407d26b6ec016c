#pragma once
// Words for the processes an apply waited for in vain: what each runs and
// in what state it is (stopped, sleeping...), so the line that gives up
// says what holds the apply up.
#include <cstdint>
#include <filesystem>
#include <string>

namespace kyt::cli {

// "is stopped (state T): it does nothing until it is continued (`kill -CONT
// <pid>`)", "sleeps (state S)" and the like, for the state letter of
// /proc/<pid>/stat.
std::string process_state_text(std::uint32_t pid, char state);

// The processes holding a flock on `locked`, each as "pid <n> (<its command
// line>) <its state>", joined by "; "; a sentence saying none is known when
// /proc/locks names none.
std::string lock_holders_text(const std::filesystem::path& locked);

// Who holds the flock on `locked`, as the subject of the line an apply
// prints while it waits for it: "Another `kyt update apply` (pid <n>)",
// "This data home's daemon (pid <n>, …)" when the holder is the broker of
// `data_home` (it holds <data home>/daemon.lock) or its child,
// "The daemon of another data home (pid <n>, …)" for any other daemon,
// "Another process (pid <n>: <its command line>)", or "Another process" when
// /proc/locks names none.
std::string lock_holder_subject(const std::filesystem::path& locked, const std::filesystem::path& data_home);

}  // namespace kyt::cli
