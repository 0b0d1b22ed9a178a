// Win32 implementation of the process-supervision OS services
// (service/hub/os/os_process.hpp): CreateFileW, CNG SHA-256, CreateProcessW from the
// held file's final path with an explicit inheritance list and a check of the
// suspended child's image, and an overlapped named pipe for standard error.
#include <windows.h>
#include <bcrypt.h>

#include <atomic>
#include <cstring>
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

void split_ticks(LARGE_INTEGER ticks, std::int64_t& sec, std::int64_t& nsec) {
  sec = ticks.QuadPart / 10'000'000;
  nsec = ticks.QuadPart % 10'000'000 * 100;
}

// The size, last write time and change time of an open file. The change time
// moves with every write and with every change of the file's names (a rename,
// a link made or removed), also when the writer sets the write time back.
Result<FileStamp> stamp_of(HANDLE h) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
    return fail(last_error());
  FileStamp stamp;
  stamp.size = standard.EndOfFile.QuadPart;
  split_ticks(basic.LastWriteTime, stamp.modified_sec, stamp.modified_nsec);
  split_ticks(basic.ChangeTime, stamp.changed_sec, stamp.changed_nsec);
  return stamp;
}

// Which file an open handle is: the volume's serial number and the 128-bit file
// id, or the 64-bit file index where the file system has no FILE_ID_INFO. Names
// do not enter into it.
struct FileIdentity {
  ULONGLONG volume = 0;
  unsigned char id[16] = {};
  bool operator==(const FileIdentity& other) const {
    return volume == other.volume && std::memcmp(id, other.id, sizeof id) == 0;
  }
};

Result<FileIdentity> identity_of(HANDLE h) {
  FileIdentity identity;
  FILE_ID_INFO info{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
    identity.volume = info.VolumeSerialNumber;
    std::memcpy(identity.id, info.FileId.Identifier, sizeof identity.id);
    return identity;
  }
  BY_HANDLE_FILE_INFORMATION by_handle{};
  if (!GetFileInformationByHandle(h, &by_handle)) return fail(last_error());
  identity.volume = by_handle.dwVolumeSerialNumber;
  DWORD index[2] = {by_handle.nFileIndexLow, by_handle.nFileIndexHigh};
  std::memcpy(identity.id, index, sizeof index);
  return identity;
}

// The path the system has for the open file, with every junction, symbolic link
// and mount point on the way resolved ("\\?\C:\dir\file.exe"). Launching by
// it leaves nothing on the path that someone could retarget after the open.
Result<std::wstring> final_path_of(HANDLE h) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail(last_error());
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n);  // n is the size needed, its terminator included
  }
}

// Whether the suspended `process` runs the held file, unchanged since its open:
// the image's file, opened by the name the system records for it, is the held
// file (by identity, not by name), and the held file's stamp is the one of the
// open. The stamp is read last: a rename that moved the held file away and back
// while the image was chosen moves its change time.
bool runs_held_file(HANDLE process, const VerifiedFile& file) {
  std::wstring image(32768, L'\0');
  DWORD length = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process, 0, image.data(), &length)) return false;
  image.resize(length);
  HANDLE opened = CreateFileW(image.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return false;
  OwnedHandle image_file(as_native(opened));
  auto image_identity = identity_of(opened);
  auto held_identity = identity_of(as_handle(file.native()));
  if (!image_identity || !held_identity || !(*image_identity == *held_identity)) return false;
  auto now = stamp_of(as_handle(file.native()));
  return now && *now == file.stamp();
}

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
  auto stamp = stamp_of(h);
  if (!stamp) return fail(stamp.error());
  return VerifiedFile(std::move(handle), std::string(path), *stamp);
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

// The process is created from the held file's final path, suspended, and goes
// on only when its image is the held file and that file is unchanged. Sharing
// keeps every Windows program from writing, renaming or deleting the held file,
// and the final path has nothing left to retarget; the check after the creation
// also covers what sharing does not bind (under Wine, Linux programs). A child
// that fails it is terminated before it has run an instruction.
Result<LaunchedChild, std::string> launch(const VerifiedFile& file, std::string_view arg) {
  HANDLE held = as_handle(file.native());
  auto stamp = stamp_of(held);
  if (!stamp || !(*stamp == file.stamp())) return Failure<std::string>{std::string(kFileChangedText)};
  auto program = final_path_of(held);
  if (!program) return launch_failure(static_cast<DWORD>(program.error().code));
  // The child's first argument stays the path the client named.
  std::wstring command_line = L"\"" + windows::to_utf16(file.path()) + L"\" ";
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
  BOOL created = CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr,
                                nullptr, &startup.StartupInfo, &info);
  DWORD e = created ? 0 : GetLastError();
  DeleteProcThreadAttributeList(list);
  if (!created) return launch_failure(e);
  // The child holds its own copies now; the service's copies of its ends close
  // when `input`, `output` and `error_write` go out of scope.
  Process child(as_native(info.hProcess), OwnedHandle(as_native(info.hThread)));
  bool verified = runs_held_file(info.hProcess, file);
  e = verified && ResumeThread(info.hThread) == static_cast<DWORD>(-1) ? GetLastError() : 0;
  if (!verified || e != 0) {
    (void)child.terminate();
    (void)child.wait();
    if (e != 0) return launch_failure(e);
    return Failure<std::string>{std::string(kFileChangedText)};
  }
  return LaunchedChild{std::move(child), PipeReader(std::move(error_read))};
}

}  // namespace orvane::os
