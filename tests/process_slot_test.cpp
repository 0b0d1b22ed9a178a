#include "service/hub/supervision/process_slot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process_support.hpp"
#include "recording_audit_log.hpp"
#include "service/hub/service_main.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/supervision/log_buffer.hpp"
#include "service/hub/supervision/verification.hpp"

namespace orvane::hub {
namespace {

using test::running_children;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A marker unique to this run of the test binary, so that lines of other tests'
// children in the shared log are never mistaken for this test's.
std::string marker(std::string_view name) {
  static std::atomic<int> counter{0};
  return std::string(name) + "-" + std::to_string(test::TempDir::process_id()) + "-" +
         std::to_string(counter.fetch_add(1));
}

// The owner a test's requests come from.
os::ConnectionOwner test_client() { return {true, "1000", 4242, "/usr/bin/test-client"}; }

// One service's supervision, its audit trail kept in memory.
struct Service {
  std::shared_ptr<test::RecordingAuditLog::Records> records = std::make_shared<test::RecordingAuditLog::Records>();
  ServiceSupervision supervision{std::make_unique<test::RecordingAuditLog>(records), hashing_slots()};

  std::string start(std::string arg, const os::ConnectionOwner& client = test_client()) {
    return supervision.start({test::demo_path(), std::move(arg)}, client);
  }
  // Starts a demo child that reports its process id and then waits; returns the id.
  int start_waiting_child() {
    std::string tag = marker("pid");
    EXPECT_EQ(start("line:" + tag + ";pid;wait"), "");
    return std::atoi(test::wait_for_prefixed(supervision.log_buffer(), tag, "pid: ").c_str());
  }
  // The records written so far, once those queued have been.
  std::vector<os::AuditRecord> audit_records() {
    supervision.audit().flush_for_testing();
    return records->copy();
  }
};

class ProcessSlotTest : public ::testing::Test {
 protected:
  Service service_;
  const os::ConnectionOwner client_ = test_client();

