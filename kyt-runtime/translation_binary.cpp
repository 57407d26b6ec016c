/*
 * Turns the section's settings into the words to launch, trying `command` first and `path` only
 * when `command` is absent or blank.
 */
#include "kyt-runtime/translation_binary.h"

#include "kyt-codec/utf8.h"
#include "kyt-runtime/command_template.h"

namespace kyt::runtime {

std::optional<std::vector<std::string>> translation_command(const IdleTranslationBinary& section,
                                                            const std::optional<std::filesystem::path>& adapter_dir,
                                                            const std::optional<std::string>& adapter_name) {
  const auto blank = [](const std::string& s) { return proto::trim_white_space(s).empty(); };
  if (section.command && !blank(*section.command)) {
    std::optional<std::string> dir_text;
    if (adapter_dir) dir_text = proto::utf8_lossy(adapter_dir->native());
    // Split first, then fill each word: a folder with blanks stays one word.
    auto words = split_command_words(*section.command);
    // Ends the call without trying `path`, and keeps words[0] below from reading an empty list.
    if (words.empty()) return std::nullopt;
    for (std::string& w : words) w = fill_known_keys(w, dir_text, adapter_name, std::nullopt);
    // Done after the filling, so a placeholder in the first word is already replaced when the word
    // is resolved.
    if (adapter_dir) words[0] = resolve_program(words[0], *adapter_dir);
    return words;
  }
  if (section.path && !blank(*section.path)) {
    // The path is one word: it is neither split nor filled here.
    return std::vector<std::string>{adapter_dir ? resolve_program(*section.path, *adapter_dir) : *section.path};
  }
  return std::nullopt;
}

}  // namespace kyt::runtime
