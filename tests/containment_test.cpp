// Nothing that a client places beside a copy of the managed program runs with
// the service's rights: the program launches from a private copy unless its
// directory is one that only administrators (natively root) can write. Each
// planting form is shown twice: in a private directory, where it does load (so
// the fixture would catch the fault), and in a directory every user may write,
// where it never does and the launch still succeeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process_support.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/os/os_process.hpp"
#include "service/hub/supervision/process_slot.hpp"
#include "service/hub/supervision/verification.hpp"

#ifdef _WIN32
#include <aclapi.h>
#include <sddl.h>

#include "service/windows/text.hpp"
#else
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#endif

namespace orvane::os {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char* kProgram = "demo.exe";
constexpr const char* kPlugin = "orvane_plugin.dll";
#else
constexpr const char* kProgram = "demo";
constexpr const char* kPlugin = "orvane_plugin.so";
#endif

// Lets every local user add files to `dir` (or write the file `dir`), as in a
// folder a client made for itself. Natively the folder also belongs to an unprivileged user when the
// tests run as root.
void open_to_everyone(const fs::path& dir) {
#ifdef _WIN32
  PSECURITY_DESCRIPTOR sd = nullptr;
  const wchar_t* sddl = fs::is_directory(dir) ? L"D:P(A;OICI;FA;;;WD)" : L"D:P(A;;FA;;;WD)";
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  std::wstring name = dir.wstring();
  EXPECT_EQ(SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
#else
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);  // nobody
  }
#endif
}

// Opens `path` as a start does, reads it through (the hash's reads), and
// launches it with `script`; returns what it wrote to standard error by the
// time it ended, or the launch failure.
struct Run {
  ImageSource source = ImageSource::in_place;
  std::string output;
  int exit_code = -1;
};
Result<Run, std::string> open_hash_and_run(const fs::path& path, std::string_view script) {
  auto file = ProgramFile::open(path.string());
  if (!file) return Failure<std::string>{"open: " + describe(file.error())};
  if (!hub::file_digest_hex(*file)) return Failure<std::string>{std::string("read failed")};
  Run run;
  run.source = file->source();
  auto child = launch(*file, script);
  if (!child) return Failure<std::string>{hub::launch_failure_text(child.error())};
  char buffer[512];
  for (;;) {
    auto got = child->error_reader.read(buffer);
    if (!got || *got == 0) break;
    run.output.append(buffer, *got);
  }
  auto code = child->process.wait();
  run.exit_code = code ? *code : -1;
  return run;
}

// One way a client gets its code loaded by the program: what it places in the
// program's directory `dir`, what the program is asked to do, and the marker
// files whose presence shows that planted code ran.
struct Planting {
  const char* what;
  void (*place)(const fs::path& dir);
  const char* script;
  std::vector<const char*> markers;  // relative to the directory
};

void place_demo(const fs::path& dir) { test::write_program(dir / kProgram, test::read_file(test::demo_path())); }

void place_demo_and_plugin(const fs::path& dir) {
  place_demo(dir);
  test::write_file(dir / kPlugin, test::read_file(ORVANE_PLUGIN_PATH));
}

