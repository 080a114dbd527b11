// render over arbitrary content and host lists. The input is split at the first NUL byte:
// before it the hosts-file content, after it the host list, one name per LF-separated
// piece. A piece starting with "#" becomes a non-text item; one starting with "*" and two
// more bytes L and R (which may be any bytes) becomes R + 1 entries of one name of L bytes,
// the rest of the piece repeated to that length ("a" when there is none): the lengths
// of the names and their count, on which the name store's room turns, are one byte each
// to mutate rather than hundreds to grow (fuzz/render.dict holds the lengths at its
// edges). render must never crash;
// when it accepts, rendering its output again must give the same bytes (see the one
// exception below) and every user byte outside the section must be kept. The variant apply
// calls must give nothing exactly when render gives the content back, and render's bytes
// otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "domain_hosts/domain_hosts.h"
#include "domain_hosts/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view content = input.substr(0, nul);
  json::Array hosts;
  if (nul != std::string_view::npos) {
    std::string_view list = input.substr(nul + 1);
    while (!list.empty()) {
      std::size_t length = 0, copies = 1;
      const bool sized = list[0] == '*' && list.size() >= 3;
      if (sized) {
        length = static_cast<unsigned char>(list[1]);
        copies += static_cast<unsigned char>(list[2]);
        list.remove_prefix(3);
      }
      std::size_t lf = list.find('\n');
      std::string_view piece = list.substr(0, lf);
      if (sized) {
        const std::string_view pattern = piece.empty() ? std::string_view("a") : piece;
        std::string name;
        while (name.size() < length) name.append(pattern.substr(0, length - name.size()));
        for (; copies > 0; --copies) hosts.emplace_back(name);
      } else if (!piece.empty() && piece[0] == '#') {
        hosts.emplace_back(static_cast<std::int64_t>(piece.size()));
      } else {
        hosts.emplace_back(std::string(piece));
      }
      if (lf == std::string_view::npos) break;
      list.remove_prefix(lf + 1);
    }
  }

  std::string out;
  try {
    out = domain_hosts::render(content, hosts);
  } catch (const domain_hosts::Error&) {
    return 0;
  }

  const auto same_as_render = [&hosts](std::string_view in, const std::string& rendered) {
    const std::optional<std::string> changed = domain_hosts::_render_if_changed(in, hosts);
    return changed ? *changed == rendered && rendered != in : rendered == in;
  };
  if (!same_as_render(content, out)) std::abort();

  // Idempotence: the output already holds the wanted section at its end. One exception,
  // by design: when the user's last line ends in a lone CR in a file without CR LF, the
  // LF added after it forms a CR LF, so the next render picks CR LF endings once; from
  // then on it is stable.
  std::string again = domain_hosts::render(out, hosts);
  if (!same_as_render(out, again)) std::abort();
  if (again != out) {
    std::string base = domain_hosts::render(content, {});
    bool lone_cr_last = !hosts.empty() && !base.empty() && base.back() == '\r' &&
                        content.find("\r\n") == std::string_view::npos;
    if (!lone_cr_last || domain_hosts::render(again, hosts) != again) std::abort();
  }

  // Without names the output is the user's bytes alone; with names it is the user's bytes,
  // perhaps one line ending, then the section. Either way removing the section again gives
  // the user's bytes back (apart from that one added line ending).
  std::string user = domain_hosts::render(out, {});
  if (hosts.empty()) {
    if (user != out) std::abort();
  } else {
    std::size_t begin_at = out.rfind(domain_hosts::BEGIN);
    if (begin_at == std::string::npos || out.substr(0, begin_at) != user) std::abort();
    std::string_view base = user;
    // user is the rendered base: the input's user lines, plus at most a closing ending.
    std::string first = domain_hosts::render(content, {});
    if (!(base == first || base == first + "\n" || base == first + "\r\n")) std::abort();
  }
  return 0;
}
