#pragma once
// The translation binary of a hosted harness: the program that turns
// messages into keystrokes, from the [message-idle-translation-binary]
// section.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kyt-runtime/manifest.h"

namespace kyt::runtime {

// The program words of the translation binary: `command` split into words,
// then {adapter_dir} and {adapter_name} filled in each (other placeholders
// stay), the first word resolved against the adapter folder; else the
// deprecated `path`; none when neither is set and not blank, or `command` has
// no words.
std::optional<std::vector<std::string>> translation_command(const IdleTranslationBinary& section,
                                                            const std::optional<std::filesystem::path>& adapter_dir,
                                                            const std::optional<std::string>& adapter_name);

}  // namespace kyt::runtime