std::vector<Planting> plantings() {
  std::vector<Planting> cases = {
      {"a library the program loads by bare name", place_demo_and_plugin,
#ifdef _WIN32
       "load:orvane_plugin.dll",
#else
       "load:orvane_plugin.so",
#endif
       {"orvane_plugin.so.ran", "orvane_plugin.dll.ran"}},
  };
#ifdef _WIN32
  cases.push_back({"a library the program imports statically",
                   [](const fs::path& dir) {
                     test::write_program(dir / kProgram, test::read_file(ORVANE_STATIC_IMPORT_PROBE_PATH));
                     test::write_file(dir / kPlugin, test::read_file(ORVANE_PLUGIN_PATH));
                   },
                   "", {"orvane_plugin.dll.ran"}});
  cases.push_back({"an external manifest that loads the library from another folder",
                   [](const fs::path& dir) {
                     place_demo(dir);
                     fs::create_directory(dir / "elsewhere");
                     test::write_file(dir / "elsewhere" / kPlugin, test::read_file(ORVANE_PLUGIN_PATH));
                     std::string elsewhere = (dir / "elsewhere" / kPlugin).string();
                     test::write_file(dir / "demo.exe.manifest",
                                      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                      "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
                                      "  <assemblyIdentity type=\"win32\" name=\"demo\" version=\"1.0.0.0\"/>\n"
                                      "  <file name=\"orvane_plugin.dll\" loadFrom=\"" +
                                          elsewhere +
                                          "\"/>\n"
                                          "</assembly>\n");
                   },
                   "load:orvane_plugin.dll", {"elsewhere/orvane_plugin.dll.ran"}});
  cases.push_back({"an external manifest naming a private assembly folder",
                   [](const fs::path& dir) {
                     place_demo(dir);
                     fs::create_directory(dir / "planted.assembly");
                     test::write_file(dir / "planted.assembly" / kPlugin, test::read_file(ORVANE_PLUGIN_PATH));
                     test::write_file(dir / "planted.assembly" / "planted.assembly.manifest",
                                      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                      "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
                                      "  <assemblyIdentity type=\"win32\" name=\"planted.assembly\" "
                                      "version=\"1.0.0.0\" processorArchitecture=\"amd64\"/>\n"
                                      "  <file name=\"orvane_plugin.dll\"/>\n"
                                      "</assembly>\n");
                     test::write_file(dir / "demo.exe.manifest",
                                      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                                      "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
                                      "  <assemblyIdentity type=\"win32\" name=\"demo\" version=\"1.0.0.0\"/>\n"
                                      "  <dependency><dependentAssembly>\n"
                                      "    <assemblyIdentity type=\"win32\" name=\"planted.assembly\" "
                                      "version=\"1.0.0.0\" processorArchitecture=\"amd64\"/>\n"
                                      "  </dependentAssembly></dependency>\n"
                                      "</assembly>\n");
                   },
                   "load:orvane_plugin.dll", {"planted.assembly/orvane_plugin.dll.ran"}});
#endif
  return cases;
}

bool any_marker(const fs::path& dir, const Planting& p) {
  for (const char* marker : p.markers)
    if (fs::exists(dir / marker)) return true;
  return false;
}

// Each test runs with a current directory of its own: the service's (inherited
// by its children) holds no libraries, but the test's may (the build tree).
class Containment : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fs::current_path();
    fs::current_path(empty_.path());
  }
  void TearDown() override { fs::current_path(saved_); }

 private:
  test::TempDir empty_;
  fs::path saved_;
};

TEST_F(Containment, PlantedCodeRunsOnlyFromAPrivateDirectory) {
  for (const Planting& p : plantings()) {
    SCOPED_TRACE(p.what);
    {
      test::TempDir installed;  // made by this user, writable by nobody else
      p.place(installed.path());
      auto run = open_hash_and_run(installed / kProgram, p.script);
      ASSERT_TRUE(run) << run.error();
      EXPECT_EQ(run->source, ImageSource::in_place);
      EXPECT_TRUE(any_marker(installed.path(), p)) << "the fixture plants nothing that loads: " << run->output;
    }
    test::TempDir client;
    open_to_everyone(client.path());
    p.place(client.path());
    auto run = open_hash_and_run(client / kProgram, p.script);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->source, ImageSource::private_copy);
    EXPECT_FALSE(any_marker(client.path(), p)) << run->output;
    if (std::string_view(p.script).starts_with("load:")) {
      EXPECT_EQ(run->output, "not loaded: " + std::string(p.script + 5) + "\n");
    }
  }
}

// The copy holds exactly the bytes that were read: what the file turns into
// after its read does not run, even where it would be refused in place.
TEST_F(Containment, PrivateCopyRunsTheBytesThatWereRead) {
  test::TempDir client;
  open_to_everyone(client.path());
  place_demo(client.path());
  auto file = ProgramFile::open((client / kProgram).string());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->source(), ImageSource::private_copy);
  auto digest = hub::file_digest_hex(*file);
  ASSERT_TRUE(digest);
