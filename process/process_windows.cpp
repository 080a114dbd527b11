// Windows branch of the process runner: CreateProcessW with a command line quoted so that
// the child's CommandLineToArgvW (and the C runtime's own parser, which follows the same
// rules) gives back exactly the argument vector we were handed. No shell is involved.
// The child runs in a job object of its own, so that a time-out ends whatever it started
// as well, the way a process group does on POSIX systems.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "process/describe.h"
#include "process/process.h"

namespace process {

void close_quietly(int fd) noexcept { (void)::_close(fd); }
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  // Invalid UTF-8 is not rejected here: the replacement character takes its place and the
  // program then fails to start or sees a changed argument, which the caller will notice.
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// "{system text} (error {code})"; Wine lacks the texts of some codes, hence the fallback.
std::string describe_error(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n != 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  std::string out = text.empty() ? "Windows error" : narrow(text);
  return out + " (error " + std::to_string(code) + ")";
}

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h = nullptr) : h_(h) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  void reset(HANDLE h) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// PATH only, never the current or the executable's directory, which CreateProcessW would
// search first for a bare name. A name with a directory part is taken as it is.
bool find_program(const std::wstring& name, std::wstring& found, DWORD& error) {
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    found = name;
    return true;
  }
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path_list(n, L'\0');
  if (n == 0 || GetEnvironmentVariableW(L"PATH", path_list.data(), n) == 0) {
    error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  path_list.resize(wcslen(path_list.c_str()));
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD m = SearchPathW(path_list.c_str(), name.c_str(), L".exe", static_cast<DWORD>(buf.size()),
                          buf.data(), nullptr);
    if (m == 0) {
      error = GetLastError();
      return false;
    }
    if (m < buf.size()) {
      buf.resize(m);
      found = buf;
      return true;
    }
    buf.assign(m, L'\0');
  }
}

// Quoting rules of CommandLineToArgvW: backslashes are literal unless they precede a
// double quote; 2n backslashes + quote give n backslashes and toggle quoting, 2n+1 give n
// backslashes and a literal quote. An argument is quoted whenever it is empty or holds
// white space or a quote, and its trailing backslashes are doubled before the closing quote.
std::wstring quote_arg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// The read end of the pipe that takes a child's standard output, and what came from it.
struct Capture {
  OwnedHandle pipe;
  std::size_t cap = 0;
  std::string kept;
  bool cut = false;

  // Reads what the pipe holds now, without waiting (an anonymous pipe has no non-blocking
  // read: only what PeekNamedPipe says is there is asked for). The first `cap` bytes are
  // kept, the rest is dropped. Closes the pipe at its end or on an error.
  void drain() {
    char buf[4096];
    while (pipe.valid()) {
      DWORD available = 0;
      if (!PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) {
        pipe.reset(nullptr);
        return;
      }
      if (available == 0) return;
      DWORD n = 0;
      if (!ReadFile(pipe.get(), buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) ||
          n == 0) {
        pipe.reset(nullptr);
        return;
      }
      const std::size_t take = std::min<std::size_t>(cap - kept.size(), n);
      kept.append(buf, take);
      if (take < n) cut = true;
    }
  }
};

// Waits for the process to end, at most `timeout`; with a capture, in short steps between
// which the pipe is emptied, so that a child that writes more than the pipe holds is not
// held up. Answers what WaitForSingleObject would.
DWORD wait_for(HANDLE proc, std::chrono::milliseconds timeout, Capture* capture) {
  long long ms = timeout.count();
  DWORD wait_ms = ms <= 0                                  ? 0
                  : ms >= static_cast<long long>(INFINITE) ? INFINITE - 1
                                                           : static_cast<DWORD>(ms);
  if (capture == nullptr) return WaitForSingleObject(proc, wait_ms);
  const ULONGLONG deadline = GetTickCount64() + wait_ms;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const DWORD step =
        now >= deadline ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 10));
    const DWORD waited = WaitForSingleObject(proc, step);
    capture->drain();
    if (waited != WAIT_TIMEOUT || now >= deadline) return waited;
  }
}

