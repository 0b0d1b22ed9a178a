// The native launch runs the verified descriptor itself and refuses a file that
// was written in between; these cases have no counterpart where sharing modes
// keep writers out.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../process_support.hpp"
#include "service/hub/os/os_process.hpp"
#include "service/hub/supervision/verification.hpp"

namespace orvane::os {
namespace {

TEST(PosixLaunch, FileWrittenAfterItsVerificationIsNotLaunched) {
  test::TempDir dir;
  auto path = dir / "demo";
  std::string bytes = test::read_file(test::demo_path());
  test::write_program(path, bytes);

  // Same size, and even the same bytes written back: the write itself counts.
  for (bool same_bytes : {false, true}) {
    auto file = hub::verify_executable(path.string(), test::hashing_gate());
    ASSERT_TRUE(file) << file.error();
    int w = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    char c = same_bytes ? bytes[100] : static_cast<char>(bytes[100] ^ 1);
    ASSERT_EQ(::pwrite(w, &c, 1, 100), 1);
    if (!same_bytes) {
      ASSERT_EQ(::pwrite(w, &bytes[100], 1, 100), 1);
    }
    ::close(w);
    auto child = launch(*file, "line:must not run");
    ASSERT_FALSE(child) << "same bytes: " << same_bytes;
    EXPECT_EQ(child.error(), LaunchFailure::changed());
  }
}

// Where the system refuses the trace that stops the child before its first
// instruction, a file to run in place runs from a copy made from the verified
// descriptor, and a file written since its verification does not run at all:
// nothing is checked after the child has started.
TEST(PosixLaunch, WithoutTheTraceAnInPlaceFileRunsFromACopy) {
  test::TempDir dir;
  auto path = dir / "demo";
  test::write_program(path, test::read_file(test::demo_path()));
  refuse_trace_for_testing(true);
  struct Reset {
    ~Reset() { refuse_trace_for_testing(false); }
  } reset;

  auto file = hub::verify_executable(path.string(), test::hashing_gate());
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->source(), ImageSource::in_place);
  auto child = launch(*file, "pid;wait");
  ASSERT_TRUE(child) << child.error();
  std::string line;
  char buffer[64];
  while (line.find('\n') == std::string::npos) {
    auto got = child->error_reader.read(buffer);
    ASSERT_TRUE(got && *got > 0);
    line.append(buffer, *got);
  }
  std::string exe(256, '\0');
  ssize_t n = ::readlink(("/proc/" + line.substr(5, line.find('\n') - 5) + "/exe").c_str(), exe.data(), exe.size());
  EXPECT_TRUE(child->process.terminate());
  EXPECT_TRUE(child->process.wait());
  ASSERT_GT(n, 0);
  exe.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(exe.starts_with("/memfd:demo")) << exe;

  auto written = hub::verify_executable(path.string(), test::hashing_gate());
  ASSERT_TRUE(written) << written.error();
  int w = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  std::string bytes = test::read_file(path);
  ASSERT_EQ(::pwrite(w, &bytes[100], 1, 100), 1);
  ::close(w);
  auto refused = launch(*written, "line:must not run");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LaunchFailure::changed());
}

TEST(PosixLaunch, FileHeldOpenForWritingIsNotLaunched) {
  test::TempDir dir;
  auto path = dir / "demo";
  test::write_program(path, test::read_file(test::demo_path()));
  int w = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  auto file = hub::verify_executable(path.string(), test::hashing_gate());
  ASSERT_TRUE(file) << file.error();
  auto child = launch(*file, "line:must not run");
  ::close(w);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), LaunchFailure::system(OsError{ETXTBSY}));
}


// The demo with its "argc=" text changed to "ARGC=": it runs like the demo, but
// its echo output tells it apart.
std::string patched_demo() {
  std::string bytes = test::read_file(test::demo_path());
  for (auto at = bytes.find("argc="); at != std::string::npos; at = bytes.find("argc=", at + 1))
    bytes.replace(at, 4, "ARGC");
  return bytes;
}