#ifndef _WIN32
  // Natively nothing holds writers off the original while it is open; in place
  // this write would stop the launch as a changed file.
  int w = ::open((client / kProgram).c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ASSERT_EQ(::pwrite(w, "\x7f", 1, 100), 1);
  ::close(w);
#endif
  auto child = launch(*file, "argv0");
  ASSERT_TRUE(child) << child.error();
  char buffer[512];
  std::string output;
  for (;;) {
    auto got = child->error_reader.read(buffer);
    if (!got || *got == 0) break;
    output.append(buffer, *got);
  }
  (void)child->process.wait();
#ifdef _WIN32
  // argv[0] names the copy, in the service's own directory.
  EXPECT_TRUE(output.starts_with("argv0: ")) << output;
  EXPECT_NE(output.find("\\launch\\"), std::string::npos) << output;
  EXPECT_TRUE(output.ends_with("\\demo.exe\n")) << output;
#else
  EXPECT_EQ(output, "argv0: demo\n");  // a memfd has no path: the program's name alone
#endif
}

// Which image a running child was made from: natively the inode of the
// executed file (a memfd for a copy), on Windows the image's path.
std::string image_of(const Process& process) {
#ifdef _WIN32
  wchar_t image[MAX_PATH];
  DWORD length = MAX_PATH;
  if (!QueryFullProcessImageNameW(reinterpret_cast<HANDLE>(process.native()), 0, image, &length)) return {};
  return windows::to_utf8(std::wstring(image, length));
#else
  struct stat st{};
  std::string exe = "/proc/" + std::to_string(process.native()) + "/exe";
  if (::stat(exe.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
#endif
}

// A copy launched under a pinned digest is kept: a later start of the same
// program (that digest, that file name) from any directory others can write
// runs it again and copies nothing while it reads; a start under no digest,
// another digest or another name writes a copy of its own, and the last copy
// launched is the one kept.
TEST_F(Containment, AKeptCopyRunsOnlyLaterStartsOfTheSameProgram) {
  test::TempDir first, second;
  for (const test::TempDir* dir : {&first, &second}) {
    open_to_everyone(dir->path());
    place_demo(dir->path());
  }
  const std::string renamed = std::string("renamed-") + kProgram;
  test::write_program(second / renamed, test::read_file(test::demo_path()));
  auto hashed = hub::file_digest_hex((first / kProgram).string());
  ASSERT_TRUE(hashed);
  const std::string digest = *hashed;
  struct Start {
    bool copied = false;  // the file was copied while it was read
    std::string image;
  };
  // Opens `path` under `pinned`, reads it through, launches it and ends it.
  auto start = [](const fs::path& path, std::string_view pinned) -> Result<Start, std::string> {
    auto file = ProgramFile::open(path.string(), pinned);
    if (!file) return Failure<std::string>{"open: " + describe(file.error())};
    if (file->source() != ImageSource::private_copy) return Failure<std::string>{std::string("ran in place")};
    Start s;
    s.copied = file->copy().has_value();
    if (s.copied == (file->kept_copy() != nullptr)) return Failure<std::string>{std::string("copy and kept copy")};
    if (!hub::file_digest_hex(*file)) return Failure<std::string>{std::string("read failed")};
    auto child = launch(*file, "wait");
    if (!child) return Failure<std::string>{hub::launch_failure_text(child.error())};
    s.image = image_of(child->process);
    (void)child->process.terminate();
    (void)child->process.wait();
    return s;
  };
  auto kept = start(first / kProgram, digest);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(kept->copied);
  ASSERT_FALSE(kept->image.empty());

  auto again = start(second / kProgram, digest);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->copied);
  EXPECT_EQ(again->image, kept->image);

  const struct {
    const char* what;
    fs::path path;
    std::string pinned;
  } fresh[] = {
      {"no digest", second / kProgram, ""},
      {"another digest", second / kProgram, std::string(64, '0')},
      {"another file name", second / renamed, digest},  // kept from here on
      {"the first name again", first / kProgram, digest},
  };
  for (const auto& c : fresh) {
    SCOPED_TRACE(c.what);
    auto run = start(c.path, c.pinned);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->copied);
    EXPECT_NE(run->image, kept->image);
  }
  auto last = start(first / kProgram, digest);
  ASSERT_TRUE(last) << last.error();
  EXPECT_FALSE(last->copied);
  // The copy kept goes with the test: its directory (on Windows) is removed.
  forget_kept_copy_for_testing();
}

