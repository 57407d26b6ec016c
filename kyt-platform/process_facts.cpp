#include "kyt-platform/process_facts.h"
#include "kyt-platform/build_lock.h"
#include "kyt-platform/lock_holders.h"
#include "kyt-platform/process_signal.h"
#include "kyt-platform/record_file.h"
#include "kyt-platform/same_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <deque>
#include <fstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

namespace kyt::platform {
namespace {

constexpr std::size_t kMaxAncestors = 40;
// Seconds a recorded time may lie before the computed start time: the boot
// time in /proc/stat is whole seconds and recorded times are truncated.
constexpr std::uint64_t kStartSlackSeconds = 5;

bool fits_pid_t(Pid pid) { return pid != 0 && pid <= static_cast<Pid>(INT_MAX); }

std::string proc_path(Pid pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Reads a whole (small) file; nullopt when it cannot be opened.
std::optional<std::string> read_small_file(const std::string& path, int* open_errno = nullptr) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (open_errno) *open_errno = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      if (open_errno) *open_errno = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The fields of /proc/<pid>/stat after the command name: the name may hold
// blanks and parentheses, so parsing starts after the last ')'. Element 0 is
// the state (field 3), element 1 the parent pid (field 4), and so on.
struct StatFields {
  char state = '?';
  Pid ppid = 0;
  std::uint32_t flags = 0;  // the kernel's PF_* flags (field 9)
  std::uint64_t start_ticks = 0;
};

// PF_KTHREAD of the flags: a kernel thread, which runs no program file.
constexpr std::uint32_t kKernelThreadFlag = 0x00200000;

std::optional<StatFields> parse_stat(std::string_view text) {
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < rest.size() && tokens.size() < 20) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    std::size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    if (i > start) tokens.push_back(rest.substr(start, i - start));
    if (i < rest.size() && rest[i] == '\n') break;
  }
  if (tokens.size() < 20 || tokens[0].size() != 1) return std::nullopt;
  StatFields f;
  f.state = tokens[0][0];
  auto parse = [](std::string_view t, auto& out) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
  };
  if (!parse(tokens[1], f.ppid)) return std::nullopt;
  if (!parse(tokens[6], f.flags)) return std::nullopt;
  if (!parse(tokens[19], f.start_ticks)) return std::nullopt;
  return f;
}

std::optional<StatFields> read_stat(Pid pid, int* open_errno = nullptr) {
  auto text = read_small_file(proc_path(pid, "stat"), open_errno);
  if (!text) return std::nullopt;
  return parse_stat(*text);
}

// Reads `clock` through the system call rather than the vDSO. The vDSO
// reads its clock data from pages of its own, which a process maps on its
// first vDSO clock read: in a short command that reads the clock only here
// (`kyt send` checking its listener), the first touch of those pages costs
// far more than the two system calls, most of all in a virtual machine.
int clock_read_by_syscall(clockid_t clock, timespec* at) {
  return static_cast<int>(::syscall(SYS_clock_gettime, clock, at));
}

// The wall-clock time of boot in milliseconds: the real-time clock less the
// time since boot, both read from the clock (the kernel's own "btime" of
// /proc/stat is the same difference, in whole seconds, but costs a file
// that the kernel writes out line by line for every reader).
std::optional<std::uint64_t> boot_time_unix_ms() {
  timespec real{}, boot{};
  if (clock_read_by_syscall(CLOCK_REALTIME, &real) != 0 || clock_read_by_syscall(CLOCK_BOOTTIME, &boot) != 0)
    return std::nullopt;
  const auto ms = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec) / 1000000;
  };
  const std::int64_t at = ms(real) - ms(boot);
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

