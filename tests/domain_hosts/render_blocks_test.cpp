// render's pass over the content, which reads it in blocks of 64 bytes and carries what a
// block leaves open (a comment, a word, a line that has had its address) into the next,
// against the byte-by-byte pass: on every input both must give the same bytes or the same
// failure. The faults this looks for sit where a line, word, comment, marker or CR LF
// straddles a block's edge or the content's end, so each case is tried at every offset
// across two block edges, and then random mixes of the troublesome pieces are.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "domain_hosts/domain_hosts.h"
#include "domain_hosts/internal.h"

namespace {

// The output, or "error: " and the failure's text.
std::string outcome(bool blocks, const std::string& content, const json::Array& list) {
  try {
    return blocks ? domain_hosts::render(content, list)
                  : domain_hosts::_render_reference(content, list);
  } catch (const domain_hosts::Error& e) {
    return std::string("error: ") + e.what();
  }
}

// A name of each kind of length the lookup treats apart: a few bytes, past 32 bytes, past
// 64 bytes (longer than a block).
const std::string SHORT = "a.example";
const std::string LONG = "abcdefghijklmnopqrstuvwxyz.abcdefghij.example";
const std::string LONGEST = std::string(60, 'q') + ".rstuvwxyz." + std::string(20, 'k') + ".example";

json::Array policy() {
  json::Array a;
  for (const std::string& n : {SHORT, LONG, LONGEST, std::string("b.example")}) a.emplace_back(n);
  return a;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

const std::string BEGIN = "# BEGIN MORROWFEN DOMAINS";
const std::string END = "# END MORROWFEN DOMAINS";

TEST(RenderBlocks, SameAsByteByByteAtEveryOffset) {
  const std::string cases[] = {
      "10.0.0.1 host.lan\n",
      "10.0.0.1 " + SHORT + "\n",
      "10.0.0.1 other " + upper(SHORT) + "\r\n",
      "10.0.0.1\t" + LONG + "\v\n",
      "10.0.0.1 " + LONGEST + "\n",
      "10.0.0.1 " + LONGEST + "x\n",
      "10.0.0.1 " + std::string(100, 'w') + " " + SHORT + "\n",
      std::string(100, 'w') + " " + SHORT + "\n",
      SHORT + "\n",
      "10.0.0.1 " + SHORT,
      "10.0.0.1 " + SHORT + "\r",
      "10.0.0.1 x\r10.0.0.2 " + SHORT + "\r",
      "# " + SHORT + "\n",
      "10.0.0.1 x # " + SHORT + "\n",
      "10.0.0.1 x#" + SHORT + " y\n",
      "10.0.0.1 " + SHORT + "# tail\n",
      "10.0.0.1 a.ex\x01" "ample " + SHORT + "\n",
      "10.0.0.1 a.\xc3xample\n",
      "10.0.0.1 \xe2\x80" + upper(LONG) + "\n",
      "10.0.0.1 a.exam\xc2\xa0ple\n",
      "  " + BEGIN + " \t\n0.0.0.0 " + SHORT + "\n" + END + "\n",
      BEGIN + "\r\n0.0.0.0 " + SHORT + "\r\n" + END + "\r\n10.0.0.1 " + SHORT + "\r\n",
      BEGIN + "\n" + END,
      "x " + BEGIN + "\n10.0.0.1 " + SHORT + "\n",
      BEGIN + "X\n10.0.0.1 " + SHORT + "\n",
      "#" + BEGIN.substr(1) + "\n" + BEGIN + "\n" + END + "\n",
      END + "\n" + BEGIN + "\n",
      BEGIN + "\n" + BEGIN + "\n" + END + "\n",
      "###\n##\n#\n",
      "\r\n\r\n\n\r",
      // Shapes a user can give the file: marker prefixes on one long line, then a marker;
      // words of bytes of 0x80 and above, one of which folds to a name; CRs, then CR LF.
      BEGIN + std::string(40, ' ') + "x" + std::string(64, 'z') + BEGIN + " y\n" + BEGIN + " \t\n",
      "10.0.0.1 \x80\xc3\xa9 \xff\xfe\xfd a.\xe2\x80" "ex\xff" "ample\n",
      "\r\r\r\r\r\r\r\n\r",
  };
  const json::Array list = policy();
  for (const std::string& c : cases) {
    // Each case after a first line of 0 to 130 bytes, and followed by lines or not: every
    // byte of it meets each of two block edges once, and the content's end.
    for (std::size_t offset = 0; offset <= 130; ++offset) {
      for (const std::string& after : {std::string(), std::string("10.0.0.9 z\n")}) {
        for (const std::string& first : {std::string(offset, ' '),
                                         offset == 0 ? std::string() : std::string(offset - 1, 'h') + "\n"}) {
          const std::string content = first + c + after;
          ASSERT_EQ(outcome(true, content, list), outcome(false, content, list)) << content;
        }
      }
    }
  }
}

// Random lines made of the pieces that matter (blanks, line ends, "#", names in both
// cases, markers, bytes that are no ASCII, control bytes, long words), the same seed on
// every run.
TEST(RenderBlocks, SameAsByteByByteOnRandomMixes) {
  const std::string pieces[] = {" ", "\t", "\v", "\n", "\r", "\r\n", "#", "# ", "x", "10.0.0.1 ",
                                SHORT, upper(SHORT), LONG, LONGEST, "a.", "example", "\x80",
                                "\x01", std::string(1, '\0'), std::string(70, 'w'), BEGIN, END, "b.example"};
  const json::Array list = policy();
  std::uint64_t state = 18;
  const auto next = [&state](std::size_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>((state >> 33) % n);
  };
  for (int round = 0; round < 20000; ++round) {
    std::string content;
    for (std::size_t n = next(40); n > 0; --n) {
      content += pieces[next(std::size(pieces))];
      // Lines that start with an address, as most do.
      if (!content.empty() && content.back() == '\n' && next(2) == 0) content += "10.0.0.1 ";
    }
    ASSERT_EQ(outcome(true, content, list), outcome(false, content, list)) << content;
  }
}

}  // namespace