Result run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                 Capture* capture) {
  Result result;
  if (argv.empty()) {
    result.error = "empty command";
    return result;
  }
  const std::string& program = argv[0];

  std::wstring application;
  DWORD error = 0;
  if (!find_program(widen(program), application, error)) {
    result.error = "cannot start " + program + ": " + describe_error(error);
    return result;
  }

  std::wstring command_line;
  for (const std::string& arg : argv) {
    if (!command_line.empty()) command_line.push_back(L' ');
    command_line += quote_arg(widen(arg));
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle null_out(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
  if (!null_out.valid()) {
    result.error = "cannot start " + program + ": " + describe_error(GetLastError());
    return result;
  }
  // Our standard input is usually not inheritable; an inheritable duplicate is, and the
  // handle list below then passes exactly these handles and none of the others this
  // process holds (a leaked hosts-lock handle would keep the lock alive in the child).
  OwnedHandle in_copy;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in != nullptr && in != INVALID_HANDLE_VALUE) {
    HANDLE dup = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), in, GetCurrentProcess(), &dup, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
      in_copy.reset(dup);
    }
  }

  // The write end is inheritable, the read end stays ours; the parent's copy of the write
  // end is closed once the child has started, so that the pipe ends with the child.
  OwnedHandle out_write;
  if (capture != nullptr) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
      result.error = "cannot start " + program + ": " + describe_error(GetLastError());
      return result;
    }
    capture->pipe.reset(read_end);
    out_write.reset(write_end);
    if (!SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) {
      result.error = "cannot start " + program + ": " + describe_error(GetLastError());
      return result;
    }
  }

  std::vector<HANDLE> handles{null_out.get()};
  if (out_write.valid()) handles.push_back(out_write.get());
  if (in_copy.valid()) handles.push_back(in_copy.get());

  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    result.error = "cannot start " + program + ": " + describe_error(GetLastError());
    return result;
  }
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                 handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
    result.error = "cannot start " + program + ": " + describe_error(GetLastError());
    return result;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_copy.valid() ? in_copy.get() : nullptr;
  si.StartupInfo.hStdOutput = out_write.valid() ? out_write.get() : null_out.get();
  si.StartupInfo.hStdError = null_out.get();
  si.lpAttributeList = attrs;

  // Without a job (none can be made, or the system refuses a nested one) the time-out
  // still ends the child itself.
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));

  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts can run outside it.
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                      nullptr, &si.StartupInfo, &pi)) {
    result.error = "cannot start " + program + ": " + describe_error(GetLastError());
    return result;
  }
  OwnedHandle proc(pi.hProcess);
  OwnedHandle thread(pi.hThread);
  out_write.reset(nullptr);
  if (job.valid() && !AssignProcessToJobObject(job.get(), proc.get())) job.reset(nullptr);
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD resume_error = GetLastError();
    TerminateProcess(proc.get(), 1);
    WaitForSingleObject(proc.get(), INFINITE);
    result.error = "cannot start " + program + ": " + describe_error(resume_error);
    return result;
  }

  DWORD waited = wait_for(proc.get(), timeout, capture);
  if (waited != WAIT_OBJECT_0) {
    DWORD wait_error = waited == WAIT_FAILED ? GetLastError() : 0;
    if (job.valid()) TerminateJobObject(job.get(), 1);
    TerminateProcess(proc.get(), 1);
    WaitForSingleObject(proc.get(), INFINITE);
    result.error = waited == WAIT_TIMEOUT
                       ? timeout_text(argv, timeout)
                       : "cannot wait for " + program + ": " + describe_error(wait_error);
    return result;
  }
  DWORD code = 1;
  if (!GetExitCodeProcess(proc.get(), &code)) {
    result.error = "cannot read the exit status of " + program + ": " + describe_error(GetLastError());
    return result;
  }
  result.status = static_cast<int>(code);
  return result;
}

}  // namespace

Result run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  return run_child(argv, timeout, nullptr);
}

Captured run_capturing(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       std::size_t cap) {
  Capture capture;
  capture.cap = cap;
  Captured out;
  out.result = run_child(argv, timeout, &capture);
  out.output = std::move(capture.kept);
  out.cut = capture.cut;
  return out;
}

}  // namespace process
