/*
 * Adjusts glibc malloc through process-wide settings; whichever function ran last decides the trim
 * threshold.
 */
#include "kyt-ipc/frame_allocator.h"

#include <malloc.h>

namespace kyt::daemon {

void keep_large_frames_on_heap() {
  ::mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
  ::mallopt(M_TRIM_THRESHOLD, kHeapTopKeep);
  ::mallopt(M_ARENA_MAX, kArenaLimit);
}

void set_heap_lean(bool lean) { ::mallopt(M_TRIM_THRESHOLD, lean ? kHeapTopKeepLean : kHeapTopKeep); }

}  // namespace kyt::daemon
