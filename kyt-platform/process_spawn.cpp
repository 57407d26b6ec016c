#include "kyt-platform/process_spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <cerrno>

#include "kyt-platform/child_reaper.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/program_reaper.h"
#include "kyt-platform/spawn_report.h"

extern char** environ;

namespace kyt::platform {
namespace {

using spawn_report::Report;

constexpr int kInherit = -1;
constexpr int kNull = -2;

// Everything the child reads, made before it exists.
struct Prepared {
  const SpawnPlan* plan = nullptr;
  std::vector<const char*> candidates;
  std::vector<char*> argv;
  std::vector<char*> envp;
  char* const* env = nullptr;
  const char* cwd = nullptr;
  int streams[3] = {kInherit, kInherit, kInherit};
  pid_t parent = 0;
  int report_fd = -1;
  // The child execs a reaper (spawn_below_reaper): the report pipe stays
  // open across that exec, on spawn_report::kReaperReportFd, and every
  // signal stays blocked until the reaper has set itself up.
  bool reaper = false;
};

int stream_source(const ChildStream& s) {
  switch (s.kind) {
    case ChildStream::Kind::Inherit: return kInherit;
    case ChildStream::Kind::Null: return kNull;
    case ChildStream::Kind::Fd: return s.fd;
  }
  return kInherit;
}

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

Prepared prepare(const SpawnPlan& plan) {
  Prepared p;
  p.plan = &plan;
  for (const std::string& c : plan.candidates) p.candidates.push_back(c.c_str());
  p.argv = c_strings(plan.argv);
  if (plan.env) {
    p.envp = c_strings(*plan.env);
    p.env = p.envp.data();
  } else {
    p.env = environ;
  }
  if (plan.cwd) p.cwd = plan.cwd->c_str();
  p.streams[0] = stream_source(plan.in);
  p.streams[1] = stream_source(plan.out);
  p.streams[2] = stream_source(plan.err);
  p.parent = ::getpid();
  return p;
}

// ---- in the child: async-signal-safe calls only ----

// The child's code runs from the clone (or fork) to the exec, on a stack of
// its own that the address checker never registered, and never returns. An
// address-checked build leaves it unchecked: before each call that does not
// return, the checker would otherwise clear the stack it believes this
// thread has, find it cannot place the one in use, and say so on the
// standard error the program is about to inherit.
[[noreturn, gnu::no_sanitize_address]] void fail(const Prepared& p, SpawnStep step, int err) {
  spawn_report::fail(p.report_fd, step, err);
}

// Marks every descriptor from 3 up close-on-exec (the report pipe already is).
[[gnu::no_sanitize_address]] void close_ours_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[gnu::no_sanitize_address]] void set_streams(const Prepared& p) {
  int null_fd = -1;
  for (int fd = 0; fd < 3; ++fd) {
    int from = p.streams[fd];
    if (from == kInherit) continue;
    if (from == kNull) {
      if (null_fd < 0) null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd < 0) fail(p, SpawnStep::Streams, errno);
      from = null_fd;
    }
    if (from == fd) {
      // Already in place: only its close-on-exec flag must go.
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) fail(p, SpawnStep::Streams, errno);
    } else if (::dup2(from, fd) < 0) {
      fail(p, SpawnStep::Streams, errno);
    }
  }
}

[[gnu::no_sanitize_address]] void become(const Prepared& p, const RunAs& user) {
  if (::setgroups(user.groups.size(), user.groups.data()) != 0) fail(p, SpawnStep::Groups, errno);
  if (::setresgid(user.gid, user.gid, user.gid) != 0) fail(p, SpawnStep::Gid, errno);
  if (::setresuid(user.uid, user.uid, user.uid) != 0) fail(p, SpawnStep::Uid, errno);
  if (::setuid(0) == 0) fail(p, SpawnStep::KeepUid, EPERM);
}

[[noreturn, gnu::no_sanitize_address]] void exec_program(const Prepared& p) {
  const int err = spawn_report::exec_each(p.candidates, p.argv.data(), p.env);
  fail(p, p.reaper ? SpawnStep::Reaper : SpawnStep::Exec, err);
}

// Puts the report pipe where the reaper looks for it, open across the exec.
[[gnu::no_sanitize_address]] void hand_report_to_reaper(const Prepared& p) {
  constexpr int kTo = spawn_report::kReaperReportFd;
  if (p.report_fd == kTo) {
    if (::fcntl(kTo, F_SETFD, 0) < 0) fail(p, SpawnStep::Reaper, errno);
  } else if (::dup2(p.report_fd, kTo) < 0) {
    fail(p, SpawnStep::Reaper, errno);
  }
}

