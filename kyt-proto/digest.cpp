/*
 * Renders digests as plain text and writes digests and updates as JSON. Digest::render_text walks
 * the turns in order and lets render_entry append each entry to the same string. Inputs, agent
 * texts and context bodies pass through join_words, so line breaks inside them cannot split an
 * output line.
 */
#include "kyt-proto/digest.h"

#include <string_view>

#include "kyt-codec/utf8.h"

namespace kyt::proto {

namespace {

// The words of `text` (split at Unicode white space) joined by single blanks.
std::string join_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  while (!text.empty()) {
    const Utf8Step step = utf8_decode_step(text);
    if (step.valid && is_unicode_white_space(step.cp)) {
      // The blank is held back until another word follows, so leading and trailing white space
      // vanish and runs shrink to one: " a \t b " gives "a b".
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      // Bytes that do not decode count as part of a word and are copied unchanged.
      out.append(text.substr(0, step.len));
    }
    text.remove_prefix(step.len);
  }
  return out;
}

void render_entry(const DigestEntry& entry, std::string& out) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, DigestAgent>) {
          std::string words = join_words(e.text);
          // White space alone produces no line, whereas a tool sprint without tools still writes
          // its "used:" line.
          if (words.empty()) return;
          out += "  ";
          out += words;
          out += '\n';
        } else if constexpr (std::is_same_v<E, DigestToolSprint>) {
          out += "  used: ";
          for (std::size_t i = 0; i < e.tools.size(); ++i) {
            if (i) out += ", ";
            out += e.tools[i].name;
            if (!e.tools[i].arg.empty()) {
              out += '(';
              out += e.tools[i].arg;
              out += ')';
            }
          }
          out += '\n';
        } else if constexpr (std::is_same_v<E, DigestBoundary>) {
          out += "\u2500\u2500 /";
          out += e.kind;
          out += " \u2500\u2500\n";
        } else {
          // Handles DigestContext, the one alternative left; a new alternative would also land
          // here.
          out += "  + [";
          out += e.kind;
          out += "] ";
          out += join_words(e.body);
          out += '\n';
        }
      },
      entry);
}

}  // namespace

std::string Digest::render_text() const {
  std::string out;
  for (const Turn& turn : turns) {
    // An input that is present but empty still gets its own line.
    if (turn.input) {
      out += "\u00bb ";
      out += join_words(*turn.input);
      out += '\n';
    }
    for (const DigestEntry& entry : turn.entries) render_entry(entry, out);
  }
  return out;
}

std::string Digest::to_pretty_json() const { return json::to_string_pretty(*this); }

std::string DigestUpdate::to_json() const { return json::to_string(*this); }

}  // namespace kyt::proto
