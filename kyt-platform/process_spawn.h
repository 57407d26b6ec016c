#pragma once
// Starting a program in a child process. Every child of kyt is set up here,
// one way: default handling for every signal and an empty signal mask, the
// three standard streams as the plan says and no other descriptor of ours,
// its own process group or session, and a failed start reported with the
// step that failed. Everything the child needs is prepared before it is
// made; the child itself makes async-signal-safe calls only.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-platform/platform_error.h"

namespace kyt::platform {

// Where one of the child's standard streams goes.
struct ChildStream {
  enum class Kind { Inherit, Null, Fd };
  Kind kind = Kind::Null;
  int fd = -1;  // for Fd: our descriptor the stream is duplicated from

  static ChildStream inherit() { return {Kind::Inherit, -1}; }
  static ChildStream null() { return {Kind::Null, -1}; }  // the null device
  static ChildStream from(int fd) { return {Kind::Fd, fd}; }
};

enum class ChildGroup {
  Inherit,     // stays in our process group
  NewGroup,    // leads a new process group, so the whole group can be killed
  NewSession,  // leads a new session, away from our controlling terminal
};

// Who the program runs as: set after the streams and the folder, and checked
// to be for good (root cannot be taken back).
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the supplementary groups
};

struct SpawnPlan {
  // Paths tried with execve in order (see exec_candidates); argv[0] first in argv.
  std::vector<std::string> candidates;
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; ours when absent
  std::optional<std::filesystem::path> cwd;     // our folder when absent
  ChildStream in = ChildStream::null();
  ChildStream out = ChildStream::null();
  ChildStream err = ChildStream::null();
  ChildGroup group = ChildGroup::NewGroup;
  // With NewSession: the stream `in` (a terminal) becomes the controlling terminal.
  bool controlling_terminal = false;
  // The child is killed when the thread that started it ends, and does not
  // start at all when we are gone before it runs.
  bool die_with_parent = false;
  // Started by a short-lived middle process in a new session of its own
  // (`group` does not apply): re-parented at once, never our child, and
  // never a session leader that could take a terminal by accident.
  bool detach = false;
  std::optional<RunAs> run_as;
};

// The step of a start that failed.
enum class SpawnStep {
  Pipe,      // our report pipe
  Fork,      // making the child
  Session,   // its new session or process group
  Detach,    // the middle process making the program's process
  Terminal,  // taking the controlling terminal
  Streams,   // the standard streams (the null device, duplicating)
  Folder,    // entering the working folder
  Groups,    // setting the supplementary groups
  Gid,       // setting the group id
  Uid,       // setting the user id
  KeepUid,   // root could be taken back
  Exec,      // running the program
  Reaper,    // running the reaper the program was to run below
  Lost,      // the child ended without a full report (or, detached, without the program's pid)
};

struct SpawnFailure {
  SpawnStep step = SpawnStep::Fork;
  int err = 0;  // errno of the step; 0 for Lost
};

// Starts the program of `plan`: the pid of our child (of the program itself
// when detached). A child whose start failed has been waited for.
std::expected<pid_t, SpawnFailure> spawn_program(const SpawnPlan& plan);

// A program started below a reaper: our child, and the program.
struct ReapedStart {
  pid_t reaper = 0;
  pid_t program = 0;
};

// Starts the program of `plan` below a reaper (program_reaper.h): our child
// is this executable run again as a child subreaper, in a process group of
// its own, which starts the program as its child, set up as `plan` says
// (group or session, controlling terminal, killed when the reaper ends).
// The orphans of the program's descendants become the reaper's children,
// so the reaper's tree holds all the program started, and the reaper waits
// for each as it ends: none is left a zombie under a program that does not
// wait for children it did not start. The reaper ends when the program
// does, with its exit code or by its signal; a signal sent to the reaper
// goes on to the program. `detach` does not apply. An executable whose
// main does not serve the reaper mode starts the program as our child
// (both pids the same). Failures as spawn_program's, with SpawnStep::Reaper
// when the reaper could not be run.
std::expected<ReapedStart, SpawnFailure> spawn_below_reaper(const SpawnPlan& plan);

// Ends what a start below a reaper made while the reaper is still ours
// (not yet waited for): every process below the reaper, which then ends as
// the program did, once it has waited for it; or, without a reaper, the
// program with its tree. An error as kill_process_tree's (process_facts.h).
PlatformResult<void> end_reaped_start(const ReapedStart& started);

// The paths execve tries for `program`: itself when it holds a '/', else it
// in each folder of the colon-separated `path` (an empty folder being the
// working folder), with only absolute folders when `absolute_folders_only`.
// Of the failures, a denied path is remembered and a missing one passed
// over: the start fails with the last error, or EACCES after a denial.
std::vector<std::string> exec_candidates(std::string_view program, std::string_view path,
                                         bool absolute_folders_only);

}  // namespace kyt::platform
