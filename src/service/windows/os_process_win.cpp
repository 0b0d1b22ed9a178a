// Win32 implementation of the process-supervision OS services
// (service/hub/os/os_process.hpp): CreateFileW, CNG SHA-256, CreateProcessW with an
// explicit inheritance list, and an overlapped named pipe for standard error.
#include <windows.h>
#include <bcrypt.h>

#include <atomic>
#include <string>
#include <vector>

#include "service/hub/os/os.hpp"
#include "service/hub/os/os_process.hpp"
#include "service/windows/text.hpp"

namespace orvane::os {

namespace {

HANDLE as_handle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }
NativeHandle as_native(HANDLE h) {
  return h == nullptr || h == INVALID_HANDLE_VALUE ? kNoHandle : reinterpret_cast<NativeHandle>(h);
}

Failure<std::string> launch_failure(DWORD code) {
  return Failure<std::string>{describe(OsError{static_cast<int>(code)})};
}

// Appends `arg` to a command line so that the CommandLineToArgvW rules yield it
// back unchanged as one argument: always quoted; backslashes are literal except
// in runs that end at a double quote, which are doubled, the quote escaped.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');  // the closing quote follows
  line += L'"';
}

// An inheritable duplicate of one of the service's standard handles, or none.
OwnedHandle inheritable_copy(DWORD which) {
  HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return OwnedHandle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return OwnedHandle();
  return OwnedHandle(as_native(copy));
}

// A byte pipe for the child's standard error: the service's end is overlapped and
// not inheritable; the child's end is synchronous and inheritable.
Result<std::pair<OwnedHandle, OwnedHandle>> error_pipe() {
  static std::atomic<unsigned long> counter{0};
  std::wstring name = L"\\\\.\\pipe\\orvane-stderr-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1));
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   8192, 8192, 0, nullptr);
  if (server == INVALID_HANDLE_VALUE) return fail(last_error());
  OwnedHandle read_end(as_native(server));
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE client = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (client == INVALID_HANDLE_VALUE) return fail(last_error());
  return std::pair{std::move(read_end), OwnedHandle(as_native(client))};
}

// One ReadFileEx in flight; the completion routine fills it in.
struct PendingRead {
  OVERLAPPED overlapped{};
  DWORD error = 0;
  DWORD bytes = 0;
  bool done = false;
};

VOID CALLBACK read_completed(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  auto* read = CONTAINING_RECORD(overlapped, PendingRead, overlapped);
  read->error = error;
  read->bytes = bytes;
  read->done = true;
}

bool is_end_of_stream(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF; }

}  // namespace

void OwnedHandle::reset() {
  if (handle_ != kNoHandle) CloseHandle(as_handle(handle_));
  handle_ = kNoHandle;
}

Result<VerifiedFile> VerifiedFile::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(OsError{ERROR_INVALID_NAME});
  std::wstring name = windows::to_utf16(path);
  // Read sharing only: while this handle is open nobody can write, rename or
  // delete the file, so the launch runs the bytes that were hashed.
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last_error());
  OwnedHandle handle(as_native(h));
  if (GetFileType(h) != FILE_TYPE_DISK) return fail(OsError{ERROR_INVALID_NAME});
  return VerifiedFile(std::move(handle), std::string(path), FileStamp{});
}

Result<std::size_t> VerifiedFile::read(std::span<unsigned char> buffer) {
  DWORD got = 0;
  if (!ReadFile(as_handle(handle_.get()), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail(OsError{static_cast<int>(e)});
  }
  return static_cast<std::size_t>(got);
}

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto state = std::make_unique<State>();
  NTSTATUS status = BCryptOpenAlgorithmProvider(&state->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) {
    state->algorithm = nullptr;
    return fail(OsError{static_cast<int>(status)});
  }
  status = BCryptCreateHash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) {
    state->hash = nullptr;
    return fail(OsError{static_cast<int>(status)});
  }
  return Sha256(std::move(state));
}

