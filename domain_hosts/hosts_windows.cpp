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
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "domain_hosts/platform.h"

namespace domain_hosts::platform {

// Shared with replace_windows.cpp.
std::wstring widen(const std::string& s);
std::string narrow(const std::wstring& w);
[[noreturn]] void throw_windows(DWORD code, const std::string& path);

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                              static_cast<int>(s.size()), nullptr, 0);
  if (n == 0) throw_windows(GetLastError(), s);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                      w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// A Windows error code with the system's text for it: what() reads "{path}: {text}".
void throw_windows(DWORD code, const std::string& path) {
  throw std::system_error(static_cast<int>(code), std::system_category(), path);
}

namespace {

constexpr int NO_INHERIT_BINARY = _O_BINARY | _O_NOINHERIT;

bool is_separator(char c) { return c == '\\' || c == '/'; }

constexpr char TEMP_ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t TEMP_SUFFIX = 12;

std::string dir_of(const std::string& path) {
  std::size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? "." : path.substr(0, sep);
}

FileId id_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// Exactly the names create_temp_beside makes; the hosts file is spared even if it has
// that form. Names come lower-cased or not from the file system: both are ours.
bool temp_name(const std::wstring& name, const std::wstring& hosts_name) {
  const std::wstring prefix = L".morrowfen-";
  if (name.size() != prefix.size() + TEMP_SUFFIX || name.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    wchar_t c = name[i];
    if (!((c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9'))) return false;
  }
  return CompareStringOrdinal(name.c_str(), -1, hosts_name.c_str(), -1, TRUE) != CSTR_EQUAL;
}

// The C runtime's errno after a failed call. Wine's _locking leaves errno at 0 for a lock
// held elsewhere, where Windows sets EACCES; a failure must never read as success.
int crt_errno(int fallback) { return errno != 0 ? errno : fallback; }

}  // namespace


std::string default_hosts_path() {
  std::string root = "C:\\Windows";
  DWORD n = GetEnvironmentVariableW(L"SystemRoot", nullptr, 0);
  if (n > 1) {
    std::wstring value(n, L'\0');
    DWORD got = GetEnvironmentVariableW(L"SystemRoot", value.data(), n);
    if (got > 0 && got < n) {
      value.resize(got);
      root = narrow(value);
    }
  }
  // An empty SystemRoot names no directory; the path would end up relative to the
  // current drive, so it counts as unset.
  if (!is_separator(root.back())) root += '\\';
  return root + "System32\\drivers\\etc\\hosts";
}

Fd open_locked(const std::string& lock_path) {
  errno = 0;
  Fd fd(::_wopen(widen(lock_path).c_str(), _O_RDWR | _O_CREAT | NO_INHERIT_BINARY,
                 _S_IREAD | _S_IWRITE));
  if (!fd) throw_errno(crt_errno(EACCES), lock_path);
  long long size = ::_filelengthi64(fd.get());
  if (size < 0) throw_errno(crt_errno(EIO), lock_path);
  // The byte that the lock covers. A lock file that already has content is left alone.
  if (size == 0 && ::_write(fd.get(), "0", 1) != 1) throw_errno(crt_errno(EIO), lock_path);
  if (::_lseeki64(fd.get(), 0, SEEK_SET) != 0) throw_errno(crt_errno(EIO), lock_path);
  errno = 0;
  if (::_locking(fd.get(), _LK_NBLCK, 1) != 0) throw_errno(crt_errno(EACCES), lock_path);
  return fd;
}

// Regular here means a disk file that is neither a directory nor a reparse point (the
// Windows form of a symbolic link); the reparse point itself is examined, not its target.
Status status_of(const std::string& path) {
  HANDLE h =
      CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw_windows(GetLastError(), path);
  BY_HANDLE_FILE_INFORMATION info{};
  bool have_info = GetFileInformationByHandle(h, &info) != 0;
  DWORD info_error = have_info ? 0 : GetLastError();
  DWORD type = GetFileType(h);
  CloseHandle(h);
  if (!have_info) throw_windows(info_error, path);
  Status st;
  st.regular =
      type == FILE_TYPE_DISK &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  st.id = id_of(info);
  return st;
}

// The C runtime's open follows a reparse point; the identity of what it opened, compared
// with the status taken before, shows whether that was the file looked at.
Opened open_hosts(const std::string& path) {
  errno = 0;
  Fd fd(::_wopen(widen(path).c_str(), _O_RDONLY | NO_INHERIT_BINARY));
  if (!fd) throw_errno(crt_errno(EACCES), path);
  auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) throw_windows(GetLastError(), path);
  bool regular =
      GetFileType(h) == FILE_TYPE_DISK && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return {std::move(fd), regular, id_of(info)};
}

bool still_names(const std::string& path, const FileId& id) noexcept {
  try {
    HANDLE h =
        CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok && id_of(info) == id;
  } catch (...) {
    return false;  // a name that cannot be converted names nothing of ours
  }
}

std::string read_all(const Fd& fd, const std::string& path) {
  std::string data;
  char buf[65536];
  for (;;) {
    int n = ::_read(fd.get(), buf, sizeof buf);
    if (n < 0) throw_errno(crt_errno(EIO), path);
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

TempFile create_temp_beside(const std::string& hosts_path) {
  const std::string dir = dir_of(hosts_path);
  std::random_device entropy;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof TEMP_ALPHABET - 2);
  int err = EEXIST;
  // Exclusive creation never opens a name that exists; a collision just draws again.
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    std::string name = dir + "\\.morrowfen-";
    for (std::size_t i = 0; i < TEMP_SUFFIX; ++i) name += TEMP_ALPHABET[pick(entropy)];
    errno = 0;
    Fd fd(::_wopen(widen(name).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | NO_INHERIT_BINARY,
                   _S_IREAD | _S_IWRITE));
    if (fd) {
      BY_HANDLE_FILE_INFORMATION info{};
      if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(::_get_osfhandle(fd.get())),
                                      &info)) {
        DWORD code = GetLastError();
        fd.reset();
        remove_quietly(name);
        throw_windows(code, name);
      }
      return {std::move(fd), name, id_of(info)};
    }
    err = crt_errno(EACCES);
  }
  throw_errno(err, dir);
}

