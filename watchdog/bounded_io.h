// Operations on the user's state files, bounded in time. The user may mount a file system
// of their own (a network volume, FUSE) under their home and have it never answer; a
// thread waiting there cannot be woken, so the tick's thread never waits on it for long.
//
// Each operation runs on the user-files worker (worker.h) while the caller waits for it
// at most a fixed time. The worker holds one operation at a time: while one that overran
// is still stuck, further operations are not started at all, so a stalling file system
// costs one thread, not one per tick. The worker is the user files' own, so a long copy of
// the bundle or a slow service call never makes a state file count as unanswered.
#pragma once

#include <chrono>
#include <functional>

namespace watchdog {

// How long one operation on a user's path may take. Opening and reading a state file of
// a few hundred bytes takes microseconds on a local disk and a few round trips on a
// network home directory; two seconds is far beyond either, yet small beside the tick
// (10 s) and the guard interval (60 s), so a file system that answers just too late each
// time slows each read by at most this much.
inline constexpr std::chrono::milliseconds USER_IO_BOUND{2000};

// How a bounded operation ended. RETURNED and THREW are answers: the operation ran to its
// end, and a caller that reads a file takes THREW as a file it could not read. UNANSWERED
// says nothing about the file: the operation overran its bound (and runs on alone on the
// worker's thread, its outcome lost), or it was never started, because an earlier one is
// still stuck or no thread could be had.
enum class BoundedEnd { RETURNED, THREW, UNANSWERED };

struct Bounded {
  BoundedEnd end = BoundedEnd::UNANSWERED;
  // True when op returned within the bound: then everything op did is visible.
  explicit operator bool() const { return end == BoundedEnd::RETURNED; }
  bool answered() const { return end != BoundedEnd::UNANSWERED; }
};

// Runs `op` on the user-files worker and waits at most `bound` for it.
//
// Because op may outlive the call, it must own whatever it touches (capture by value or
// through a shared_ptr), never the caller's locals. Leaving the process (exit, a return
// from main) never waits for a stuck operation in user space; the kernel alone holds the
// dying process until the file system answers or goes away.
Bounded run_bounded(std::function<void()> op, std::chrono::milliseconds bound = USER_IO_BOUND);

}  // namespace watchdog