Result<void> Sha256::update(std::span<const unsigned char> bytes) {
  NTSTATUS status = BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(bytes.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(OsError{static_cast<int>(status)});
  return {};
}

Result<Sha256::Digest> Sha256::finish() {
  Digest digest{};
  NTSTATUS status = BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(OsError{static_cast<int>(status)});
  return digest;
}

Result<std::size_t> PipeReader::read(std::span<char> buffer) {
  for (;;) {
    PendingRead pending;
    if (!ReadFileEx(as_handle(handle_.get()), buffer.data(), static_cast<DWORD>(buffer.size()), &pending.overlapped,
                    read_completed)) {
      // Wine reports a closed writer here, synchronously, as well as in the
      // completion routine.
      DWORD e = GetLastError();
      if (is_end_of_stream(e)) return std::size_t{0};
      return fail(OsError{static_cast<int>(e)});
    }
    while (!pending.done) SleepEx(INFINITE, TRUE);
    if (pending.error == ERROR_SUCCESS) {
      if (pending.bytes > 0) return static_cast<std::size_t>(pending.bytes);
      continue;  // a zero-byte write by the child is not the end
    }
    if (is_end_of_stream(pending.error)) return std::size_t{0};
    if (pending.error == ERROR_OPERATION_ABORTED) continue;
    return fail(OsError{static_cast<int>(pending.error)});
  }
}

void Process::release() {
  if (id_ != kNoHandle) CloseHandle(as_handle(id_));
  id_ = kNoHandle;
}

Result<void> Process::terminate() {
  if (!TerminateProcess(as_handle(id_), 1)) return fail(last_error());
  return {};
}

Result<int> Process::wait() {
  if (WaitForSingleObject(as_handle(id_), INFINITE) == WAIT_FAILED) return fail(last_error());
  DWORD code = 0;
  if (!GetExitCodeProcess(as_handle(id_), &code)) return fail(last_error());
  return static_cast<int>(code);
}

Result<LaunchedChild, std::string> launch(const VerifiedFile& file, std::string_view arg) {
  std::wstring program = windows::to_utf16(file.path());
  std::wstring command_line = L"\"" + program + L"\" ";
  append_quoted(command_line, windows::to_utf16(arg));

  auto pipe = error_pipe();
  if (!pipe) return launch_failure(static_cast<DWORD>(pipe.error().code));
  auto [error_read, error_write] = std::move(*pipe);
  OwnedHandle input = inheritable_copy(STD_INPUT_HANDLE);
  OwnedHandle output = inheritable_copy(STD_OUTPUT_HANDLE);

  // The child inherits these handles and no other inheritable handle the service
  // may hold at the moment (another child's pipe end, a socket).
  HANDLE inherited[3];
  DWORD count = 0;
  for (const OwnedHandle* h : {&input, &output, &error_write})
    if (h->valid()) inherited[count++] = as_handle(h->get());
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_storage(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return launch_failure(GetLastError());
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, count * sizeof(HANDLE),
                                 nullptr, nullptr)) {
    DWORD e = GetLastError();
    DeleteProcThreadAttributeList(list);
    return launch_failure(e);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.valid() ? as_handle(input.get()) : nullptr;
  startup.StartupInfo.hStdOutput = output.valid() ? as_handle(output.get()) : nullptr;
  startup.StartupInfo.hStdError = as_handle(error_write.get());
  startup.lpAttributeList = list;
  PROCESS_INFORMATION info{};
  BOOL created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                &startup.StartupInfo, &info);
  DWORD e = created ? 0 : GetLastError();
  DeleteProcThreadAttributeList(list);
  if (!created) return launch_failure(e);
  // The child holds its own copies now; the service's copies of its ends close
  // when `input`, `output` and `error_write` go out of scope.
  return LaunchedChild{Process(as_native(info.hProcess), OwnedHandle(as_native(info.hThread))),
                       PipeReader(std::move(error_read))};
}

}  // namespace orvane::os
