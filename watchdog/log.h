// The daemon's one output channel: a line per event on standard output.
#pragma once

#include <string_view>

namespace watchdog {

// Writes "[{local time}] watchdog: {msg}" and a line end to standard output in one write.
// Control bytes in `msg` (C0, DEL, and C1 in their UTF-8 form) are written as \xNN, so a
// message is always exactly one line whatever text it carries.
// A line that cannot be written is dropped: logging never fails and never throws.
// The time zone is the one tzset() last read (daemon_main calls it at start).
void log(std::string_view msg);

}  // namespace watchdog
