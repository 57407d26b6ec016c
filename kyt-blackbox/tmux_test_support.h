#pragma once
// A full-screen program driven through a private tmux server: keys sent
// with send-keys, the screen read back with capture-pane.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test-support/eventually.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::testing {

class TmuxSession {
 public:
  // Starts `command` (run by /bin/sh) in a detached session of cols x rows
  // on a tmux server of its own, with `env` as the whole environment. The
  // pane stays after the command ends, so its screen and status can be read.
  TmuxSession(const std::string& command, const std::vector<std::string>& env, std::uint16_t cols = 100,
              std::uint16_t rows = 30)
      : socket_(dir_ / "tmux.sock"), env_(env) {
    env_.push_back("TERM=xterm-256color");
    auto r = tmux({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows),
                   "-s", "t", "/bin/sh", "-c", command});
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
    (void)tmux({"set-option", "-t", "t", "remain-on-exit", "on"});
  }
  ~TmuxSession() { (void)tmux({"kill-server"}); }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // tmux with `args` against this session's server.
  ProcessResult tmux(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/tmux", "-S", socket_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.env = env_;
    options.timeout = std::chrono::seconds(10);
    return run_process(argv, options);
  }
  // Sends tmux key names ("Down", "Enter", "C-c", "Escape") or, with
  // literal, the text as typed.
  void keys(const std::vector<std::string>& keys, bool literal = false) const {
    std::vector<std::string> args{"send-keys", "-t", "t"};
    if (literal) args.push_back("-l");
    args.insert(args.end(), keys.begin(), keys.end());
    auto r = tmux(args);
    EXPECT_TRUE(r.exited_with(0)) << r.describe();
  }
  // The pane's text, one line per row, trailing blanks removed.
  std::string screen() const { return tmux({"capture-pane", "-p", "-t", "t"}).out; }
  // A tmux format value of the pane ("#{pane_title}", "#{pane_dead}").
  std::string format(const std::string& f) const {
    std::string out = tmux({"display-message", "-p", "-t", "t", f}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Waits until the screen contains `text`; whether it did.
  bool wait_for(const std::string& text) const {
    return eventually([&] { return screen().find(text) != std::string::npos; });
  }
  bool wait_dead() const {
    return eventually([&] { return format("#{pane_dead}") == "1"; });
  }

 private:
  TempDir dir_;
  std::filesystem::path socket_;
  std::vector<std::string> env_;
};

}  // namespace kyt::testing
