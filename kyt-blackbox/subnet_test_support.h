#pragma once
// Helpers of the subnet command black-box tests: a data home of an
// unprivileged user (nobody) for the elevation refusals, a listing of every
// file of a data home to show that a refused command wrote nothing, and a
// terminal in tmux for the commands that ask at a console. Header-only.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kyt-identity/subnet_store.h"
#include "kyt-pairing/totp.h"
#include "test-support/eventually.h"
#include "test-support/kyt_env.h"
#include "test-support/run_process.h"
#include "test-support/temp_dir.h"

namespace kyt::testing {

inline constexpr uid_t kNobodyUid = 65534;

// Every file under `root` with its contents, by path relative to it.
inline std::map<std::string, std::string> home_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out[std::filesystem::relative(it->path(), root).string()] = read_file(it->path());
  }
  return out;
}

// A data home, runtime folder and home folder that belong to nobody; kyt
// runs there as nobody (setpriv), so it is not elevated.
class NobodyHome {
 public:
  NobodyHome() {
    ::chmod(dir_.path().c_str(), 0755);
    for (const auto& p : {home(), runtime(), user()}) {
      std::filesystem::create_directories(p);
      ::chmod(p.c_str(), 0700);
      (void)::chown(p.c_str(), kNobodyUid, kNobodyUid);
    }
  }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path runtime() const { return dir_.path() / "run"; }
  std::filesystem::path user() const { return dir_.path() / "user"; }

  ProcessResult run(const std::vector<std::string>& args, std::optional<std::string> stdin_text = std::nullopt) const {
    ProcessOptions options;
    options.env = apply_env(clean_env(), {{"KYT_HOME", home().string()},
                                          {"XDG_RUNTIME_DIR", runtime().string()},
                                          {"HOME", user().string()},
                                          {"KYT_NTP_SERVER", "off"}});
    options.stdin_text = std::move(stdin_text);
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     kyt_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, options);
  }

 private:
  TempDir dir_{"kyt-nobody-"};
};

// The code of `seed` at `unix_secs` and one step either side: a code read
// now may have been made in the step before.
inline std::vector<std::string> codes_around(const store::SubnetRecord& record, std::uint64_t unix_secs) {
  const auto seed = *record.seed_bytes();
  std::vector<std::string> out;
  for (std::uint64_t t : {unix_secs - 30, unix_secs, unix_secs + 30})
    out.push_back(pairing::totp_code(std::span<const std::uint8_t, 20>(seed), t));
  return out;
}

inline std::uint64_t unix_secs_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Characters (not bytes) of a UTF-8 text.
inline std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A tmux server of its own with one session running kyt in `env`, for the
// commands that read answers from a terminal.
class TmuxKyt {
 public:
  TmuxKyt(const KytEnv& env, const std::vector<std::string>& args, const EnvOverrides& extra = {})
      : socket_((dir_.path() / "tmux.sock").string()) {
    std::string command = "env";
    EnvOverrides vars = env.overrides();
    for (const auto& [k, v] : extra) vars[k] = v;
    for (const auto& [k, v] : vars)
      if (v) command += " " + quote(k + "=" + *v);
    command += " " + quote(kyt_binary().string());
    for (const auto& a : args) command += " " + quote(a);
    // The pane stays after kyt exits, so its last words can be read.
    tmux({"new-session", "-d", "-s", "t", "-x", "200", "-y", "50", "/bin/sh", "-c",
          command + "; echo \"[exit $?]\"; sleep 600"});
  }
  ~TmuxKyt() { tmux({"kill-server"}); }
  TmuxKyt(const TmuxKyt&) = delete;
  TmuxKyt& operator=(const TmuxKyt&) = delete;

  void type_line(const std::string& text) {
    tmux({"send-keys", "-t", "t", "-l", text});
    tmux({"send-keys", "-t", "t", "Enter"});
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "t", "-S", "-200"}).out; }
  // Polls the screen until it shows `text` `times` times.
  // The screen drops blanks at the ends of lines: so does the text.
  bool wait_for(std::string text, int times = 1) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return eventually([&] {
      const std::string s = screen();
      int n = 0;
      for (auto at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
      return n >= times;
    });
  }

 private:
  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  ProcessResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket_});
    ProcessOptions options;
    options.env = apply_env(clean_env(), {{"TERM", "xterm"}, {"HOME", "/tmp"}});
    return run_process(args, options);
  }
  // The server's socket lives in a folder of its own: tmux leaves the socket
  // file behind when the server ends.
  TempDir dir_{"kyt-tmux-"};
  std::string socket_;
};

}  // namespace kyt::testing

#include "kyt-ipc/broker_fake.h"
#include "kyt-proto/envelope.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_kinds.h"
#include "kyt-proto/ipc_socket_names.h"

namespace kyt::testing {

// A stand-in daemon for one data home: its seed socket answers every ping,
// and its broker socket serves one connection with `script`, so a command
// believes the daemon runs and meets scripted pairing answers.
class FakeDaemon {
 public:
  FakeDaemon(const KytEnv& env, daemon::testing::Script script)
      : dir_(env.runtime_dir() / "kyt"), names_(proto::socket_names_for(env.kyt_home())) {
    std::filesystem::create_directories(dir_);
    ::chmod(dir_.c_str(), 0700);
    broker_.emplace(dir_, names_.broker, std::move(script));
    auto listener = platform::listen_local_socket_in(dir_, names_.seed);
    EXPECT_TRUE(listener);
    seed_.emplace(std::move(*listener));
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = seed_->accept();
        if (stop_.load() || !conn) return;
        if (!proto::read_hello(*conn, proto::Role::Brain)) continue;
        auto frame = proto::read_ipc_frame(*conn);
        if (frame && frame->kind == proto::kind::ping)
          (void)proto::write_ipc_frame(*conn, proto::Envelope::make(std::string(proto::kind::pong)));
      }
    });
  }
  ~FakeDaemon() {
    stop_ = true;
    (void)platform::connect_local_socket_in(dir_, names_.seed);
    thread_.join();
  }
  daemon::testing::FakeBroker& broker() { return *broker_; }

 private:
  std::filesystem::path dir_;
  proto::SocketNames names_;
  std::optional<daemon::testing::FakeBroker> broker_;
  std::optional<platform::LocalListener> seed_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kyt::testing
