// Test child for the Windows process runner. Its first argument picks what it does:
//   args FILE ARG...   writes each ARG, as CommandLineToArgvW parsed it, to FILE (UTF-8,
//                      each followed by a NUL byte) and exits 0
//   exit N             exits with status N
//   sleep FILE         writes its process id to FILE, then sleeps until killed
//   handle H NAME      exits 3 when H (a handle value in decimal) is open here on a file
//                      whose path ends with NAME, else 0
//   spawn FILE         starts this program again as "sleep FILE", waits until FILE holds
//                      that grandchild's process id, then sleeps until killed
//   write N            writes N bytes "x" on its standard output and exits 7
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

bool write_file(const wchar_t* path, const std::string& bytes) {
  HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size();
  CloseHandle(f);
  return ok;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) return 100;
  std::wstring mode = argv[1];
  if (mode == L"args") {
    std::string out;
    for (int i = 3; i < argc; ++i) out += narrow(argv[i]) + '\0';
    return write_file(argv[2], out) ? 0 : 101;
  }
  if (mode == L"exit") return static_cast<int>(wcstoul(argv[2], nullptr, 10));
  if (mode == L"sleep") {
    if (!write_file(argv[2], std::to_string(GetCurrentProcessId()))) return 101;
    Sleep(INFINITE);
    return 0;
  }
  if (mode == L"spawn") {
    std::wstring self(32768, L'\0');
    self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    std::wstring line = L"\"" + self + L"\" sleep \"" + argv[2] + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
      return 101;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    for (;;) {
      DWORD attributes = GetFileAttributesW(argv[2]);
      HANDLE f = attributes == INVALID_FILE_ATTRIBUTES
                     ? INVALID_HANDLE_VALUE
                     : CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
      LARGE_INTEGER size{};
      bool written = f != INVALID_HANDLE_VALUE && GetFileSizeEx(f, &size) && size.QuadPart > 0;
      if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
      if (written) break;
      Sleep(10);
    }
    Sleep(INFINITE);
    return 0;
  }
  if (mode == L"write") {
    unsigned long left = wcstoul(argv[2], nullptr, 10);
    const std::string chunk(4096, 'x');
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (left > 0) {
      DWORD n = 0;
      DWORD size = static_cast<DWORD>(left < chunk.size() ? left : chunk.size());
      if (!WriteFile(out, chunk.data(), size, &n, nullptr) || n == 0) return 101;
      left -= n;
    }
    return 7;
  }
  if (mode == L"handle") {
    auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(wcstoull(argv[2], nullptr, 10)));
    if (argc < 4) return 100;
    std::wstring name = argv[3];
    std::wstring path(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), 0);
    if (n == 0 || n >= path.size()) return 0;
    path.resize(n);
    return path.size() >= name.size() && path.ends_with(name) ? 3 : 0;
  }
  return 102;
}