#ifdef _WIN32
// The copies root of this test program: "launch" beside its executable.
fs::path copies_root() {
  wchar_t module[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
  return fs::path(std::wstring(module, n)).parent_path() / "launch";
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(dir, ignored)) out.push_back(e.path());
  return out;
}

// Outside Windows (a Linux process beside Wine) a write to the file could reach
// a running image: a program file that others may write runs from a copy even
// in a private folder.
TEST_F(Containment, ProgramFileOthersMayWriteRunsFromACopy) {
  test::TempDir installed;
  place_demo(installed.path());
  open_to_everyone(installed / kProgram);
  auto file = ProgramFile::open((installed / kProgram).string());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->source(), ImageSource::private_copy);
}

// A kept copy is checked by every launch like a new one: one whose stamp moved
// (here its write time, which anyone with the right to its attributes may set
// despite the read-only sharing) does not run, and the next start writes a new
// copy.
TEST_F(Containment, AKeptCopyThatChangedIsNotRunAgain) {
  test::TempDir client;
  open_to_everyone(client.path());
  place_demo(client.path());
  const fs::path program = client / kProgram;
  auto hashed = hub::file_digest_hex(program.string());
  ASSERT_TRUE(hashed);
  const std::string digest = *hashed;
  auto start = [&]() -> Result<LaunchedChild, LaunchFailure> {
    auto file = ProgramFile::open(program.string(), digest);
    if (!file) return Failure<LaunchFailure>{LaunchFailure::system(file.error())};
    if (auto read = hub::file_digest_hex(*file); !read) return Failure<LaunchFailure>{LaunchFailure::system(read.error())};
    return launch(*file, "wait");
  };
  auto end = [](LaunchedChild& child) {
    (void)child.process.terminate();
    (void)child.process.wait();
  };
  auto first = start();
  ASSERT_TRUE(first) << first.error();
  end(*first);
  auto kept = kept_copy_for_testing(digest, kProgram);
  ASSERT_NE(kept, nullptr);
  wchar_t held[MAX_PATH];
  DWORD length = GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(kept->image.handle.get()), held, MAX_PATH,
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  ASSERT_GT(length, 0u);
  ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
  std::wstring copy(held, length);
  kept.reset();
  HANDLE h = CreateFileW(copy.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  FILETIME then{0x12345678, 0x01d00000};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &then));
  CloseHandle(h);

  auto changed = start();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), LaunchFailure::changed());
  EXPECT_EQ(kept_copy_for_testing(digest, kProgram), nullptr);
  EXPECT_FALSE(fs::exists(fs::path(copy)));  // its directory went with it

  auto fresh = start();
  ASSERT_TRUE(fresh) << fresh.error();
  end(*fresh);
  forget_kept_copy_for_testing();
}

// A copy whose launch fails leaves nothing behind: its handle closes before
// its directory is removed, whether or not it was to be kept. A file of the
// pinned digest that is no executable image fails at the process's creation.
TEST_F(Containment, ACopyWhoseLaunchFailsLeavesNoDirectory) {
  test::TempDir client;
  open_to_everyone(client.path());
  const fs::path program = client / kProgram;
  test::write_file(program, "not an executable image");
  auto hashed = hub::file_digest_hex(program.string());
  ASSERT_TRUE(hashed);
  auto before = entries(copies_root());
  for (const std::string& pinned : {std::string(), *hashed}) {
    SCOPED_TRACE(pinned.empty() ? "no digest" : "pinned digest");
    auto file = ProgramFile::open(program.string(), pinned);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->copy().has_value());
    ASSERT_TRUE(hub::file_digest_hex(*file));
    auto child = launch(*file, "");
    ASSERT_FALSE(child);
    EXPECT_EQ(entries(copies_root()), before);
    EXPECT_EQ(kept_copy_for_testing(*hashed, kProgram), nullptr);
  }
}

