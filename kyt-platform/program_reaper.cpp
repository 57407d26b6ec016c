#include "kyt-platform/program_reaper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-platform/process_facts.h"
#include "kyt-platform/spawn_report.h"

extern char** environ;

namespace kyt::platform {
namespace {

std::atomic<bool> served{false};

enum class ProgramSetup { Inherit, Group, Session, Terminal };

struct ReaperCall {
  ProgramSetup setup = ProgramSetup::Group;
  pid_t host = 0;  // the process that started the reaper
  std::vector<const char*> candidates;
  char** argv = nullptr;  // the program's, ended by main's null entry
};

std::expected<ProgramSetup, std::string> setup_named(std::string_view word) {
  if (word == "inherit") return ProgramSetup::Inherit;
  if (word == "group") return ProgramSetup::Group;
  if (word == "session") return ProgramSetup::Session;
  if (word == "terminal") return ProgramSetup::Terminal;
  return std::unexpected("unknown setup '" + std::string(word) + "'");
}

std::expected<ReaperCall, std::string> read_call(int argc, char** argv) {
  if (argc < 6) return std::unexpected(std::string("too few arguments"));
  ReaperCall call;
  auto setup = setup_named(argv[2]);
  if (!setup) return std::unexpected(setup.error());
  call.setup = *setup;
  const std::string_view host_text = argv[3];
  const auto [host_end, host_ec] = std::from_chars(host_text.data(), host_text.data() + host_text.size(), call.host);
  if (host_ec != std::errc() || host_end != host_text.data() + host_text.size() || call.host <= 0) {
    return std::unexpected("'" + std::string(host_text) + "' is not a process id");
  }
  const std::string_view count_text = argv[4];
  std::size_t count = 0;
  const auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  if (ec != std::errc() || end != count_text.data() + count_text.size() || count == 0) {
    return std::unexpected("'" + std::string(count_text) + "' is not a count of program paths");
  }
  if (count >= static_cast<std::size_t>(argc) - 5) {
    return std::unexpected("the " + std::to_string(count) + " program paths leave no program arguments");
  }
  for (std::size_t i = 0; i < count; ++i) call.candidates.push_back(argv[5 + i]);
  call.argv = argv + 5 + count;
  if (::fcntl(spawn_report::kReaperReportFd, F_GETFD) < 0) {
    return std::unexpected("no report pipe on descriptor " + std::to_string(spawn_report::kReaperReportFd));
  }
  return call;
}

// The program's process, from the fork to its exec.
[[noreturn]] void start_program(const ReaperCall& call, pid_t reaper) {
  constexpr int kReport = spawn_report::kReaperReportFd;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != reaper) ::_exit(127);  // the reaper is already gone
  const bool new_session = call.setup == ProgramSetup::Session || call.setup == ProgramSetup::Terminal;
  if (new_session && ::setsid() < 0) spawn_report::fail(kReport, SpawnStep::Session, errno);
  if (call.setup == ProgramSetup::Group && ::setpgid(0, 0) < 0) spawn_report::fail(kReport, SpawnStep::Session, errno);
  if (call.setup == ProgramSetup::Terminal && ::ioctl(STDIN_FILENO, TIOCSCTTY, 0) < 0) {
    spawn_report::fail(kReport, SpawnStep::Terminal, errno);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  spawn_report::fail(kReport, SpawnStep::Exec, spawn_report::exec_each(call.candidates, call.argv, environ));
}

// The reaper holds none of the program's streams (a terminal stays the
// program's alone); the null device takes their place.
void let_go_of_streams() {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
  if (null_fd > 2) ::close(null_fd);
}

// Ends the reaper the way the program ended: with its exit code, or by the
// signal that ended it (leaving no core image of the reaper's own).
[[noreturn]] void end_as(int status) {
  if (!WIFSIGNALED(status)) ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
  const int sig = WTERMSIG(status);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::prctl(PR_SET_DUMPABLE, 0);
  ::signal(sig, SIG_DFL);
  ::kill(::getpid(), sig);  // pending while blocked; let through below
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig);
}

// Sent to the reaper when the thread that started it ends: the reaper then
// looks whether its host (the process that started it) is gone.
const int kHostGoneSignal = SIGRTMIN + 7;

// Whether `host` is on its way out: the kernel marks each of its threads
// exiting (PF_EXITING in the flags of /proc/<pid>/stat) before it lets go of
// their files, so a program whose terminal hung up because its host died
// finds the host so marked even before the reaper is handed on.
bool host_exiting(pid_t host) {
  constexpr unsigned long kExiting = 0x4;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(host));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
  std::size_t at = close + 1;
  for (int field = 0; field < 6; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string_view::npos) return false;
  }
  unsigned long flags = 0;
  const auto begin = stat.data() + at + 1;
  const auto [end, ec] = std::from_chars(begin, stat.data() + stat.size(), flags);
  return ec == std::errc() && end != begin && (flags & kExiting) != 0;
}

// When the host that started the reaper is gone or going (killed outright,
// so it could not end what it ran), the reaper ends everything below it: the
// program and whatever its jobs left, which would otherwise live on.
void end_all_when_host_gone(pid_t host) {
  if (::getppid() != host || host_exiting(host)) (void)kill_process_descendants(static_cast<Pid>(::getpid()));
}

// The reaper's life: every signal is taken in turn from the blocked set. A
// child's end is reaped, the program's ends the reaper; any other signal
// (but a broken pipe, which only the reaper's own report could bring, and
// the host's end) goes on to the program. Once its host is gone, the reaper
// ends all below it before it ends.
[[noreturn]] void reap_for(const ReaperCall& call) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  constexpr int kReport = spawn_report::kReaperReportFd;
  ::fcntl(kReport, F_SETFD, FD_CLOEXEC);
  // Where the system refuses, orphans go on to the subreaper above.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Asked for before the parent is looked at: a host that dies after this
  // sends the signal, and one that died before is no longer the parent, so
  // nothing is started for it.
  ::prctl(PR_SET_PDEATHSIG, kHostGoneSignal);
  const pid_t host = call.host;
  if (::getppid() != host) ::_exit(127);
  const pid_t reaper = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) spawn_report::fail(kReport, SpawnStep::Fork, errno);
  if (program == 0) start_program(call, reaper);
  spawn_report::send(kReport, 'P', SpawnStep::Exec, static_cast<int>(program));
  ::close(kReport);
  let_go_of_streams();
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&all, &info);
    if (sig < 0) continue;
    if (sig == SIGCHLD) {
      int status = 0;
      pid_t ended;
      while ((ended = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (ended != program) continue;
        end_all_when_host_gone(host);
        end_as(status);
      }
    } else if (sig == kHostGoneSignal) {
      end_all_when_host_gone(host);
    } else if (sig != SIGPIPE) {
      ::kill(program, sig);
    }
  }
}

}  // namespace

void serve_reaper_mode(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != kReaperMode) {
    served.store(true);
    return;
  }
  auto call = read_call(argc, argv);
  if (!call) {
    const std::string text = "kyt: " + std::string(kReaperMode) + ": " + call.error() +
                             " (kyt starts this mode itself, for a program it hosts)\n";
    [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, text.data(), text.size());
    ::_exit(2);
  }
  reap_for(*call);
}

bool reaper_mode_served() { return served.load(); }

}  // namespace kyt::platform