std::optional<std::string> exe_link(Pid pid) {
  if (pid == 0) return std::nullopt;
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(proc_path(pid, "exe").c_str(), buf.data(), buf.size());
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

int pidfd_open(Pid pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int pidfd_send_signal(int fd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
#else
  (void)fd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

// Listings of a tree being stopped before it is killed anyway; one that
// keeps growing is a tree forking faster than it can be stopped.
constexpr int kTreeListings = 64;

// Sends `sig` to `pid` only when it is still the process that started at
// `start_ticks` (any process with the id when that is unknown): 0, or the
// errno of the refusal, ESRCH when the process is gone.
int signal_checked(Pid pid, std::optional<std::uint64_t> start_ticks, int sig) {
  if (!fits_pid_t(pid)) return ESRCH;
  const auto same = [&] {
    auto now = process_start_ticks(pid);
    return !start_ticks || (now && *now == *start_ticks);
  };
  int fd = pidfd_open(pid);
  if (fd >= 0) {
    // The pidfd pins the process: checking the start time after opening it
    // proves the descriptor refers to the process seen during the walk.
    int err = ESRCH;
    if (same()) err = pidfd_send_signal(fd, sig) == 0 ? 0 : errno;
    ::close(fd);
    return err;
  }
  if (errno == ESRCH) return ESRCH;
  // No pidfd (an older system, or no descriptor left): the id, checked just
  // before.
  if (!same()) return ESRCH;
  return ::kill(static_cast<pid_t>(pid), sig) == 0 ? 0 : errno;
}

}  // namespace

PlatformResult<void> signal_process_started_at(Pid pid, std::uint64_t start_ticks, int sig) {
  if (const int err = signal_checked(pid, start_ticks, sig); err != 0) {
    return std::unexpected(PlatformError::from_errno(err, "cannot signal process " + std::to_string(pid)));
  }
  return {};
}

UniqueFd process_end_fd(Pid pid) {
  if (!fits_pid_t(pid)) return UniqueFd();
  return UniqueFd(pidfd_open(pid));
}

bool pid_alive(Pid pid) {
  if (!fits_pid_t(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  int err = 0;
  auto stat = read_stat(pid, &err);
  if (!stat) return err != ENOENT && err != ESRCH;  // /proc hidden: trust kill()
  return stat->state != 'Z' && stat->state != 'X' && stat->state != 'x';
}

std::optional<Pid> parent_pid() {
  pid_t p = ::getppid();
  if (p <= 0) return std::nullopt;
  return static_cast<Pid>(p);
}

std::optional<Pid> parent_pid_of(Pid pid) {
  if (pid == 0) return std::nullopt;
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return stat->ppid;
}

std::optional<char> process_state(Pid pid) {
  if (pid == 0) return std::nullopt;
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return stat->state;
}

std::vector<Pid> ancestor_pids() {
  std::vector<Pid> out;
  auto first = parent_pid();
  if (!first) return out;
  std::unordered_set<Pid> seen;
  Pid current = *first;
  while (current != 0 && out.size() < kMaxAncestors) {
    if (!seen.insert(current).second) break;
    out.push_back(current);
    auto next = parent_pid_of(current);
    if (!next) break;
    current = *next;
  }
  return out;
}

std::vector<std::pair<Pid, Pid>> process_table() {
  std::vector<std::pair<Pid, Pid>> table;
  DIR* dir = ::opendir("/proc");
  if (!dir) return table;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    Pid pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size() || pid == 0) continue;
    auto stat = read_stat(pid);
    if (!stat) continue;
    table.emplace_back(pid, stat->ppid);
  }
  ::closedir(dir);
  return table;
}

std::vector<Pid> descendant_pids(Pid root) {
  std::vector<Pid> out;
  if (root == 0) return out;
  std::unordered_map<Pid, std::vector<Pid>> children;
  for (auto [pid, ppid] : process_table()) children[ppid].push_back(pid);
  std::deque<Pid> queue{root};
  std::unordered_set<Pid> seen{root};
  while (!queue.empty()) {
    Pid id = queue.front();
    queue.pop_front();
    auto it = children.find(id);
    if (it == children.end()) continue;
    for (Pid child : it->second) {
      if (!seen.insert(child).second) continue;
      out.push_back(child);
      queue.push_back(child);
    }
  }
  return out;
}

namespace {

// Waits, for at most a second, until `pid` has stopped or ended. A stop
// signal takes effect only when the process next leaves the kernel: one in
// the middle of a fork finishes it first, and on a busy machine that can
// come after a listing of its children was taken.
void wait_stopped(Pid pid) {
  for (int i = 0; i < 1000; ++i) {
    auto stat = read_stat(pid);
    if (!stat || stat->state == 'T' || stat->state == 't' || stat->state == 'Z' || stat->state == 'X' ||
        stat->state == 'x')
      return;
    struct timespec tick{0, 1'000'000};
    ::nanosleep(&tick, nullptr);
  }
}

// What a tree kill did: the descendants it signalled, and the first
// process it could not signal (0 with `err` 0 when there was none).
struct TreeKill {
  std::vector<Pid> ids;
  Pid failed = 0;
  int err = 0;
};

// Stops then kills every descendant of `root` (deepest first), and `root`
// itself when `with_root`. A root that cannot be stopped is left alone, with
// all below it.
TreeKill kill_tree(Pid root, bool with_root) {
  TreeKill out;
  if (!fits_pid_t(root)) {
    out.failed = root;
    out.err = ESRCH;
    return out;
  }
  const auto note = [&](Pid pid, int err) {
    if (err != 0 && out.err == 0) {
      out.failed = pid;
      out.err = err;
    }
  };
  // The tree is stopped before it is killed: a process still running between
  // the listing and its own kill could start a child that no listing saw,
  // and that child would outlive the kill. Each listing stops what it finds;
  // a stopped process starts nothing, so once a listing finds nothing new
  // the tree is whole.
  auto root_start = process_start_ticks(root);
  if (with_root) {
    note(root, signal_checked(root, root_start, SIGSTOP));
    if (out.err != 0) return out;
    wait_stopped(root);
  }
  std::vector<std::pair<Pid, std::optional<std::uint64_t>>> victims;
  std::unordered_set<Pid> seen;
  for (int listing = 0; listing < kTreeListings; ++listing) {
    const std::size_t before = victims.size();
    for (Pid pid : descendant_pids(root)) {
      if (!seen.insert(pid).second) continue;
      victims.emplace_back(pid, process_start_ticks(pid));
      signal_checked(pid, victims.back().second, SIGSTOP);
    }
    if (victims.size() == before) break;
    // Each is stopped before the next listing, which then sees every child
    // it started.
    for (std::size_t i = before; i < victims.size(); ++i) wait_stopped(victims[i].first);
  }
  // A descendant that ended meanwhile needs no kill.
  for (auto it = victims.rbegin(); it != victims.rend(); ++it) {
    if (const int err = signal_checked(it->first, it->second, SIGKILL); err != ESRCH) note(it->first, err);
  }
  if (with_root) note(root, signal_checked(root, root_start, SIGKILL));
  for (const auto& [pid, start] : victims) out.ids.push_back(pid);
  return out;
}

}  // namespace

PlatformResult<void> kill_process_tree(Pid root) {
  const TreeKill done = kill_tree(root, true);
  if (done.err != 0) return std::unexpected(PlatformError::from_errno(done.err, fmt::format("cannot end process {}", done.failed)));
  return {};
}

PlatformResult<void> kill_process_descendants(Pid root) {
  const TreeKill done = kill_tree(root, false);
  if (done.err != 0) return std::unexpected(PlatformError::from_errno(done.err, fmt::format("cannot end process {}", done.failed)));
  return {};
}

std::vector<Pid> kill_own_descendants() { return kill_tree(static_cast<Pid>(::getpid()), false).ids; }

std::optional<std::string> process_image_path(Pid pid) { return exe_link(pid); }

bool process_runs_file(Pid pid, const std::filesystem::path& path) {
  if (pid == 0) return false;
  return same_file(proc_path(pid, "exe"), path);
}

namespace {

// Whether process `pid`, whose image this process may not look at (another
// user's) and which holds no lock on a build, may run the file at `path`, a
// build from before builds held that lock: its program name (argv[0])
// names a file in the folder of `path` (through a link too), or, given
// without a folder, starts with the part of that file's name before its
// first '.' (a build and the builds kept beside it share it). A command
// line that cannot be read either counts as such a process. A kernel thread
// (its image is hidden from every other user, its command line empty) runs
// no file, nor does a process that has ended and waits to be reaped:
// neither counts, or every file would be run for a user who is not root.
bool hidden_process_may_run(Pid pid, const std::filesystem::path& path) {
  if (const auto stat = read_stat(pid)) {
    if ((stat->flags & kKernelThreadFlag) != 0 || stat->state == 'Z' || stat->state == 'X') return false;
  }
  const auto line = read_small_file(proc_path(pid, "cmdline"));
  // One that ended meanwhile runs nothing.
  if (!line) return pid_alive(pid);
  const std::string program = line->substr(0, line->find('\0'));
  if (program.empty()) return pid_alive(pid);
  const std::filesystem::path named(program);
  if (named.has_parent_path()) {
    const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    if (same_file(named.parent_path(), folder)) return true;
    // A program started through a link to a build of the folder.
    std::error_code ec;
    const auto target = std::filesystem::canonical(named, ec);
    return !ec && same_file(target.parent_path(), folder);
  }
  const std::string name = path.filename().native();
  const std::string stem = name.substr(0, name.find('.'));
  return program.starts_with(stem.empty() ? name : stem);
}

// The processes that hold a shared lock on a build in the folder of `path`:
// each runs that build, so none of them runs an older build that takes no
// lock.
std::unordered_set<Pid> holders_of_folder_builds(const std::filesystem::path& path) {
  std::unordered_set<Pid> holders;
  const std::filesystem::path folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  const auto held = held_flocks();
  if (held.empty()) return holders;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    for (const FlockEntry& entry : held) {
      if (entry.shared && entry.device == st.st_dev && entry.inode == st.st_ino) holders.insert(entry.pid);
    }
  }
  return holders;
}

}  // namespace

std::vector<Pid> processes_running_file(const std::filesystem::path& path) {
  std::vector<Pid> running;
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return running;
  // Every process of a build that takes the lock holds it on its file,
  // whoever it runs as.
  const std::vector<Pid> holders = flock_holders(path, true);
  const bool takes_lock = build_takes_lock(path);
  std::optional<std::unordered_set<Pid>> lock_holders;
  for (const auto& [pid, parent] : process_table()) {
    if (std::find(holders.begin(), holders.end(), pid) != holders.end()) {
      running.push_back(pid);
      continue;
    }
    const std::string image = proc_path(pid, "exe");
    struct stat st {};
    if (::stat(image.c_str(), &st) == 0) {
      if (same_file(file, st)) running.push_back(pid);
      continue;
    }
    // A build that takes the lock is run exactly by those holding it. For
    // an older one, what cannot be looked at is not known not to run it,
    // unless it holds the lock on another build of the folder.
    if (takes_lock || (errno != EACCES && errno != EPERM)) continue;
    if (!lock_holders) lock_holders = holders_of_folder_builds(path);
    if (!lock_holders->contains(pid) && hidden_process_may_run(pid, path)) running.push_back(pid);
  }
  // A holder the listing missed (it started meanwhile) still runs it.
  for (const Pid pid : holders)
    if (std::find(running.begin(), running.end(), pid) == running.end()) running.push_back(pid);
  return running;
}

bool file_run_by_any_process(const std::filesystem::path& path) {
  if (build_lock_state(path) == BuildLockState::Held) return true;
  return !processes_running_file(path).empty();
}

bool process_runs_build(Pid pid, const std::filesystem::path& path) {
  if (process_runs_file(pid, path)) return true;
  if (pid == 0) return false;
  // Only a regular file is compared: a FIFO there would never answer.
  if (!open_record(path, RecordLinks::Follow)) return false;
  std::ifstream image(proc_path(pid, "exe"), std::ios::binary);
  std::ifstream file(path, std::ios::binary);
  if (!image || !file) return false;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  image.seekg(0, std::ios::end);
  if (ec || !image || static_cast<std::uintmax_t>(image.tellg()) != size) return false;
  image.seekg(0);
  std::vector<char> a(1 << 16), b(1 << 16);
  while (image && file) {
    image.read(a.data(), static_cast<std::streamsize>(a.size()));
    file.read(b.data(), static_cast<std::streamsize>(b.size()));
    if (image.gcount() != file.gcount() ||
        !std::equal(a.begin(), a.begin() + image.gcount(), b.begin()))
      return false;
  }
  return image.eof() && file.eof();
}

std::optional<std::string> started_image_path() {
  static const std::optional<std::string> path = exe_link(static_cast<Pid>(::getpid()));
  return path;
}

std::optional<std::string> process_image_name(Pid pid) {
  auto path = exe_link(pid);
  if (!path) return std::nullopt;
  auto slash = path->rfind('/');
  std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

std::optional<std::string> process_command_line(Pid pid) {
  if (pid == 0) return std::nullopt;
  auto raw = read_small_file(proc_path(pid, "cmdline"));
  if (!raw) return std::nullopt;
  while (!raw->empty() && raw->back() == '\0') raw->pop_back();
  if (raw->empty()) return std::nullopt;
  for (char& c : *raw)
    if (c == '\0') c = ' ';
  return raw;
}

std::vector<std::string> own_arguments() {
  auto raw = read_small_file("/proc/self/cmdline");
  std::vector<std::string> out;
  if (!raw || raw->empty()) return out;
  if (raw->back() == '\0') raw->pop_back();
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = raw->find('\0', start);
    out.push_back(raw->substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  out.erase(out.begin());  // the program name
  return out;
}

std::optional<std::uint64_t> process_start_ticks(Pid pid) {
  if (pid == 0) return std::nullopt;
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

namespace {

std::optional<std::uint64_t> start_ticks_to_unix_ms(std::uint64_t ticks) {
  auto boot = boot_time_unix_ms();
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!boot || hz <= 0) return std::nullopt;
  return *boot + ticks * 1000 / static_cast<std::uint64_t>(hz);
}

}  // namespace

std::optional<std::uint64_t> process_start_unix_ms(Pid pid) {
  auto ticks = process_start_ticks(pid);
  if (!ticks) return std::nullopt;
  return start_ticks_to_unix_ms(*ticks);
}

std::optional<std::uint64_t> process_started_by_unix_ms(Pid pid) {
  auto start = process_start_unix_ms(pid);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!start || hz <= 0) return std::nullopt;
  return *start + (1000 + static_cast<std::uint64_t>(hz) - 1) / static_cast<std::uint64_t>(hz) + 1;
}

std::int64_t boot_clock_ns() {
  timespec now{};
  if (clock_read_by_syscall(CLOCK_BOOTTIME, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t program_began_boot_ns() {
  static const std::int64_t began = boot_clock_ns();
  return began;
}

std::optional<Pid> last_allocated_pid() {
  std::ifstream in("/proc/sys/kernel/ns_last_pid");
  Pid pid = 0;
  if (!(in >> pid) || pid == 0) return std::nullopt;
  return pid;
}

std::optional<std::uint64_t> pid_namespace_id() {
  struct stat st{};
  if (::stat("/proc/self/ns/pid", &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

std::optional<std::int64_t> process_started_from_boot_ns(Pid pid) {
  const auto ticks = process_start_ticks(pid);
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || hz <= 0) return std::nullopt;
  const auto tick_ns = 1'000'000'000 / static_cast<std::int64_t>(hz);
  return static_cast<std::int64_t>(*ticks) * tick_ns;
}

std::optional<std::string> boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!std::getline(in, id) || id.empty()) return std::nullopt;
  return id;
}

std::int64_t program_began_unix_ns() {
  static const std::int64_t began = [] {
    timespec now{};
    if (clock_read_by_syscall(CLOCK_REALTIME, &now) != 0) return std::int64_t{0};
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  }();
  return began;
}

bool pid_alive_since(Pid pid, std::uint64_t recorded_unix_seconds) {
  // As pid_alive, with the one reading of /proc/<pid>/stat giving the start
  // time as well.
  if (!fits_pid_t(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  int err = 0;
  auto stat = read_stat(pid, &err);
  if (!stat) return err != ENOENT && err != ESRCH;  // /proc hidden: trust kill()
  if (stat->state == 'Z' || stat->state == 'X' || stat->state == 'x') return false;
  auto start_ms = start_ticks_to_unix_ms(stat->start_ticks);
  if (!start_ms) return true;
  return *start_ms / 1000 <= recorded_unix_seconds + kStartSlackSeconds;
}

}  // namespace kyt::platform