// The child, from its first instruction to the program. Signals are blocked
// on entry, so no handler of ours runs here before the dispositions reset.
[[noreturn, gnu::no_sanitize_address]] void run_child(const Prepared& p) {
  const SpawnPlan& plan = *p.plan;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (!plan.detach) {
    if (plan.group == ChildGroup::NewSession && ::setsid() < 0) fail(p, SpawnStep::Session, errno);
    if (plan.group == ChildGroup::NewGroup && ::setpgid(0, 0) < 0) fail(p, SpawnStep::Session, errno);
  }
  if (plan.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != p.parent) ::_exit(127);  // we are already gone
  }
  if (plan.controlling_terminal && ::ioctl(p.streams[0], TIOCSCTTY, 0) < 0) fail(p, SpawnStep::Terminal, errno);
  set_streams(p);
  close_ours_on_exec();
  if (p.reaper) hand_report_to_reaper(p);
  if (p.cwd && ::chdir(p.cwd) < 0) fail(p, SpawnStep::Folder, errno);
  if (plan.run_as) become(p, *plan.run_as);
  if (p.reaper) exec_program(p);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  exec_program(p);
}

// The middle process of a detached start: a new session, the program's
// process, its pid reported, gone.
[[noreturn, gnu::no_sanitize_address]] void run_middle(const Prepared& p) {
  if (::setsid() < 0) fail(p, SpawnStep::Session, errno);
  const pid_t program = ::fork();
  if (program < 0) fail(p, SpawnStep::Detach, errno);
  if (program == 0) run_child(p);
  spawn_report::send(p.report_fd, 'P', SpawnStep::Exec, static_cast<int>(program));
  ::_exit(0);
}

[[gnu::no_sanitize_address]] int child_entry(void* arg) { run_child(*static_cast<const Prepared*>(arg)); }

// Makes the child the way posix_spawn does: sharing our memory while we wait
// for its exec or exit, on a stack of its own, so no page table is copied.
pid_t clone_waiting(const Prepared& p) {
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
#if defined(__SANITIZE_ADDRESS__)
  // The child never returns from its frames (it execs or exits), so an
  // address-checked build leaves their guard marks on this memory; the next
  // mapping at the same address would start out marked and the child would
  // stop on a false out-of-bounds write.
  ASAN_UNPOISON_MEMORY_REGION(stack, kStack);
#endif
  const pid_t pid = ::clone(child_entry, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            const_cast<Prepared*>(&p));
  const int err = errno;
  ::munmap(stack, kStack);
  errno = err;
  return pid;
}

// Blocks every signal on this thread while the child is made.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_{};
};

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// What a start made: our child, and the program (the child itself, unless
// it is a reaper or a detached start's middle process).
struct Started {
  pid_t child;
  pid_t program;
};

std::expected<Started, SpawnFailure> start(Prepared& p) {
  const SpawnPlan& plan = *p.plan;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(SpawnFailure{SpawnStep::Pipe, errno});
  p.report_fd = report[1];
  pid_t pid;
  int fork_err = 0;
  {
    // A child is noted as ours before an orphan reaper can see it end.
    const auto own = own_children_lock();
    SignalsBlocked blocked;
    // Changing user ids and forking again need a process of their own.
    if (plan.detach || plan.run_as) {
      pid = ::fork();
      if (pid == 0) {
        ::close(report[0]);
        if (plan.detach) run_middle(p);
        run_child(p);
      }
    } else {
      pid = clone_waiting(p);
    }
    if (pid < 0) fork_err = errno;
    note_own_child(own, pid);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(SpawnFailure{SpawnStep::Fork, fork_err});
  }
  // Also from this side, so the group exists before anyone signals it.
  if (!plan.detach && plan.group == ChildGroup::NewGroup) ::setpgid(pid, pid);
  if (plan.detach) reap(pid);

  // Read until every writer is gone: the middle process at its exit, the
  // program at its exec (and a reaper once it has reported the program).
  std::optional<pid_t> program;
  std::optional<SpawnFailure> failure;
  bool lost = false;
  for (;;) {
    Report r{};
    const ssize_t n = ::read(report[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) {
      lost = n > 0;
      break;
    }
    if (r.kind == 'P') program = static_cast<pid_t>(r.value);
    if (r.kind == 'E' && !failure) failure = SpawnFailure{static_cast<SpawnStep>(r.step), r.value};
  }
  ::close(report[0]);
  if (plan.detach) {
    if (failure) return std::unexpected(*failure);
    if (!program || *program <= 0) return std::unexpected(SpawnFailure{SpawnStep::Lost, 0});
    return Started{*program, *program};
  }
  // A reaper that named no program has nothing to wait for: it is ended.
  if (p.reaper && !failure && (!program || *program <= 0)) {
    lost = true;
    ::kill(pid, SIGKILL);
  }
  if (failure || lost) {
    // A reaper ends as soon as the program that failed has.
    reap(pid);
    return std::unexpected(failure.value_or(SpawnFailure{SpawnStep::Lost, 0}));
  }
  return Started{pid, p.reaper ? *program : pid};
}

// How the reaper sets up the program: its group or session, and terminal.
std::string reaper_setup(const SpawnPlan& plan) {
  switch (plan.group) {
    case ChildGroup::Inherit: return "inherit";
    case ChildGroup::NewGroup: return "group";
    case ChildGroup::NewSession: return plan.controlling_terminal ? "terminal" : "session";
  }
  return "group";
}

}  // namespace