  std::string start(std::string arg) { return service_.start(std::move(arg)); }
  int start_waiting_child() { return service_.start_waiting_child(); }
  std::string stop_process() { return service_.supervision.stop(client_); }
  std::shared_ptr<const std::string> collect_logs() { return service_.supervision.logs(); }
  std::string start_process(StartParams params) { return service_.supervision.start(std::move(params), client_); }
  bool occupied() { return service_.supervision.slot().occupied_for_testing(); }
  bool wait_for_message(std::string_view text) { return test::wait_for_message(log(), text); }
  std::string wait_for_prefixed(std::string_view after, std::string_view prefix) {
    return test::wait_for_prefixed(log(), after, prefix);
  }
  const LogBuffer& log() { return service_.supervision.log_buffer(); }
};

// The texts a client reads for each way a launch fails, byte for byte.
TEST(LaunchFailureText, EachKindReadsAsTheClientSeesIt) {
  using os::LaunchFailure;
  const struct {
    LaunchFailure failure;
    std::string text;
  } cases[] = {
      {LaunchFailure::changed(), "the program file changed after it was verified"},
      {{os::LaunchFailureKind::copy_directory_unsafe, std::nullopt},
       "the directory for private program copies can be written by others than administrators"},
      {LaunchFailure::copy(OsError{2}), os::system_message(2) + " (os error 2)"},
      {LaunchFailure::system(OsError{5}), os::system_message(5) + " (os error 5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_failure_text(c.failure), c.text);
}

TEST_F(ProcessSlotTest, ChildStandardErrorReachesTheLog) {
  std::string tag = marker("hello");
  EXPECT_EQ(start("line:" + tag), "");
  EXPECT_TRUE(wait_for_message(tag));
}

TEST_F(ProcessSlotTest, RestartEndsTheFirstChildBeforeTheSecondRuns) {
  int first = start_waiting_child();
  ASSERT_THAT(running_children(), ElementsAre(first));

  ASSERT_EQ(start("pid;wait"), "");
  std::vector<int> after = running_children();
  ASSERT_THAT(after, SizeIs(1));
  EXPECT_NE(after[0], first);

  EXPECT_EQ(stop_process(), "");
  EXPECT_THAT(running_children(), IsEmpty());
}

TEST_F(ProcessSlotTest, StopWithoutChildOrWithAnEndedOne) {
  EXPECT_EQ(stop_process(), "");
  EXPECT_EQ(stop_process(), "");

  std::string tag = marker("gone");
  ASSERT_EQ(start("line:" + tag + ";exit:3"), "");
  ASSERT_TRUE(wait_for_message(tag));
  EXPECT_EQ(stop_process(), "");
  EXPECT_FALSE(occupied());
  EXPECT_THAT(running_children(), IsEmpty());
}

TEST_F(ProcessSlotTest, RefusedStartLeavesTheRunningChildAlone) {
  int pid = start_waiting_child();
  test::TempDir dir;
  std::string other = test::read_file(test::demo_path());
  other.back() ^= 1;  // the pinned size, so its digest is shown
  test::write_file(dir / "other", other);
  auto digest = file_digest_hex((dir / "other").string());
  ASSERT_TRUE(digest);
  std::string before = *collect_logs();
  EXPECT_EQ(start_process({(dir / "other").string(), "pid"}), refusal_message(*digest));
  EXPECT_THAT(running_children(), ElementsAre(pid));
  EXPECT_EQ(*collect_logs(), before);
}

TEST_F(ProcessSlotTest, ArgumentArrivesAsOneUnchangedArgument) {
  const std::string args[] = {
      "echo:",
      "echo:two words",
      "echo: leading and trailing ",
      "echo:\"quoted\"",
      "echo:say \"hi there\" now",
      "echo:C:\\path\\with\\backslashes",
      "echo:trailing backslash\\",
      "echo:two trailing\\\\",
      "echo:backslash before quote\\\"",
      "echo:\\\\\"\\\"\\",
      "echo:tab\tand\\ttext",
      "echo:caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E \xE6\x97\xA5\xE6\x9C\xAC",
      "echo:&|<>^%PATH%$HOME;*?",
  };
  for (const auto& arg : args) {
    ASSERT_EQ(start(arg), "") << arg;
    EXPECT_TRUE(wait_for_message("argc=2 arg=" + hex(arg))) << arg;
  }
}

TEST_F(ProcessSlotTest, StandardOutputIsNotCaptured) {
  std::string out = marker("stdout"), err = marker("stderr");
  ASSERT_EQ(start("out:" + out + ";line:" + err), "");
  ASSERT_TRUE(wait_for_message(err));
  EXPECT_EQ(collect_logs()->find(out), std::string::npos);
}

TEST_F(ProcessSlotTest, ChildLinesAreFramedIntoMessages) {
  std::string tag = marker("frame");
  // An empty line, CR LF, an ill-formed byte, and a last line without a line feed.
  ASSERT_EQ(start("line:" + tag + ";raw:\\n;raw:dos\\r\\n;raw:bad \\xff byte\\n;raw:no line feed"), "");
  auto seen = test::wait_for_log(log(), [](const auto& m) { return !m.empty() && m.back() == "no line feed"; });
  auto at = std::find(seen.begin(), seen.end(), tag);
  ASSERT_NE(at, seen.end());
  EXPECT_EQ(std::vector<std::string>(at + 1, seen.end()),
            (std::vector<std::string>{"", "dos", "bad \xEF\xBF\xBD byte", "no line feed"}));
}

TEST_F(ProcessSlotTest, LaunchFailureIsRepliedAndLoggedAfterTheOldChildEnded) {
  int pid = start_waiting_child();
  ASSERT_THAT(running_children(), ElementsAre(pid));
  std::string reply = start(std::string("line:x\0y", 8));
  EXPECT_EQ(reply, "nul byte found in provided data");
  EXPECT_TRUE(collect_logs()->ends_with("\n" + reply + "\n"));
  EXPECT_THAT(running_children(), IsEmpty());
  EXPECT_FALSE(occupied());
}

TEST_F(ProcessSlotTest, OverlappingStartsNeverRunTwoChildren) {
  constexpr int kStarters = 12;
  std::atomic<int> ready{0};
  std::atomic<bool> done{false};
  std::size_t most = 0;
  std::atomic<std::size_t> samples{0};
  // Samples the process table for as long as the starts overlap.
  std::thread sampler([&] {
    while (ready.load() < kStarters) std::this_thread::yield();
    while (!done.load()) {
      most = std::max(most, running_children().size());
      ++samples;
    }
  });
  std::vector<std::string> replies(kStarters);
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarters; ++i) {
    starters.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kStarters) std::this_thread::yield();
      replies[i] = start("wait");
    });
  }
  for (auto& t : starters) t.join();
  // One whole sample after the last start, which must see its child: in a slow
  // build the starts can all fall between the few samples taken meanwhile.
  for (std::size_t after = samples.load(); samples.load() < after + 2;) std::this_thread::yield();
  done = true;
  sampler.join();
  for (const auto& r : replies) EXPECT_EQ(r, "");
  EXPECT_GT(samples.load(), 0u);
  EXPECT_EQ(most, 1u) << samples.load() << " samples";
  EXPECT_THAT(running_children(), SizeIs(1));
  EXPECT_EQ(stop_process(), "");
  EXPECT_THAT(running_children(), IsEmpty());
}

