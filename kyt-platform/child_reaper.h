#pragma once
// Orphans kept in the tree: a process that makes itself a child subreaper
// becomes the parent of every orphan among its descendants (a program's
// child whose parent ended, a process that forked twice or left its
// session), so whatever it started stays below it and can be ended with it
// (kill_own_descendants, process_facts.h). Adopted orphans have no waiter of
// their own: a background thread reaps them once they end, and leaves alone
// the children this process started itself (spawn_program notes each one),
// which their owners wait for.
#include <sys/types.h>

#include <mutex>
#include <vector>

#include "kyt-platform/process_facts.h"

namespace kyt::platform {

// Makes this process a child subreaper and starts the reaper thread (both
// once per process). False when the system refuses the subreaper mark.
bool adopt_orphans();

// Held by spawn_program from before its fork until the child is noted, so
// the reaper never takes a child of ours for an orphan.
std::unique_lock<std::mutex> own_children_lock();
// Notes a child this process started itself; `lock` is own_children_lock().
void note_own_child(const std::unique_lock<std::mutex>& lock, pid_t pid);

// One pass of the reaper: reaps every ended child of this process that it
// did not start itself; their ids.
std::vector<Pid> reap_adopted_orphans();

}  // namespace kyt::platform