TEST_F(Containment, CopyIsRemovedWhenItsChildHasEndedAndLeftoversAtStart) {
  test::TempDir client;
  open_to_everyone(client.path());
  place_demo(client.path());
  auto before = entries(copies_root());
  {
    auto file = ProgramFile::open((client / kProgram).string());
    ASSERT_TRUE(file);
    ASSERT_TRUE(hub::file_digest_hex(*file));
    auto child = launch(*file, "wait");
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(entries(copies_root()).size(), before.size() + 1);  // its copy, while it runs
    (void)child->process.terminate();
    (void)child->process.wait();
  }
  EXPECT_EQ(entries(copies_root()), before);
  // A copy whose child outlived an earlier run of the service.
  fs::create_directory(copies_root() / "1-0");
  test::write_file(copies_root() / "1-0" / "demo.exe", "left over");
  remove_leftover_copies();
  EXPECT_TRUE(entries(copies_root()).empty());
}

// Client paths that lead anywhere but to a file on a local fixed volume are
// refused from their text alone: nothing is opened. A pipe's server, the one
// that could see who connects, is never connected to.
TEST_F(Containment, PathsOutsideLocalFilesAreRefusedBeforeAnyOpen) {
  std::wstring pipe_name = L"\\\\.\\pipe\\orvane-containment-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 512,
                                   512, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  OVERLAPPED connect{};
  connect.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_FALSE(ConnectNamedPipe(server, &connect));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));

  const std::string refused[] = {
      windows::to_utf8(pipe_name),
      "\\\\.\\pipe\\x",
      "\\\\server\\share\\x.exe",
      "//server/share/x.exe",
      "\\\\?\\UNC\\server\\share\\x.exe",
      "\\\\.\\PhysicalDrive0",
      "\\\\?\\GLOBALROOT\\Device\\Null",
      test::demo_path() + ":stream",
      "NUL",
      "CON",
      "C:\\dir\\NUL",
  };
  for (const std::string& path : refused) {
    auto file = ProgramFile::open(path);
    EXPECT_FALSE(file) << path;
    if (!file) {
      EXPECT_EQ(file.error(), OsError{ERROR_BAD_PATHNAME}) << path;
    }
  }
  EXPECT_EQ(WaitForSingleObject(connect.hEvent, 100), static_cast<DWORD>(WAIT_TIMEOUT)) << "a client connected";
  CancelIo(server);
  CloseHandle(connect.hEvent);
  CloseHandle(server);
}
#else
// Only a regular file is ever opened for reading: a FIFO's writer never sees a
// reader (its non-blocking open fails with ENXIO), and a device is refused by
// its type without being opened.
TEST_F(Containment, OnlyRegularFilesAreOpenedForReading) {
  test::TempDir dir;
  auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* path : {fifo.c_str(), "/dev/null", "/dev/zero"}) {
    auto file = ProgramFile::open(path);
    EXPECT_FALSE(file) << path;
    if (!file) {
      EXPECT_EQ(file.error(), OsError{EINVAL}) << path;
    }
  }
  int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_EQ(writer, -1);
  EXPECT_EQ(errno, ENXIO) << "the FIFO was opened for reading";
  if (writer >= 0) ::close(writer);
}

