#pragma once
// How a program ended, in the one set of words every line people see uses
// for it: its exit code, or the signal that killed it.
#include <optional>
#include <string>

namespace kyt::platform {

// After the program's name: "exited with code N", "was killed by signal
// N", or "was ended by a signal" when a signal ended it and which one is not
// known (`code` none).
std::string exit_words(std::optional<int> code, std::optional<int> signal = std::nullopt);

// The same as a phrase for a bracket: "exit code N", "killed by signal N",
// or "ended by a signal".
std::string end_words(std::optional<int> code, std::optional<int> signal = std::nullopt);

// end_words for an exit status as a shell or a terminal reports it, where
// 128 + N stands for a program that signal N killed.
std::string status_end_words(int status);

}  // namespace kyt::platform
