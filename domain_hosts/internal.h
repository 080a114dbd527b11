// Module-private parts of the hosts library, visible to its own files and its tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain_hosts/domain_hosts.h"
#include "domain_hosts/platform.h"
#include "process/process.h"

namespace domain_hosts {

// Takes the lock of the hosts file at `path` (already resolved) or throws at once. The
// lock is held until the returned descriptor is closed.
platform::Fd _locked(const std::string& path);

// What render returns, or nothing when that is `content` itself: the steady state of apply
// then makes no copy of the whole file. Throws as render does.
std::optional<std::string> _render_if_changed(std::string_view content, const json::Array& hosts);

// render with the byte-by-byte pass over the content, the reference that the pass of 64
// bytes at a time is tested against.
std::string _render_reference(std::string_view content, const json::Array& hosts);

// The work of the last render on this thread in the two parts whose cost turns on how the
// input repeats: the names its sort visits, pass by pass, and the bytes it reads around a
// "#" that may start a marker line. Whatever the input's shape, it must stay within a small
// multiple of the input's size.
std::size_t _render_steps();

// The update itself. Precondition: the lock of `path` is held. An empty `path` means the
// system's hosts file.
bool _apply_locked(const json::Array& hosts, std::string_view path);

// Test seam of the update: called with "status taken" right after the hosts file's status
// was taken, and with "temporary closed" right after the temporary file was closed, so that
// a test can swap names at exactly those points. Passing an empty function removes it.
using StepHook = std::function<void(std::string_view step)>;
void set_step_hook(StepHook hook);

// Process-lifetime reconciliation state (never saved): the monotonic reading after the
// last successful apply with rules (0: never), and whether a DNS flush is owed.
extern double _last_success;
extern bool _flush_pending;

// Test seams of reconcile: the monotonic clock (seconds) and the runner of the flush
// commands. Passing an empty function restores the real one.
using MonotonicClock = std::function<double()>;
using CommandRunner =
    std::function<process::Result(const std::vector<std::string>&, std::chrono::milliseconds)>;
void set_monotonic_clock(MonotonicClock clock);
void set_command_runner(CommandRunner runner);

}  // namespace domain_hosts
