// The text conversions at the edge of the service calls, free of I/O: answer bodies in
// UTF-8, UTF-16 or UTF-32 to UTF-8, and header text between UTF-8 and ISO-8859-1 (the
// bytes of an HTTP/1.1 header). Everything else in the daemon is UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace watchdog {

// Converts a body to UTF-8: a UTF-8 byte-order mark is skipped; UTF-16 and UTF-32 (either
// byte order) are recognised by their byte-order mark or by the pattern of zero bytes in
// the first four bytes, and converted. Gives nullopt (with `error`) for bytes that are not
// valid in the detected encoding.
std::optional<std::string> decode_body(std::string_view bytes, std::string* error);

// Encodes a header value as ISO-8859-1 bytes. Gives nullopt when the UTF-8 text holds a
// control character other than TAB, a character above U+00FF, or is not valid UTF-8.
std::optional<std::string> latin1_header_value(std::string_view utf8);

// ISO-8859-1 bytes (a reason phrase as it came) in their UTF-8 form; every byte is a
// character, so nothing can fail.
std::string latin1_to_utf8(std::string_view latin1);

}  // namespace watchdog