// Runs a launched child's echo to its end and returns what it wrote.
std::string echo_output(LaunchedChild& child) {
  std::string out;
  char buffer[256];
  for (;;) {
    auto got = child.error_reader.read(buffer);
    if (!got || *got == 0) break;
    out.append(buffer, *got);
  }
  (void)child.process.wait();
  return out;
}

// Sets the file's modification time back to `before`'s, as a writer covering its
// tracks would.
void restore_mtime(const std::filesystem::path& path, const struct stat& before) {
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// What happens to the path or the file between the verification's open and the
// launch. Changes of names and metadata leave the opened file's bytes alone, and
// those bytes run; any write to the opened file is refused, whatever the writer
// does to the times afterwards.
TEST(PosixLaunch, WhatRunsAfterTheFileOrItsPathChangedSinceTheOpen) {
  struct Case {
    const char* what;
    void (*change)(const std::filesystem::path& dir, const std::filesystem::path& path);
    bool launches;
  };
  const Case cases[] = {
      {"an identical copy renamed over the path",
       [](const auto& dir, const auto& path) {
         test::write_program(dir / "copy", test::read_file(test::demo_path()));
         std::filesystem::rename(dir / "copy", path);
       },
       true},
      {"the bad build renamed over the path",
       [](const auto& dir, const auto& path) {
         test::write_program(dir / "bad", patched_demo());
         std::filesystem::rename(dir / "bad", path);
       },
       true},
      {"the directory link on the path swapped to the bad build's directory",
       [](const auto& dir, const auto&) {
         std::filesystem::create_directory(dir / "bad");
         test::write_program(dir / "bad" / "demo", patched_demo());
         std::filesystem::create_directory_symlink(dir / "bad", dir / "link.new");
         std::filesystem::rename(dir / "link.new", dir / "link");
       },
       true},
      {"a hard link made and removed, the mode changed",
       [](const auto& dir, const auto& path) {
         std::filesystem::create_hard_link(path, dir / "other");
         std::filesystem::remove(dir / "other");
         std::filesystem::permissions(path, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
       },
       true},
      {"the same bytes written in place, the modification time set back",
       [](const auto&, const auto& path) {
         struct stat before{};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         std::string bytes = test::read_file(path);
         int w = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(w, 0);
         ASSERT_EQ(::pwrite(w, bytes.data() + 100, 1, 100), 1);
         ::close(w);
         restore_mtime(path, before);
       },
       false},
      {"bytes changed through a shared mapping and back, the modification time set back",
       [](const auto&, const auto& path) {
         struct stat before{};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         int w = ::open(path.c_str(), O_RDWR);
         ASSERT_GE(w, 0);
         void* map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, w, 0);
         ASSERT_NE(map, MAP_FAILED);
         auto* bytes = static_cast<unsigned char*>(map);
         bytes[100] ^= 1;
         bytes[100] ^= 1;
         ::munmap(map, 4096);
         ::close(w);
         restore_mtime(path, before);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    std::filesystem::create_directory(dir / "good");
    test::write_program(dir / "good" / "demo", test::read_file(test::demo_path()));
    std::filesystem::create_directory_symlink(dir / "good", dir / "link");
    auto path = dir / "link" / "demo";
    auto file = hub::verify_executable(path.string(), test::hashing_gate());
    ASSERT_TRUE(file) << file.error();
    c.change(dir.path(), dir / "good" / "demo");
    if (::testing::Test::HasFatalFailure()) return;
    auto child = launch(*file, "echo:x");
    if (!c.launches) {
      ASSERT_FALSE(child);
      EXPECT_EQ(child.error(), LaunchFailure::changed());
      continue;
    }
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(echo_output(*child), "argc=2 arg=6563686f3a78\n");  // "echo:x" in hex
  }
}

}  // namespace
}  // namespace orvane::os
