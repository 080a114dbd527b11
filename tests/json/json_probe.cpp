// The reader and writer as a filter, for comparison with other JSON implementations.
//
//   json_probe FILE     one document from a file
//   json_probe -        documents from standard input, each framed as its length in
//                       decimal digits, a line feed, then that many bytes
//
// For each document one line: "accept " and the written form (which is one line of
// ASCII), or "refuse " and the reader's error description.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "json/json.h"

namespace {

void report(const std::string& doc) {
  std::string error;
  if (auto v = json::parse(doc, &error)) {
    std::cout << "accept " << json::write(*v) << '\n';
  } else {
    std::cout << "refuse " << error << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: json_probe FILE | json_probe -\n";
    return 2;
  }
  if (std::strcmp(argv[1], "-") != 0) {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::cerr << "json_probe: cannot open " << argv[1] << '\n';
      return 2;
    }
    report(std::string(std::istreambuf_iterator<char>(in), {}));
    return 0;
  }
  std::string header;
  while (std::getline(std::cin, header)) {
    const std::size_t length = std::stoul(header);
    std::string doc(length, '\0');
    if (!std::cin.read(doc.data(), static_cast<std::streamsize>(length))) {
      std::cerr << "json_probe: input ends inside a document\n";
      return 2;
    }
    report(doc);
  }
  return 0;
}
