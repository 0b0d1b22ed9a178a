// The connection's time limits as a table: each case is a connection's state
// second by second, and the second at which its first verdict falls.
#include "service/hub/http/time_policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace orvane::hub {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;

// The three counts are running totals, which the cases let grow with t, while held is the amount
// still waiting at that second. Counts left out are zero, so a case spells out only the ones it
// depends on.
ConnectionState state(Activity activity, std::uint64_t progress = 0, std::uint64_t in = 0, std::uint64_t out = 0,
                      std::size_t held = 0) {
  return {activity, progress, in, out, static_cast<std::size_t>(held)};
}

// The expected seconds follow from whole-second steps. In the 200 B/s case, 6200 bytes have come
// by second 31 and earn 12 s on top of the 20, so the deadline is 32 and the connection is kept.
// At second 32 the 6400 bytes still earn only 12, and the limit is reached.
TEST(TimePolicy, EveryStateHasADeadline) {
  struct Case {
    const char* name;
    // A function of the second rather than a fixed state, so that totals can grow and the activity
    // can change during a run.
    std::function<ConnectionState(std::uint64_t)> at;  // the state at second t
    std::optional<int> falls_at;                       // none: kept through the run
    Verdict verdict = Verdict::Keep;
  } cases[] = {
      {"idle from the start", [](auto) { return state(Activity::Idle); }, 60, Verdict::GoAway},
      {"idle, pinged every second (bytes, no progress)",
       [](auto t) { return state(Activity::Idle, 0, 17 * t); }, 60, Verdict::GoAway},
      {"idle, a request every 30 s", [](auto t) { return state(Activity::Idle, t / 30); }, std::nullopt},
      {"a head a byte a second", [](auto t) { return state(Activity::Head, 0, t); }, 20, Verdict::End},
      {"a body at 200 B/s: 20 s and one for every 500 bytes",
       [](auto t) { return state(Activity::Body, 0, 200 * t); }, 32, Verdict::End},
      {"a body at 600 B/s: ahead of the rate, not of the longest time",
       [](auto t) { return state(Activity::Body, 0, 600 * t); }, 60, Verdict::End},
      {"a fast body, then its reply, then idle",
       [](auto t) { return t < 3 ? state(Activity::Body, 0, MiB * t) : state(Activity::Idle, 1, 3 * MiB, 100); },
       63, Verdict::GoAway},
      {"busy with no progress (a held stream)", [](auto) { return state(Activity::Busy); }, 60, Verdict::GoAway},
      {"busy, progress every 10 s", [](auto t) { return state(Activity::Busy, t / 10); }, std::nullopt},
      {"a reply the peer's window holds back", [](auto) { return state(Activity::Sending, 1, 100, 0, 4 * KiB); }, 20,
       Verdict::End},
      {"a window opened 100 bytes a second, 4 KiB held",
       [](auto t) { return state(Activity::Sending, 1 + t, 100, 100 * t, 4 * KiB); }, 20, Verdict::End},
      {"a window opened 1 KiB a second, 4 KiB held: all that was held is taken",
       [](auto t) { return state(Activity::Sending, 1 + t, 100, KiB * t, 4 * KiB); }, std::nullopt},
      {"a reply never read", [](auto) { return state(Activity::Idle, 1, 100, 0, 256 * KiB); }, 20, Verdict::End},
      {"a reply read at 8 KiB/s",
       [](auto t) { return state(Activity::Idle, 1 + t, 100, 8 * KiB * t, 256 * KiB); }, 20, Verdict::End},
      {"a 6 MiB reply read at 1 MiB/s",
       [](auto t) {
         return t < 6 ? state(Activity::Idle, 1 + t, 100, MiB * t, 6 * MiB - MiB * t) : state(Activity::Idle, 7, 100, 6 * MiB);
       },
       66, Verdict::GoAway},
      {"a small reply taken in its window, another held after it",
       [](auto t) { return state(Activity::Idle, t, 100, t < 10 ? 0 : KiB, KiB); }, 40, Verdict::End},
      {"input without progress past the bound", [](auto t) { return state(Activity::Idle, 0, 2 * MiB * t); }, 1,
       Verdict::End},
      {"a fast body is not input without progress", [](auto t) { return state(Activity::Body, 0, 2 * MiB * t); }, 60,
       Verdict::End},
  };
  for (const Case& c : cases) {
    Clock::time_point opened{};
    // Each case gets its own policy, because the policy remembers progress and byte counts between
    // observations and would carry them into the next case.
    TimePolicy policy(opened);
    std::optional<int> fell;
    Verdict verdict = Verdict::Keep;
    // Stops at the first verdict, since only that one is checked. A case without a falls_at has to
    // be kept at all 201 observations, from second 0 through 200.
    for (int t = 0; t <= 200 && !fell; ++t) {
      TimeDecision d = policy.observe(c.at(t), opened + std::chrono::seconds(t));
      if (d.verdict != Verdict::Keep) {
        fell = t;
        verdict = d.verdict;
      } else {
        // A kept connection has to have a deadline strictly ahead of the present second; one equal
        // to it would already have been due.
        EXPECT_GT(d.deadline, opened + std::chrono::seconds(t)) << c.name << " at " << t;
      }
    }
    // Two empty optionals compare equal, so this line also covers the cases that must never fall.
    EXPECT_EQ(fell, c.falls_at) << c.name;
    EXPECT_EQ(verdict, c.verdict) << c.name;
  }
}

TEST(TimePolicy, TheDeadlineIsTheNearestLimit) {
  Clock::time_point opened{};
  TimePolicy policy(opened);
  auto at = [&](int s) { return opened + std::chrono::seconds(s); };
  // The head is first seen at second 1, which gives 1 + 20 = 21.
  EXPECT_EQ(policy.observe(state(Activity::Head, 0, 10), at(1)).deadline, at(21));
  // The head ends in a body: its own 20 s count from the change.
  EXPECT_EQ(policy.observe(state(Activity::Body, 0, 10), at(5)).deadline, at(25));
  // A reply held while it goes idle: the send window's end comes first.
  EXPECT_EQ(policy.observe(state(Activity::Idle, 1, 10, 0, 100), at(6)).deadline, at(26));
  // Nothing is held any more, so the idle limit decides. It counts from the progress seen at
  // second 6, not from this observation: 6 + 60 = 66.
  EXPECT_EQ(policy.observe(state(Activity::Idle, 1, 10, 100, 0), at(7)).deadline, at(66));
  // The observation at second 7 repeated the progress value 1, so it did not move the time of last
  // progress.
  EXPECT_EQ(policy.last_progress(), at(6));
}

}  // namespace
}  // namespace orvane::hub
