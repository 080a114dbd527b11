// What `launchctl print` wrote for the agent's label, as raw bytes: launchd's layout with
// values the job's owner chose (its list's path, its arguments). The first byte says
// whether the output was cut at the runner's cap.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "watchdog/agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool cut = (data[0] & 1) != 0;
  std::string_view out(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::optional<std::string> path = watchdog::printed_job_path(out, cut);
  if (!path) return 0;
  // A path is part of one line, never empty, never starts or ends in blanks, and never
  // comes from the unfinished last line of a cut output.
  if (path->empty() || path->find('\n') != std::string::npos) __builtin_trap();
  if (path->front() == ' ' || path->front() == '\t' || path->back() == ' ' ||
      path->back() == '\t' || path->back() == '\r') {
    __builtin_trap();
  }
  const std::size_t at = out.find(*path);
  if (at == std::string_view::npos) __builtin_trap();
  if (cut && out.find('\n', at) == std::string_view::npos) __builtin_trap();
  return 0;
}