// A process in a mount namespace of its own, in which `from` is bound over
// `over`; ended with the object. valid() is false when the system refused.
class MountNamespaceHolder {
 public:
  MountNamespaceHolder(const fs::path& from, const fs::path& over) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char bound = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount(from.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) == 0;
      if (::write(ready[1], &bound, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char bound = 0;
    valid_ = pid_ > 0 && ::read(ready[0], &bound, 1) == 1 && bound;
    ::close(ready[0]);
  }
  ~MountNamespaceHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  MountNamespaceHolder(const MountNamespaceHolder&) = delete;
  MountNamespaceHolder& operator=(const MountNamespaceHolder&) = delete;
  bool valid() const { return valid_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool valid_ = false;
};

// The program and its library placed in `dir`, the program then given `owner`
// (65534: nobody) and `mode`.
fs::path program_with(const fs::path& dir, uid_t owner, mode_t mode) {
  place_demo_and_plugin(dir);
  fs::path program = dir / kProgram;
  EXPECT_EQ(::chown(program.c_str(), owner, owner), 0);
  EXPECT_EQ(::chmod(program.c_str(), mode), 0);
  return program;
}

std::string identity_of(const struct stat& st) { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino); }

// A program runs in place only when nobody but root can still change it or
// what its path names: the open file is root's, writable by nobody else, on a
// file system that enforces that, and its path, looked up again, names it.
// Each case names the pinned program (with the library beside it where it has
// a directory) as a client may; where the file does not pass, the child runs
// from the private copy (its image is never the client's file) and loads
// nothing from beside it.
TEST_F(Containment, NothingAClientCanStillChangeRunsInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: files of another user, a mount namespace";
  // What a case leaves running while its start is made.
  struct Scene {
    OwnedHandle memfd;  // held open for writing, as the client would
    std::unique_ptr<MountNamespaceHolder> holder;
  };
  struct Case {
    const char* what;
    // Prepares the program under `dir` (root's, 0755) and returns the path a
    // client names.
    fs::path (*prepare)(const fs::path& dir, Scene& scene);
    bool in_place;
  };
  const Case cases[] = {
      {"an installed program in a folder only root may enter",
       [](const fs::path& dir, Scene&) {
         EXPECT_EQ(::chmod(dir.c_str(), 0700), 0);
         return program_with(dir, 0, 0755);
       },
       true},
      {"a writable memfd of the client's, named by /proc/<pid>/fd/<n>",
       [](const fs::path&, Scene& scene) {
         int fd = ::memfd_create(kProgram, MFD_CLOEXEC);
         scene.memfd = OwnedHandle(fd);
         std::string bytes = test::read_file(test::demo_path());
         EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
         EXPECT_EQ(::fchmod(fd, 0755), 0);  // root's and writable by nobody else, as far as its mode says
         return fs::path("/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd));
       },
       false},
      {"a user's file in a folder of root's",
       [](const fs::path& dir, Scene&) { return program_with(dir, 65534, 0755); }, false},
      {"a file its group may write", [](const fs::path& dir, Scene&) { return program_with(dir, 0, 0775); }, false},
      {"a file anyone may write", [](const fs::path& dir, Scene&) { return program_with(dir, 0, 0757); }, false},
      // The path the system reports for the opened file is the namespace's;
      // here it names the installed program of the same name in root's folder.
      {"a path under /proc/<pid>/root/ of a process in another mount namespace",
       [](const fs::path& dir, Scene& scene) {
         fs::create_directory(dir / "installed");
         fs::create_directory(dir / "theirs");
         place_demo_and_plugin(dir / "installed");
         place_demo_and_plugin(dir / "theirs");
         scene.holder = std::make_unique<MountNamespaceHolder>(dir / "theirs", dir / "installed");
         if (!scene.holder->valid()) return fs::path();  // no CAP_SYS_ADMIN here
         return fs::path("/proc/" + std::to_string(scene.holder->pid()) + "/root") /
                (dir / "installed" / kProgram).relative_path();
       },
       false},
  };
  const std::string plugin(kPlugin);
  std::string not_made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    Scene scene;
    fs::path path = c.prepare(dir.path(), scene);
    if (::testing::Test::HasFailure()) return;
    if (path.empty()) {
      not_made += std::string(not_made.empty() ? "" : "; ") + c.what;
      continue;
    }
    struct stat client_file{};
    ASSERT_EQ(::stat(path.c_str(), &client_file), 0);
    auto file = ProgramFile::open(path.string());
    ASSERT_TRUE(file) << describe(file.error());
    ASSERT_TRUE(hub::file_digest_hex(*file));
    EXPECT_EQ(file->source(), c.in_place ? ImageSource::in_place : ImageSource::private_copy);
    auto child = launch(*file, "load:" + plugin + ";wait");
    ASSERT_TRUE(child) << child.error();
    std::string output;
    char buffer[512];
    while (output.find('\n') == std::string::npos) {
      auto got = child->error_reader.read(buffer);
      if (!got || *got == 0) break;
      output.append(buffer, *got);
    }
    std::string image = image_of(child->process);
    (void)child->process.terminate();
    (void)child->process.wait();
    ASSERT_FALSE(image.empty());
    if (c.in_place) {
      EXPECT_EQ(image, identity_of(client_file));
      EXPECT_EQ(output, "loaded: " + plugin + "\n");
    } else {
      EXPECT_NE(image, identity_of(client_file));
      EXPECT_EQ(output, "not loaded: " + plugin + "\n");
    }
  }
  if (!not_made.empty()) GTEST_SKIP() << "the system could not make: " << not_made;
}
#endif

}  // namespace
}  // namespace orvane::os
