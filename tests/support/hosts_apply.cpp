// Test driver: `hosts_apply PATH [HOST...]` runs domain_hosts::apply on PATH once, so that
// whole-process tests can inject system-call faults (strace) into a real update. Prints
// "changed" or "unchanged" and exits 0, or prints the error to standard error and exits 1.
#include <cstdio>
#include <exception>

#include "domain_hosts/domain_hosts.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  json::Array hosts;
  for (int i = 2; i < argc; ++i) hosts.emplace_back(argv[i]);
  try {
    std::puts(domain_hosts::apply(hosts, argv[1]) ? "changed" : "unchanged");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
