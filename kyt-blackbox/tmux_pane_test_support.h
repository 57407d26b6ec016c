#pragma once
// A terminal for black-box tests of full-screen commands: a tmux server of
// its own (no status line, no user configuration) with one pane of a fixed
// size running a shell command line. The pane stays after the command ends
// and shows "[exit N]", so its last words and exit code can be read.
// Header-only.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test-support/abort_cleanup.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::testing {

// `text` quoted for /bin/sh.
inline std::string sh_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// `kyt <args>` as a shell command line in `env` (plus `extra` variables).
inline std::string kyt_command_line(const KytEnv& env, const std::vector<std::string>& args,
                                    const EnvOverrides& extra = {}) {
  std::string command = "env";
  EnvOverrides vars = env.overrides();
  for (const auto& [k, v] : extra) vars[k] = v;
  for (const auto& [k, v] : vars) {
    if (v) command += " " + sh_quote(k + "=" + *v);
  }
  command += " " + sh_quote(kyt_binary().string());
  for (const auto& a : args) command += " " + sh_quote(a);
  return command;
}

class TmuxPane {
 public:
  TmuxPane(const std::string& command, int cols = 80, int rows = 24)
      : socket_((dir_.path() / "tmux.sock").string()) {
    const std::filesystem::path conf = dir_.path() / "tmux.conf";
    std::ofstream(conf) << "set -g status off\nset -g history-limit 2000\n";
    conf_ = conf.string();
    tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(cols), "-y", std::to_string(rows), "/bin/sh", "-c",
          command + "; echo \"[exit $?]\"; sleep 600"});
  }
  ~TmuxPane() { tmux({"kill-server"}); }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // Types `text` literally.
  void type(const std::string& text) { tmux({"send-keys", "-t", "t", "-l", text}); }
  // Presses keys by tmux name ("Enter", "C-b", "Up", "S-Up", "F1").
  void keys(const std::vector<std::string>& names) {
    std::vector<std::string> args{"send-keys", "-t", "t"};
    args.insert(args.end(), names.begin(), names.end());
    tmux(args);
  }
  // The visible screen, one line per row (wrapped lines joined), blanks at
  // line ends and empty rows at the bottom dropped.
  std::string screen() {
    const std::string raw = tmux({"capture-pane", "-p", "-J", "-t", "t"}).out;
    std::string s;
    std::size_t start = 0;
    while (start < raw.size()) {
      std::size_t end = raw.find('\n', start);
      if (end == std::string::npos) end = raw.size();
      std::string_view line(raw.data() + start, end - start);
      while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
      s.append(line);
      s.push_back('\n');
      start = end + 1;
    }
    while (s.size() > 1 && s[s.size() - 1] == '\n' && s[s.size() - 2] == '\n') s.pop_back();
    return s;
  }
  // A tmux format of the pane ("#{alternate_on}", "#{cursor_flag}").
  std::string format(const std::string& f) {
    std::string s = tmux({"display-message", "-p", "-t", "t", f}).out;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Polls the screen until it contains `text` (up to `limit`); the screen
  // last seen is left in `last`.
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      last = screen();
      if (last.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string last;

 private:
  ProcessResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket_, "-f", conf_});
    ProcessOptions options;
    options.env = apply_env(clean_env(), {{"TERM", "xterm-256color"}, {"HOME", dir_.path().string()}});
    return run_process(args, options);
  }
  TempDir dir_;
  std::string socket_;
  std::string conf_;
  // A test program aborted on a time-out ends the pane's server too.
  AbortCleanup abort_cleanup_{[this] { tmux({"kill-server"}); }};
};

}  // namespace kyt::testing