// Windows temporary files carry no owner worth comparing: the name and type decide.
void remove_stale_temps(const std::string& hosts_path, const Status&) noexcept {
  try {
    const std::wstring dir = widen(dir_of(hosts_path)) + L"\\";
    std::wstring hosts_name = widen(hosts_path);
    hosts_name.erase(0, hosts_name.find_last_of(L"\\/") + 1);  // npos + 1 == 0
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir + L".morrowfen-*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
      // DeleteFileW removes a reparse point itself, never its target; directories and
      // reparse points are no files of ours and stay.
      if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
              0 &&
          temp_name(found.cFileName, hosts_name))
        (void)DeleteFileW((dir + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
  } catch (...) {
    // A path that cannot be converted holds no files of ours.
  }
}

void write_and_sync(const Fd& fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    errno = 0;
    int n = ::_write(fd.get(), data.data(), chunk);
    if (n <= 0) throw_errno(crt_errno(EIO), path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  errno = 0;
  if (::_commit(fd.get()) != 0) throw_errno(crt_errno(EIO), path);
}

// ReplaceFileW carries the replaced file's security settings over; there is no owner or
// mode to copy by hand.
void copy_owner_and_mode(const Fd&, const Status&, const std::string&) {}

void close_checked(Fd& fd, const std::string& path) {
  errno = 0;
  if (::_close(fd.release()) != 0) throw_errno(crt_errno(EIO), path);
}

void remove_quietly(const std::string& path) noexcept {
  try {
    (void)::_wunlink(widen(path).c_str());
  } catch (...) {
    // A name that cannot be converted was never created.
  }
}

std::vector<std::vector<std::string>> flush_commands() { return {{"ipconfig", "/flushdns"}}; }

}  // namespace domain_hosts::platform
