// The daemon's one output channel: a line per event on standard output.
#pragma once

#include <string>
#include <string_view>

namespace watchdog {

// Writes "[{local time}] watchdog: {msg}" and a line end to standard output in one write.
// Control bytes in `msg` (C0, DEL, and C1 in their UTF-8 form) are written as \xNN, so a
// message is always exactly one line whatever text it carries.
// A line that cannot be written is dropped: logging never fails and never throws.
// The time zone is the one tzset() last read (daemon_main calls it at start).
// Called from the tick's thread only (workers hand their outcomes to it), which the
// following of the log file below relies on.
void log(std::string_view msg);

// Called by the daemon once at start, before its first line. When standard output is the
// file at `path` (launchd opened it as StandardOutPath), every later line first checks
// that this is still so; once newsyslog has renamed the file away (or anyone removed
// it), the path is opened again, appending, and put on standard output and standard
// error, so the line and those after it go to a fresh file there rather than to the
// rotated one. Whatever is at the path then must be a plain file of one name: a link, a
// FIFO or anything else planted there is left alone, and the line goes where the one
// before it went. When standard output is anything else (a terminal, a pipe), the path
// is never touched. Calling it again replaces the earlier choice.
void follow_log_file(const std::string& path);

}  // namespace watchdog