// Nothing of supervision is process-wide: two services in one process each
// keep their own child, log and audit trail.
TEST(ServiceSupervision, TwoServicesInOneProcessAreIndependent) {
  Service first, second;
  int first_pid = first.start_waiting_child();
  int second_pid = second.start_waiting_child();
  ASSERT_NE(first_pid, second_pid);
  EXPECT_THAT(running_children(), ::testing::UnorderedElementsAre(first_pid, second_pid));

  std::string tag = marker("second-only");
  ASSERT_EQ(second.start("line:" + tag + ";wait"), "");
  ASSERT_TRUE(test::wait_for_message(second.supervision.log_buffer(), tag));
  EXPECT_EQ(first.supervision.logs()->find(tag), std::string::npos);
  // The second's restart ended its own child, never the first's.
  EXPECT_THAT(running_children(), ::testing::Contains(first_pid));
  EXPECT_THAT(running_children(), ::testing::Not(::testing::Contains(second_pid)));

  EXPECT_EQ(first.supervision.stop(test_client()), "");
  EXPECT_FALSE(first.supervision.slot().occupied_for_testing());
  EXPECT_TRUE(second.supervision.slot().occupied_for_testing());
  EXPECT_THAT(running_children(), SizeIs(1));

  auto events = [](const std::vector<os::AuditRecord>& records) {
    std::vector<std::string_view> names;
    for (const auto& r : records) names.push_back(r.event);
    return names;
  };
  EXPECT_THAT(events(first.audit_records()), ElementsAre("start_accepted", "stop", "child_ended"));
  EXPECT_THAT(events(second.audit_records()),
              ElementsAre("start_accepted", "child_replaced", "child_ended", "start_accepted"));
}

// Each thing the slot does for a client leaves its record, naming the client
// and the child as the client and the child see themselves.
TEST_F(ProcessSlotTest, EachOutcomeLeavesItsAuditRecord) {
  using test::field;
  int first = start_waiting_child();
  test::TempDir dir;
  std::string other = test::read_file(test::demo_path());
  other.back() ^= 1;
  test::write_file(dir / "other", other);
  ASSERT_NE(start_process({(dir / "other").string(), "pid"}), "");
  ASSERT_NE(start_process({(dir / "missing").string(), "pid"}), "");
  ASSERT_EQ(start(std::string("x\0y", 3)), std::string(kNulInArgText));
  ASSERT_EQ(stop_process(), "");

  auto records = service_.audit_records();
  ASSERT_EQ(records.size(), 7u);
  for (const auto& r : records) {
    if (r.event == "child_ended") continue;
    EXPECT_EQ(field(r, "CLIENT_USER"), "1000") << r.event;
    EXPECT_EQ(field(r, "CLIENT_PID"), "4242") << r.event;
    EXPECT_EQ(field(r, "CLIENT_EXE"), "/usr/bin/test-client") << r.event;
  }
  EXPECT_EQ(records[0].event, "start_accepted");
  EXPECT_EQ(field(records[0], "CHILD_PID"), std::to_string(first));
  EXPECT_EQ(field(records[0], "PATH"), test::demo_path());
  EXPECT_EQ(records[1].event, "start_refused");
  EXPECT_EQ(field(records[1], "REFUSAL"), "digest");
  EXPECT_EQ(records[2].event, "start_refused");
  EXPECT_EQ(field(records[2], "REFUSAL"), "unopened");
  EXPECT_EQ(field(records[2], "PATH"), (dir / "missing").string());
  EXPECT_EQ(records[3].event, "child_replaced");
  EXPECT_EQ(field(records[3], "CHILD_PID"), std::to_string(first));
  EXPECT_EQ(records[4].event, "child_ended");
  EXPECT_EQ(field(records[4], "CHILD_PID"), std::to_string(first));
  EXPECT_EQ(records[5].event, "launch_failed");
  EXPECT_EQ(field(records[5], "FAILURE"), "nul_in_arg");
  EXPECT_EQ(records[6].event, "stop");
  EXPECT_EQ(field(records[6], "CHILD_PID"), "none");
}

