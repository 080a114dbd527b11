// Stand-in for the DNS flush programs, placed (copied or linked) at ROOT/usr/bin/dscacheutil
// and ROOT/usr/bin/killall. It is started by its absolute path, so argv[0] gives ROOT and
// the name it stands for. Each run appends one line "NAME ARG..." to ROOT/flush.log.
// When ROOT/flush-fail-NAME exists it exits with the number written in it (1 when empty
// or unreadable) instead of 0.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string self = argv[0];
  const std::string marker = "/usr/bin/";
  std::size_t at = self.rfind(marker);
  if (at == std::string::npos) return 100;
  std::string root = self.substr(0, at);
  std::string name = self.substr(at + marker.size());

  std::ofstream log(root + "/flush.log", std::ios::app);
  log << name;
  for (int i = 1; i < argc; ++i) log << ' ' << argv[i];
  log << '\n';
  log.close();

  std::ifstream fail(root + "/flush-fail-" + name);
  if (!fail) return 0;
  int status = 1;
  if (!(fail >> status)) status = 1;
  return status;
}
