// The connection registry without sessions: entries whose progress, user and
// output the test sets, and the choices the registry makes among them at the
// cap, for the starts' places and for the output held in all.
#include "service/hub/http/connection_registry.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace orvane::hub {
namespace {

using Clock = std::chrono::steady_clock;
using Admission = ConnectionRegistry::Admission;
Clock::time_point at(int seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

struct TestEntry : ConnectionRegistry::Entry {
  void progressed(int seconds) { set_progress_at(at(seconds)); }
  void holds(std::size_t bytes) { set_output_held(bytes); }
  void waits_on_peer() { set_settled(false); }
  void evict() override { ++evictions; }
  void tick() override {}
  int evictions = 0;
};

// A registry at `now`, and entries it lists; all are taken off at the end.
struct Fixture {
  explicit Fixture(std::size_t cap, int now = 100) : registry(cap) { registry.tick(at(now)); }
  ~Fixture() {
    for (TestEntry& e : entries) registry.remove(e);
  }
  // A connection of `user` opened at `opened`, that made progress at
  // `progress` if given.
  TestEntry& open(std::string user, int opened, std::optional<int> progress = std::nullopt) {
    TestEntry& e = entries.emplace_back();
    registry.add(e, user, at(opened));
    if (progress) e.progressed(*progress);
    return e;
  }
  // Admits a newcomer of `user`, listed as having just made progress (it is
  // spared) when admitted.
  Admission admit(std::string user = "") {
    Admission a = registry.admit(user);
    if (a == Admission::Admit) open(user, 100, 100);
    return a;
  }
  ConnectionRegistry registry;
  std::deque<TestEntry> entries;
};

TEST(ConnectionRegistry, AtTheCapTheLongestWithoutProgressGoesWhateverItsState) {
  Fixture f(5);
  TestEntry& spared = f.open("", 0, 97);   // a request completed 3 s ago
  TestEntry& held = f.open("", 3, 99);     // answered a second ago, but its stream never ended
  held.waits_on_peer();
  TestEntry& stale = f.open("", 1, 10);    // busy or idle: progress long ago
  TestEntry& never = f.open("", 50);       // opened at 50, no progress since
  TestEntry& older = f.open("", 2, 40);
  // Order: progress at 10, at 40, the one opened at 50, then the one waiting
  // on its peer; each only once.
  for (TestEntry* expected : {&stale, &older, &never, &held}) {
    ASSERT_EQ(f.admit(), Admission::Admit);
    EXPECT_EQ(expected->evictions, 1);
  }
  // Only connections that made progress within the last few seconds are left.
  EXPECT_EQ(f.registry.admit(""), Admission::Shed);
  EXPECT_EQ(spared.evictions, 0);
  // The evicted ones close, and a newcomer ends: room again, without evicting.
  for (TestEntry* e : {&stale, &older, &never, &held}) f.registry.remove(*e);
  f.registry.remove(f.entries.back());
  EXPECT_EQ(f.admit(), Admission::Admit);
  EXPECT_EQ(spared.evictions, 0);
}

TEST(ConnectionRegistry, AUserWithFewConnectionsIsNeverShedForOneWithMany) {
  Fixture f(6);
  std::vector<TestEntry*> attacker;
  for (int i = 0; i < 5; ++i) attacker.push_back(&f.open("65534", i, 99));  // all spared
  TestEntry& honest = f.open("1000", 0, 3);                                 // stale
  // The attacker's newcomers may only replace its own connections, never the
  // honest user's, however stale that one is: all of its own are spared.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.admit("65534"), Admission::Shed);
  EXPECT_EQ(honest.evictions, 0);
  // The honest user's newcomers are served: the attacker is over its share
  // (half the cap) and gives up connections, spared or not, stalest first.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(f.admit("1000"), Admission::Admit);
  EXPECT_EQ(attacker[0]->evictions + attacker[1]->evictions, 2);
  EXPECT_EQ(f.registry.share_of("65534").connections, 3u);
  EXPECT_EQ(f.registry.share_of("1000").connections, 3u);
  // At its share, the honest user's next newcomer replaces its own stale one;
  // the attacker, within its share now, keeps its spared connections.
  EXPECT_EQ(f.admit("1000"), Admission::Admit);
  EXPECT_EQ(honest.evictions, 1);
  EXPECT_EQ(f.registry.share_of("65534").connections, 3u);
}

// Evicted connections hold their descriptors until their close has run: past
// the cap by the slack, accepting waits for those closes instead of taking
// the descriptors the margin below the limit keeps.
TEST(ConnectionRegistry, AcceptingWaitsWhileEvictedConnectionsStillHoldTheirDescriptors) {
  Fixture f(2);
  std::size_t accepted = 0;
  // Each admission past the cap evicts an older one, still closing.
  while (f.registry.admit("") == Admission::Admit && accepted < 100) {
    f.open("", 100);
    ++accepted;
  }
  EXPECT_EQ(accepted, f.registry.cap() + ConnectionRegistry::kLeavingSlack);
  EXPECT_EQ(f.registry.admit(""), Admission::Wait);
  f.registry.remove(f.entries.front());  // one eviction's close has run
  f.registry.remove(f.entries.front());  // and again: nothing more
  EXPECT_EQ(f.registry.admit(""), Admission::Admit);
}

TEST(ConnectionRegistry, StartsWaitInBoundedPlaces) {
  Fixture f(64);
  // One per connection.
  TestEntry& one = f.open("7", 0);
  EXPECT_TRUE(f.registry.take_start(one));
  EXPECT_FALSE(f.registry.take_start(one));
  // A few per user.
  std::size_t taken = 1;
  while (taken < 2 * kStartsPerUser && f.registry.take_start(f.open("7", 0))) ++taken;
  EXPECT_EQ(taken, kStartsPerUser);
  // And a stated figure in all, over any number of users.
  for (int user = 0; user < 100 && f.registry.take_start(f.open("u" + std::to_string(user), 0)); ++user) ++taken;
  EXPECT_EQ(taken, kStartQueueLimit);
  // A place given back is free again; a closed connection takes none.
  f.registry.give_back_start(one);
  EXPECT_EQ(f.registry.share_of("7").starts, kStartsPerUser - 1);
  f.registry.remove(one);
  EXPECT_FALSE(f.registry.take_start(one));
  EXPECT_TRUE(f.registry.take_start(f.open("7", 0)));
}

TEST(ConnectionRegistry, OutputPastItsBoundEndsTheConnectionsHoldingTheMost) {
  constexpr std::size_t MiB = 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> held;  // user, output
    std::vector<bool> evicted;
  } cases[] = {
      {"under the bound", {{"1", 30 * MiB}, {"1", 30 * MiB}}, {false, false}},
      {"past it, one user: the largest until under",
       {{"1", 20 * MiB}, {"1", 25 * MiB}, {"1", 10 * MiB}, {"1", 15 * MiB}},
       {false, true, false, false}},
      {"a user past half while another holds some: its largest",
       {{"1", 20 * MiB}, {"1", 15 * MiB}, {"2", MiB}},
       {true, false, false}},
      {"past the bound: the user over its share first",
       {{"2", 30 * MiB}, {"1", 20 * MiB}, {"1", 21 * MiB}, {"1", 10 * MiB}},
       {false, false, true, false}},
  };
  for (const Case& c : cases) {
    Fixture f(64);
    std::vector<TestEntry*> entries;
    for (const auto& [user, bytes] : c.held) {
      entries.push_back(&f.open(user, 0));
      entries.back()->holds(bytes);
    }
    f.registry.tick(at(101));
    for (std::size_t i = 0; i < entries.size(); ++i)
      EXPECT_EQ(entries[i]->evictions, c.evicted[i] ? 1 : 0) << c.name << ", connection " << i;
  }
}

}  // namespace
}  // namespace orvane::hub
