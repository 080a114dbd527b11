// Texts shared by the platform branches of the runner, so that a failure reads the same
// on every system.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace process {

// "{argv joined by spaces} timed out after {n} seconds", with the time-out as configured
// ("20 seconds", "0.25 seconds", "1 second").
std::string timeout_text(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace process