std::expected<pid_t, SpawnFailure> spawn_program(const SpawnPlan& plan) {
  Prepared p = prepare(plan);
  auto started = start(p);
  if (!started) return std::unexpected(started.error());
  return started->child;
}

std::expected<ReapedStart, SpawnFailure> spawn_below_reaper(const SpawnPlan& plan) {
  if (!reaper_mode_served()) {
    auto pid = spawn_program(plan);
    if (!pid) return std::unexpected(pid.error());
    return ReapedStart{*pid, *pid};
  }
  // The reaper: this executable run again (not a copy of this process),
  // with the program's streams, folder, user and environment, in a process
  // group of its own.
  SpawnPlan reaper;
  reaper.candidates = {"/proc/self/exe"};
  reaper.argv = {"kyt", std::string(kReaperMode), reaper_setup(plan), std::to_string(::getpid()),
                 std::to_string(plan.candidates.size())};
  reaper.argv.insert(reaper.argv.end(), plan.candidates.begin(), plan.candidates.end());
  reaper.argv.insert(reaper.argv.end(), plan.argv.begin(), plan.argv.end());
  reaper.env = plan.env;
  reaper.cwd = plan.cwd;
  reaper.in = plan.in;
  reaper.out = plan.out;
  reaper.err = plan.err;
  reaper.group = ChildGroup::NewGroup;
  reaper.die_with_parent = plan.die_with_parent;
  reaper.run_as = plan.run_as;
  Prepared p = prepare(reaper);
  p.reaper = true;
  auto started = start(p);
  if (!started) return std::unexpected(started.error());
  return ReapedStart{started->child, started->program};
}

PlatformResult<void> end_reaped_start(const ReapedStart& started) {
  const auto reaper = static_cast<Pid>(started.reaper);
  if (started.reaper == started.program) return kill_process_tree(reaper);
  return kill_process_descendants(reaper);
}

namespace spawn_report {

[[gnu::no_sanitize_address]] void send(int fd, char kind, SpawnStep step, int value) {
  const Report r{kind, static_cast<int>(step), value};
  [[maybe_unused]] ssize_t w = ::write(fd, &r, sizeof r);
}

[[noreturn, gnu::no_sanitize_address]] void fail(int fd, SpawnStep step, int err) {
  send(fd, 'E', step, err);
  ::_exit(127);
}

[[gnu::no_sanitize_address]] int exec_each(std::span<const char* const> candidates, char* const* argv,
                                           char* const* env) {
  int err = ENOENT;
  bool denied = false;
  for (const char* path : candidates) {
    ::execve(path, argv, env);
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
      break;
    }
  }
  return denied ? EACCES : err;
}

}  // namespace spawn_report

std::vector<std::string> exec_candidates(std::string_view program, std::string_view path,
                                         bool absolute_folders_only) {
  if (program.find('/') != std::string_view::npos) return {std::string(program)};
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view folder = path.substr(start, end - start);
    start = end + 1;
    if (absolute_folders_only && (folder.empty() || folder.front() != '/')) continue;
    if (folder.empty()) {
      out.emplace_back(program);
    } else {
      std::string candidate(folder);
      candidate += '/';
      candidate += program;
      out.push_back(std::move(candidate));
    }
  }
  return out;
}

}  // namespace kyt::platform