TEST_F(ProcessSlotTest, ChildInheritsOnlyItsStandardHandles) {
  test::InheritableHandles leaky;
  ASSERT_TRUE(leaky.valid());
  std::string tag = marker("handles");
  ASSERT_EQ(start("line:" + tag + ";handles"), "");
  EXPECT_EQ(wait_for_prefixed(tag, "handles: "), "0");
}

// The demo program with its "argc=" text changed to "ARGC=": a program that
// passes for the demo in every way but its output, and fails verification.
struct PatchedDemo {
  std::string original = test::read_file(test::demo_path());
  std::string patched = original;
  std::vector<std::size_t> offsets;
  PatchedDemo() {
    for (auto at = patched.find("argc="); at != std::string::npos; at = patched.find("argc=", at + 1)) {
      patched.replace(at, 4, "ARGC");
      offsets.push_back(at);
    }
  }
};

// Writes `content`'s bytes at `offsets` into the file in place, as another
// program would; false when the file cannot be opened for writing.
bool rewrite_in_place(const std::filesystem::path& file, const std::string& content,
                      const std::vector<std::size_t>& offsets) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) return false;
  for (std::size_t at : offsets) {
    f.seekp(static_cast<std::streamoff>(at));
    f.write(content.data() + at, 4);
  }
  return true;
}

TEST_F(ProcessSlotTest, FileRewrittenDuringStartsNeverRunsTheRewrittenBytes) {
  PatchedDemo demo;
  ASSERT_FALSE(demo.offsets.empty());
  test::TempDir dir;
  // The patched program does tell itself apart when it runs.
  test::write_program(dir / "patched.exe", demo.patched);
  {
    auto file = os::ProgramFile::open((dir / "patched.exe").string());
    ASSERT_TRUE(file);
    auto child = os::launch(*file, "echo:");
    ASSERT_TRUE(child) << child.error();
    std::string output;
    char buffer[256];
    for (;;) {
      auto got = child->error_reader.read(buffer);
      if (!got || *got == 0) break;
      output.append(buffer, *got);
    }
    (void)child->process.wait();
    EXPECT_TRUE(output.starts_with("ARGC=2 ")) << output;
  }

  auto target = dir / "target.exe";
  test::write_program(target, demo.original);
  std::atomic<bool> done{false};
  std::atomic<unsigned> rewrites{0};
  std::thread racer([&] {
    // Varying pauses land the rewrites in every phase of a start: before the
    // open, during the hashing, between the hashing and the launch. Every
    // eighth time the original bytes are back they stay for a while, long
    // enough for a whole start in a sanitized build, so starts get through too.
    unsigned n = 0;
    while (!done.load()) {
      if (rewrite_in_place(target, n % 2 ? demo.original : demo.patched, demo.offsets)) ++n;
      bool hold = n % 16 == 0;  // n even: the original bytes were written last
      std::this_thread::sleep_for(hold ? std::chrono::microseconds(150000)
                                       : std::chrono::microseconds(n * 397 % 3000));
    }
    rewrites = n;
  });
  int launched = 0, turned_away = 0;
  // At least 60 starts, and more (up to 400) until both outcomes have shown
  // up: how the rewrites and the starts interleave depends on the build and
  // the machine's load (under Wine a run of 60 starts has missed every rewrite).
  for (int i = 0; i < 60 || ((launched == 0 || turned_away == 0) && i < 400); ++i) {
    std::string arg = "echo:" + marker("race");
    if (!start_process({target.string(), arg}).empty()) {
      ++turned_away;  // refused, or found changed at the launch
      continue;
    }
    ++launched;
    std::string tail = " arg=" + hex(arg);
    auto seen = test::wait_for_log(log(), [&](const auto& m) {
      return std::any_of(m.begin(), m.end(), [&](const std::string& e) { return e.ends_with(tail); });
    });
    auto line = std::find_if(seen.begin(), seen.end(), [&](const std::string& e) { return e.ends_with(tail); });
    ASSERT_NE(line, seen.end()) << arg;
    EXPECT_EQ(*line, "argc=2" + tail);
  }
  done = true;
  racer.join();
  // Both outcomes happened: the racer did get in the way, and yet starts got through.
  EXPECT_GT(launched, 0);
  EXPECT_GT(turned_away, 0);
  EXPECT_GT(rewrites.load(), 0u);
}

}  // namespace
}  // namespace orvane::hub
