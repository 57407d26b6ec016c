#pragma once
// The allocator's setting for a process that moves large IPC frames.
//
// By default glibc serves every block over 128 KiB with its own mapping and
// unmaps it when freed (and gives the top of the heap back past 128 KiB
// free), so each large frame, and each chunk decoded from one, is
// page-faulted afresh. Raising both thresholds once at start-up keeps such
// blocks in the heap, where they are reused warm; idle memory is still
// handed back by explicit trims.
namespace kyt::daemon {

// Blocks up to this size come from the heap rather than their own mapping.
inline constexpr int kHeapBlockLimit = 4 << 20;
// Free bytes at the top of the heap kept before they go back to the system.
inline constexpr int kHeapTopKeep = 8 << 20;

// Sets both thresholds; once, before the process starts its threads.
void keep_large_frames_on_heap();

}  // namespace kyt::daemon
