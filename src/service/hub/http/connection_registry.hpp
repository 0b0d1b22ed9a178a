// The open connections, shared out by the local user that owns each one's
// client (thread-safe). It decides whether a connection just accepted is
// served and, at the cap, which open one goes to make room; it bounds the
// starts waiting for the starts' pool, and the output held unsent in all. Its
// tick(), once a second, has each connection check its time limits on its own
// worker: no connection keeps a timer of its own.
//
// Who goes at the cap: the connection that has gone longest without progress
// (no request completed, no body byte taken, no reply byte produced), whatever
// its state, taken from the user who holds the most connections. Only a
// connection that made progress within kProtectedFor and is between requests
// (or answering them) is spared, and not even that once its user holds more
// than its share of the cap while another user asks for room, or when all are
// spared and its user holds more than the newcomer's: a user with few
// connections is never shed because another holds many.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace orvane::hub {

// Connections that made progress this recently are not evicted for a newcomer
// (unless their user is over its share).
inline constexpr std::chrono::seconds kProtectedFor{5};
// The part of the connection cap, and of the output bound, one user may hold
// while other users want room: a half.
inline constexpr std::size_t kUserShareDivisor = 2;
// Starts handed off and not yet answered: one per connection, a few per user,
// and this many in all. The starts' pool runs one at a time (each replaces the
// child), so a longer queue only makes the last wait longer.
inline constexpr std::size_t kStartsPerConnection = 1;
inline constexpr std::size_t kStartsPerUser = 4;
inline constexpr std::size_t kStartQueueLimit = 16;
// Output held unsent by all connections together (session buffers, and what
// engines hold by reference): past it, the connections holding the most are
// ended, first those of a user over its share.
inline constexpr std::size_t kOutputBudget = 64 * 1024 * 1024;

class ConnectionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionRegistry(std::size_t cap) : cap_(cap), now_(Clock::now().time_since_epoch().count()) {}
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  struct UserShare {
    std::size_t connections = 0;  // open, not evicted
    std::size_t starts = 0;
    std::size_t output = 0;       // as of the last tick
    std::size_t entries = 0;      // listed, evicted or not: what keeps it in the map
  };

  class Entry {
   public:
    virtual ~Entry() = default;
    // Closes the connection soon, on its own worker. Called under the
    // registry's lock: it only posts.
    virtual void evict() = 0;
    // Has the connection check its time limits, on its own worker. Called
    // under the registry's lock: it only posts.
    virtual void tick() = 0;

   protected:
    // The engine made progress at `at`, read from the clock at that moment: a
    // time a tick late would rank it behind connections opened since.
    void set_progress_at(Clock::time_point at) {
      progress_at_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
      progressed_.store(true, std::memory_order_relaxed);
    }
    // Whether the connection is between requests or answering them (idle, or
    // busy with handed-off requests), not waiting on its peer for the rest of
    // a request or for the peer to take a reply: only then can recent progress
    // spare it. A stream never ended or a reply never read was answered once,
    // and must not shield a flood of such connections for kProtectedFor.
    void set_settled(bool settled) { settled_.store(settled, std::memory_order_relaxed); }
    // The output the connection holds unsent, its own and its engine's.
    void set_output_held(std::size_t bytes) { output_held_.store(bytes, std::memory_order_relaxed); }

   private:
    friend class ConnectionRegistry;
    // From its opening until its first progress, its opening time.
    std::atomic<Clock::rep> progress_at_{0};
    std::atomic<bool> progressed_{false};
    std::atomic<bool> settled_{true};
    std::atomic<std::size_t> output_held_{0};
    // Under the registry's lock:
    UserShare* user_ = nullptr;
    std::uint64_t arrival_ = 0;
    std::size_t starts_ = 0;
    bool listed_ = false;
    bool evicted_ = false;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
  };

  // What becomes of a connection just accepted.
  enum class Admission {
    Admit,  // it is served (at the cap, after another connection was told to close)
    Wait,   // it is held back a moment: evicted connections still hold their descriptors
    Shed,   // it is closed: no room, and every open connection is spared
  };
  // Decides, in one step under the lock, whether a connection just accepted
  // for `user` is served. Past the cap by kLeavingSlack connections that were
  // evicted and have not closed yet (the cap keeps a margin below the
  // descriptor limit), it waits until their closes have run; the caller waits
  // a bounded time, then sheds. Under the cap it is admitted; at the cap one
  // connection is evicted for it (see the top of this file), or it is shed.
  //
  // The admitted connection counts once it is added, a moment later on the
  // same thread: workers admitting at once may pass the cap by as many
  // connections as there are workers less one, which the margin covers.
  Admission admit(std::string_view user);
  static constexpr std::size_t kLeavingSlack = 16;

  // Lists a connection of `user` ("" for the unknown owner, one shared user),
  // opened at `opened`.
  void add(Entry& entry, std::string_view user, Clock::time_point opened);
  // Takes it off the list once its socket is closed (again: nothing).
  void remove(Entry& entry);

  // A place for one start of `entry`'s, or false when the connection, its
  // user or the service has as many waiting as it may.
  bool take_start(Entry& entry);
  void give_back_start(Entry& entry);

  // Ticks every connection (see Entry::tick), then ends those holding the most
  // output while the output held in all is over kOutputBudget or one user's
  // over its share of it; `now` becomes the time of coarse_now().
  void tick(Clock::time_point now);
  // The time of the last tick: what a new connection counts from, without a
  // clock read of its own.
  Clock::time_point coarse_now() const {
    return Clock::time_point(Clock::duration(now_.load(std::memory_order_relaxed)));
  }

  // The bytes sessions hold in writes under way, counted as they start and
  // end: past kOutputBudget no session produces more (the next tick ends the
  // largest holders, see tick()).
  void hold_output(std::size_t bytes) { output_in_writes_.fetch_add(bytes, std::memory_order_relaxed); }
  void release_output(std::size_t bytes) { output_in_writes_.fetch_sub(bytes, std::memory_order_relaxed); }
  bool output_over_budget() const { return output_in_writes_.load(std::memory_order_relaxed) > kOutputBudget; }

  std::size_t cap() const { return cap_; }
  std::size_t size() const;
  // The open connections and waiting starts of `user`.
  UserShare share_of(std::string_view user) const;

 private:
  // A spin lock: every connection takes it three times (to be admitted, added
  // and removed), for a few instructions each, and only an admission at the
  // cap and tick() hold it for long.
  class Lock {
   public:
    void lock() {
      while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() { flag_.clear(std::memory_order_release); }

   private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
  };

  // The connection to evict for a newcomer of `newcomer`'s user; with
  // `spare_recent`, none that is spared (see the top of this file), without,
  // only one of a user holding more connections than the newcomer's.
  Entry* choose_victim(const UserShare* newcomer, bool spare_recent) const;
  void evict_locked(Entry& entry);
  void forget_if_unused(Entry& entry);
  void shed_output();

  const std::size_t cap_;
  std::atomic<Clock::rep> now_;
  std::atomic<std::size_t> output_in_writes_{0};
  mutable Lock mutex_;
  Entry* head_ = nullptr;
  std::uint64_t arrivals_ = 0;
  std::size_t count_ = 0;    // entries listed
  std::size_t leaving_ = 0;  // entries evicted, still listed
  std::size_t starts_ = 0;
  std::unordered_map<std::string, UserShare> users_;  // node-based: entries point into it
};

}  // namespace orvane::hub
