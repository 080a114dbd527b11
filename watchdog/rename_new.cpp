// Moving a finished copy into its place without replacing anything, on every volume.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "watchdog/copy_platform.h"

namespace watchdog::copy_platform {

int rename_new(int from_dir, const char* from, int to_dir, const char* to) {
  int err = rename_exclusive(from_dir, from, to_dir, to);
  return err == ENOTSUP ? rename_new_by_link(from_dir, from, to_dir, to) : err;
}

// `from` lies where only root writes (a staging directory, the backup tree, a partial
// name beside a property list), so it is still the regular file just examined when it is
// linked; AT_SYMLINK_FOLLOW changes nothing for it, and link(2) on macOS warns that some
// file systems refuse a link without it. At `to` the owner of the folder may act at any
// moment: link() creates the name only where none stands, in one step (EEXIST, a symbolic
// link there included, as POSIX has it), so whatever they put there first stays and the
// move fails. Once linked, the copy is in place; the old name is dropped, and where that
// fails it is removed with the rest of what the move came from.
int rename_new_by_link(int from_dir, const char* from, int to_dir, const char* to) {
  struct stat st;
  if (fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return ENOTSUP;
  if (linkat(from_dir, from, to_dir, to, AT_SYMLINK_FOLLOW) != 0) return errno;
  unlinkat(from_dir, from, 0);
  return 0;
}

}  // namespace watchdog::copy_platform
