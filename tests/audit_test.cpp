#include "service/hub/supervision/audit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording_audit_log.hpp"

namespace orvane::hub {
namespace {

using Level = os::AuditLevel;
using Fields = std::vector<std::pair<std::string_view, std::string>>;

const os::ConnectionOwner kClient{true, "1000", 321, "/usr/bin/curl"};
const os::ConnectionOwner kUnknown{};

// Each event: its id, category, name, level and fields in their order, which
// the Windows message table reads as %1, %2, ...
TEST(AuditRecords, EachEventHasItsIdLevelAndFields) {
  const std::string long_path = "/tmp/" + std::string(600, 'p');
  const struct Case {
    os::AuditRecord record;
    std::uint16_t id, category;
    std::string_view event;
    Level level;
    Fields fields;
  } cases[] = {
      {audit::service_started("1.0.0", "ab12", 4096, 47890), 1000, 1, "service_started", Level::information,
       {{"VERSION", "1.0.0"}, {"DIGEST", "ab12"}, {"SIZE", "4096"}, {"PORT", "47890"}}},
      {audit::service_stopping(), 1001, 1, "service_stopping", Level::information, {}},
      {audit::fatal_error("failed to spawn thread: x"), 1002, 1, "fatal_error", Level::error,
       {{"REASON", "failed to spawn thread: x"}}},
      {audit::start_accepted(kClient, "/opt/p x", "arg", os::ImageSource::private_copy, 77), 2000, 2,
       "start_accepted", Level::information,
       {{"CLIENT_USER", "1000"}, {"CLIENT_PID", "321"}, {"CLIENT_EXE", "/usr/bin/curl"}, {"PATH", "/opt/p x"},
        {"ARG", "arg"}, {"IMAGE", "private_copy"}, {"CHILD_PID", "77"}}},
      {audit::start_accepted(kUnknown, "p", std::string(300, 'a'), os::ImageSource::in_place, 5), 2000, 2,
       "start_accepted", Level::information,
       {{"CLIENT_USER", "unknown"}, {"CLIENT_PID", "unknown"}, {"CLIENT_EXE", "unknown"}, {"PATH", "p"},
        {"ARG", std::string(kAuditArgLimit, 'a') + "..."}, {"IMAGE", "in_place"}, {"CHILD_PID", "5"}}},
      {audit::start_refused(kClient, long_path, "size"), 2001, 2, "start_refused", Level::warning,
       {{"CLIENT_USER", "1000"}, {"CLIENT_PID", "321"}, {"CLIENT_EXE", "/usr/bin/curl"},
        {"PATH", long_path.substr(0, kAuditPathLimit) + "..."}, {"REFUSAL", "size"}}},
      {audit::launch_failed(kClient, "p", "system_error", 13), 2002, 2, "launch_failed", Level::error,
       {{"CLIENT_USER", "1000"}, {"CLIENT_PID", "321"}, {"CLIENT_EXE", "/usr/bin/curl"}, {"PATH", "p"},
        {"FAILURE", "system_error"}, {"ERROR", "13"}}},
      {audit::child_replaced(kClient, 77), 3000, 3, "child_replaced", Level::information,
       {{"CLIENT_USER", "1000"}, {"CLIENT_PID", "321"}, {"CLIENT_EXE", "/usr/bin/curl"}, {"CHILD_PID", "77"}}},
      {audit::child_ended(77, 137), 3001, 3, "child_ended", Level::information,
       {{"CHILD_PID", "77"}, {"EXIT_CODE", "137"}}},
      {audit::stop(kClient, 0), 3002, 3, "stop", Level::information,
       {{"CLIENT_USER", "1000"}, {"CLIENT_PID", "321"}, {"CLIENT_EXE", "/usr/bin/curl"}, {"CHILD_PID", "none"}}},
      {audit::records_suppressed("1000", 99980), 4000, 4, "records_suppressed", Level::warning,
       {{"CLIENT_USER", "1000"}, {"COUNT", "99980"}}},
      {audit::records_dropped(12), 4001, 4, "records_dropped", Level::warning, {{"COUNT", "12"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.record.event_id, c.id) << c.event;
    EXPECT_EQ(c.record.category, c.category) << c.event;
    EXPECT_EQ(c.record.event, c.event);
    EXPECT_EQ(c.record.level, c.level) << c.event;
    Fields fields;
    for (const auto& f : c.record.fields) fields.emplace_back(f.key, f.value);
    EXPECT_EQ(fields, c.fields) << c.event;
  }
}

TEST(AuditRecords, TextsAreCutAtACharacterBoundaryAndMadeValid) {
  const struct {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"", 8, ""},
      {"12345678", 8, "12345678"},
      {"123456789", 8, "12345678..."},
      {"1234567\xE2\x82\xAC", 8, "1234567..."},   // the euro sign would straddle the limit
      {"ab\xFF", 8, "ab\xEF\xBF\xBD"},             // ill-formed byte replaced, nothing cut
      {"a\nb=c \"d\"", 16, "a\nb=c \"d\""},        // escaping is the log's
  };
  for (const auto& c : cases) EXPECT_EQ(audit::bounded_text(c.in, c.limit), c.out) << c.in;
}

TEST(AuditRateLimit, AdmitsTheFigureAUserASecondThenCountsTheRest) {
  AuditRateLimit limit;
  const auto t0 = AuditRateLimit::Clock::time_point{} + std::chrono::hours(1);
  for (std::size_t i = 0; i < kAuditRecordsPerSecond; ++i) EXPECT_TRUE(limit.admit("1000", t0).admit) << i;
  EXPECT_FALSE(limit.owes_report());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.admit("1000", t0 + std::chrono::milliseconds(900)).admit);
  EXPECT_TRUE(limit.owes_report());
  // Another user has a count of its own.
  EXPECT_TRUE(limit.admit("1001", t0).admit);
  // Not a second yet: nothing to report.
  EXPECT_TRUE(limit.take_ended(t0 + std::chrono::milliseconds(999)).empty());

  // The next second: the user's first record comes after the report of the
  // five suppressed.
  auto next = limit.admit("1000", t0 + std::chrono::seconds(1));
  EXPECT_TRUE(next.admit);
  EXPECT_EQ(next.suppressed_before, 5u);
  EXPECT_EQ(limit.admit("1000", t0 + std::chrono::seconds(1)).suppressed_before, 0u);

  // A flood that ends is reported without a further record of its user.
  for (std::size_t i = 0; i < kAuditRecordsPerSecond + 3; ++i) limit.admit("1002", t0);
  auto ended = limit.take_ended(t0 + std::chrono::seconds(1));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].user, "1002");
  EXPECT_EQ(ended[0].count, 3u);
  EXPECT_TRUE(limit.take_ended(t0 + std::chrono::seconds(5)).empty());
  EXPECT_FALSE(limit.owes_report());
}

