// The hosts file on Windows: %SystemRoot%\System32\drivers\etc\hosts, the C runtime's
// byte-range lock, and ipconfig for the DNS cache. Paths arrive as UTF-8 and go to the
// system as wide strings. Every descriptor is opened _O_NOINHERIT (the Windows form of
// close-on-exec), since the flush runs a program while the lock may be held.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/locking.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "domain_hosts/platform.h"

namespace domain_hosts::platform {

// Shared with replace_windows.cpp.
std::wstring _widen(const std::string& s);
std::string _narrow(const std::wstring& w);
[[noreturn]] void _throw_windows(DWORD code, const std::string& path);

std::wstring _widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                              static_cast<int>(s.size()), nullptr, 0);
  if (n == 0) _throw_windows(GetLastError(), s);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                      w.data(), n);
  return w;
}

std::string _narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// A Windows error code with the system's text for it: what() reads "{path}: {text}".
void _throw_windows(DWORD code, const std::string& path) {
  throw std::system_error(static_cast<int>(code), std::system_category(), path);
}

namespace {

constexpr int _NO_INHERIT_BINARY = _O_BINARY | _O_NOINHERIT;

bool _is_separator(char c) { return c == '\\' || c == '/'; }

// The C runtime's errno after a failed call. Wine's _locking leaves errno at 0 for a lock
// held elsewhere, where Windows sets EACCES; a failure must never read as success.
int _crt_errno(int fallback) { return errno != 0 ? errno : fallback; }

}  // namespace

void close_quietly(int fd) noexcept { (void)::_close(fd); }

std::string default_hosts_path() {
  std::string root = "C:\\Windows";
  DWORD n = GetEnvironmentVariableW(L"SystemRoot", nullptr, 0);
  if (n > 1) {
    std::wstring value(n, L'\0');
    DWORD got = GetEnvironmentVariableW(L"SystemRoot", value.data(), n);
    if (got > 0 && got < n) {
      value.resize(got);
      root = _narrow(value);
    }
  }
  // An empty SystemRoot names no directory; the path would end up relative to the
  // current drive, so it counts as unset.
  if (!_is_separator(root.back())) root += '\\';
  return root + "System32\\drivers\\etc\\hosts";
}

Fd open_locked(const std::string& lock_path) {
  errno = 0;
  Fd fd(::_wopen(_widen(lock_path).c_str(), _O_RDWR | _O_CREAT | _NO_INHERIT_BINARY,
                 _S_IREAD | _S_IWRITE));
  if (!fd) throw_errno(_crt_errno(EACCES), lock_path);
  long long size = ::_filelengthi64(fd.get());
  if (size < 0) throw_errno(_crt_errno(EIO), lock_path);
  // The byte that the lock covers. A lock file that already has content is left alone.
  if (size == 0 && ::_write(fd.get(), "0", 1) != 1) throw_errno(_crt_errno(EIO), lock_path);
  if (::_lseeki64(fd.get(), 0, SEEK_SET) != 0) throw_errno(_crt_errno(EIO), lock_path);
  errno = 0;
  if (::_locking(fd.get(), _LK_NBLCK, 1) != 0) throw_errno(_crt_errno(EACCES), lock_path);
  return fd;
}

// Regular here means a disk file that is neither a directory nor a reparse point (the
// Windows form of a symbolic link); the reparse point itself is examined, not its target.
Status status_of(const std::string& path) {
  HANDLE h = CreateFileW(_widen(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) _throw_windows(GetLastError(), path);
  BY_HANDLE_FILE_INFORMATION info{};
  bool have_info = GetFileInformationByHandle(h, &info) != 0;
  DWORD info_error = have_info ? 0 : GetLastError();
  DWORD type = GetFileType(h);
  CloseHandle(h);
  if (!have_info) _throw_windows(info_error, path);
  Status st;
  st.regular = type == FILE_TYPE_DISK &&
               (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  return st;
}

std::string read_file(const std::string& path) {
  errno = 0;
  Fd fd(::_wopen(_widen(path).c_str(), _O_RDONLY | _NO_INHERIT_BINARY));
  if (!fd) throw_errno(_crt_errno(EACCES), path);
  std::string data;
  char buf[65536];
  for (;;) {
    int n = ::_read(fd.get(), buf, sizeof buf);
    if (n < 0) throw_errno(_crt_errno(EIO), path);
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

TempFile create_temp_beside(const std::string& hosts_path) {
  std::size_t sep = hosts_path.find_last_of("\\/");
  std::string dir = sep == std::string::npos ? "." : hosts_path.substr(0, sep);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device entropy;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  int err = EEXIST;
  // Exclusive creation never opens a name that exists; a collision just draws again.
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    std::string name = dir + "\\.morrowfen-";
    for (int i = 0; i < 12; ++i) name += kAlphabet[pick(entropy)];
    errno = 0;
    int fd = ::_wopen(_widen(name).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _NO_INHERIT_BINARY,
                      _S_IREAD | _S_IWRITE);
    if (fd >= 0) return {Fd(fd), name};
    err = _crt_errno(EACCES);
  }
  throw_errno(err, dir);
}

void write_and_sync(const Fd& fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    errno = 0;
    int n = ::_write(fd.get(), data.data(), chunk);
    if (n <= 0) throw_errno(_crt_errno(EIO), path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  errno = 0;
  if (::_commit(fd.get()) != 0) throw_errno(_crt_errno(EIO), path);
}

// ReplaceFileW carries the replaced file's security settings over; there is no owner or
// mode to copy by hand.
void copy_owner_and_mode(const Fd&, const Status&, const std::string&) {}

void close_checked(Fd& fd, const std::string& path) {
  errno = 0;
  if (::_close(fd.release()) != 0) throw_errno(_crt_errno(EIO), path);
}

void remove_quietly(const std::string& path) noexcept {
  try {
    (void)::_wunlink(_widen(path).c_str());
  } catch (...) {
    // A name that cannot be converted was never created.
  }
}

std::vector<std::vector<std::string>> flush_commands() { return {{"ipconfig", "/flushdns"}}; }

}  // namespace domain_hosts::platform