TEST(AuditRateLimit, UsersBeyondTheTrackedOnesShareOneCount) {
  AuditRateLimit limit;
  const auto t0 = AuditRateLimit::Clock::time_point{} + std::chrono::hours(1);
  for (std::size_t i = 0; i < kAuditUsersTracked; ++i) ASSERT_TRUE(limit.admit(std::to_string(i), t0).admit);
  std::size_t admitted = 0;
  for (std::size_t i = 0; i < 1000; ++i) admitted += limit.admit("new" + std::to_string(i), t0).admit;
  EXPECT_EQ(admitted, kAuditRecordsPerSecond);
  // Once their second is over, the tracked users make room for new ones.
  EXPECT_TRUE(limit.admit("later", t0 + std::chrono::seconds(2)).admit);
}

// A log whose writes wait until the test lets them go.
class HeldLog final : public os::AuditLog {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::size_t entered = 0;
    std::vector<os::AuditRecord> written;
  };
  explicit HeldLog(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void write(const os::AuditRecord& record) override {
    std::unique_lock lock(gate_->mutex);
    ++gate_->entered;
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [&] { return gate_->open; });
    gate_->written.push_back(record);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

TEST(AuditTrail, ASlowLogDropsAndCountsInsteadOfBlocking) {
  auto gate = std::make_shared<HeldLog::Gate>();
  AuditTrail trail(std::make_unique<HeldLog>(gate));
  trail.record_service(audit::service_stopping());
  {
    // The writer holds the first record in the log: the queue fills behind it.
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->entered == 1; });
  }
  const std::size_t extra = 10;
  for (std::size_t i = 0; i < kAuditQueueLimit + extra; ++i) trail.record_service(audit::child_ended(1, 0));
  EXPECT_EQ(trail.dropped(), extra);
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  trail.flush_for_testing();
  std::lock_guard lock(gate->mutex);
  ASSERT_EQ(gate->written.size(), 1 + kAuditQueueLimit + 1);
  EXPECT_EQ(gate->written.back(), audit::records_dropped(extra));
}

// The count of a flood that has ended is told although nothing follows it:
// the writer, asleep while nothing is owed, wakes for it.
TEST(AuditTrail, TheCountOfAnEndedFloodIsToldWithoutAFurtherRecord) {
  auto records = std::make_shared<test::RecordingAuditLog::Records>();
  AuditTrail trail(std::make_unique<test::RecordingAuditLog>(records));
  for (std::size_t i = 0; i < kAuditRecordsPerSecond + 2; ++i) trail.record(kClient, audit::stop(kClient, 0));
  // The second ends a second after the first record; allow for a busy machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<os::AuditRecord> written;
  while ((written = records->copy()).size() < kAuditRecordsPerSecond + 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(written.size(), kAuditRecordsPerSecond + 1);
  EXPECT_EQ(written.back(), audit::records_suppressed("1000", 2));
}

TEST(AuditTrail, AFloodOfOneUserLeavesTheLimitAndOneCount) {
  auto records = std::make_shared<test::RecordingAuditLog::Records>();
  {
    AuditTrail trail(std::make_unique<test::RecordingAuditLog>(records));
    for (int i = 0; i < 100000; ++i) trail.record(kClient, audit::start_refused(kClient, "p", "digest"));
    trail.record(kUnknown, audit::stop(kUnknown, 0));
    trail.flush_for_testing();
  }
  auto written = records->copy();
  // Within one second: the user's first records and the other user's; the
  // rest are counted, and told once their second is over (or at the next
  // record), so the trail holds at most a second's worth and a few counts.
  std::size_t refused = 0, counted = 0, stops = 0;
  for (const auto& r : written) {
    if (r.event == "start_refused") ++refused;
    if (r.event == "records_suppressed") counted += std::stoul(test::field(r, "COUNT"));
    if (r.event == "stop") ++stops;
  }
  EXPECT_GE(refused, kAuditRecordsPerSecond);
  EXPECT_LE(written.size(), 1000u) << "records of a 100,000-request flood";
  EXPECT_LE(refused + counted, 100000u);
  // The flood of one user leaves another's record alone.
  EXPECT_EQ(stops, 1u);
}

}  // namespace
}  // namespace orvane::hub
