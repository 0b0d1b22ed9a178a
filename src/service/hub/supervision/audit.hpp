// The audit trail: one record for each thing the service does for a client
// (a start accepted, refused or failed, a child replaced or ended, a stop) and
// for the service's own life (started, stopping, a fatal error), naming the
// local user and process that asked. Records are built by pure functions,
// limited per user, queued, and written to the system's log (os/audit_log.hpp)
// on a thread of the trail's own, so a request never waits for the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/hub/os/audit_log.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/os/sync.hpp"

namespace orvane::hub {

// The events, with the ids the Windows message table gives them
// (src/service/windows/audit_messages.mc; docs/audit.md lists them all).
// Their Windows event categories are 1 to 4 (service, start, child, audit
// trail), which the message table holds under those ids; so the events' ids
// start at 1000, a thousand for each category.
enum class AuditEvent : std::uint16_t {
  service_started = 1000,
  service_stopping = 1001,
  fatal_error = 1002,
  start_accepted = 2000,
  start_refused = 2001,
  launch_failed = 2002,
  child_replaced = 3000,
  child_ended = 3001,
  stop = 3002,
  records_suppressed = 4000,
  records_dropped = 4001,
};

// The most bytes of a start's path that a record keeps, and of its argument:
// a longer text is cut at a character boundary and ends in "...". A record
// never holds a request's body beyond these.
inline constexpr std::size_t kAuditPathLimit = 512;
inline constexpr std::size_t kAuditArgLimit = 256;

// How many records one user's requests may leave in a second; past it, the
// user's records are suppressed until the next second, and one record then
// says how many were.
inline constexpr std::size_t kAuditRecordsPerSecond = 20;

// How many users the limit tells apart at once; the users beyond share one
// count (the local accounts of a machine are far fewer).
inline constexpr std::size_t kAuditUsersTracked = 256;

// How many records wait for the log at most; further ones are dropped and
// counted, and one record then says how many were.
inline constexpr std::size_t kAuditQueueLimit = 1024;

// The records. Client fields: CLIENT_USER (uid in decimal, or SID), CLIENT_PID
// and CLIENT_EXE, each "unknown" when the owner of the connection is not known.
namespace audit {

os::AuditRecord service_started(std::string_view version, std::string_view digest, std::int64_t size,
                                std::uint16_t port);
os::AuditRecord service_stopping();
os::AuditRecord fatal_error(std::string_view reason);
os::AuditRecord start_accepted(const os::ConnectionOwner& client, std::string_view path, std::string_view arg,
                               os::ImageSource image, std::uint32_t child_pid);
os::AuditRecord start_refused(const os::ConnectionOwner& client, std::string_view path, std::string_view kind);
// `failure` is the launch failure's kind ("file_changed", "nul_in_arg", ...),
// `error` the system's error code (0 without one).
os::AuditRecord launch_failed(const os::ConnectionOwner& client, std::string_view path, std::string_view failure,
                              int error);
os::AuditRecord child_replaced(const os::ConnectionOwner& client, std::uint32_t child_pid);
os::AuditRecord child_ended(std::uint32_t child_pid, int exit_code);
// `child_pid` 0: the slot was empty.
os::AuditRecord stop(const os::ConnectionOwner& client, std::uint32_t child_pid);
os::AuditRecord records_suppressed(std::string_view user, std::uint64_t count);
os::AuditRecord records_dropped(std::uint64_t count);

// How a client's account reads in CLIENT_USER and in the limit's count.
std::string client_user(const os::ConnectionOwner& client);

// A text as a record keeps it: ill-formed UTF-8 replaced, cut at a character
// boundary to at most `limit` bytes, "..." appended when cut.
std::string bounded_text(std::string_view text, std::size_t limit);

}  // namespace audit

// The per-user limit: at most kAuditRecordsPerSecond records of a user in
// each second, counted from its first record. Pure: the caller says when.
class AuditRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  struct Verdict {
    bool admit = false;
    // Records of this user suppressed in its last second, to be reported
    // before the admitted one; 0 when none were.
    std::uint64_t suppressed_before = 0;
  };
  Verdict admit(std::string_view user, Clock::time_point now);

  struct Suppressed {
    std::string user;
    std::uint64_t count;
  };
  // Takes the counts of suppressed records of the users whose second is over,
  // so that a flood that ends is reported although its user sends no more.
  std::vector<Suppressed> take_ended(Clock::time_point now);

  // Whether some user's suppressed records are still to be reported.
  bool owes_report() const { return owing_ > 0; }

 private:
  struct Window {
    Clock::time_point start;
    std::size_t admitted = 0;
    std::uint64_t suppressed = 0;
  };
  std::map<std::string, Window, std::less<>> windows_;
  std::size_t owing_ = 0;  // windows whose suppressed count is above 0
};

// The trail: the limit, a bounded queue and the thread that writes it to the
// log. record() never waits for the log; a full queue drops the record.
class AuditTrail {
 public:
  explicit AuditTrail(std::unique_ptr<os::AuditLog> log);
  // Writes what is queued, then stops the writer.
  ~AuditTrail();
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;

  // A record of a request by `client`, counted against its user's limit.
  void record(const os::ConnectionOwner& client, os::AuditRecord record);
  // A record of the service's own, never limited.
  void record_service(os::AuditRecord record);

  // Records dropped for a full queue since the trail was made.
  std::uint64_t dropped() const;
  // Returns once every record queued has been written, and the count of
  // those dropped with them.
  void flush_for_testing();

 private:
  void enqueue(os::AuditRecord record);  // with mutex_ held
  void run();

  std::unique_ptr<os::AuditLog> log_;
  mutable os::Mutex mutex_;
  os::ConditionVariable changed_;
  AuditRateLimit limit_;                 // GUARDED_BY(mutex_)
  std::deque<os::AuditRecord> queue_;    // GUARDED_BY(mutex_)
  std::uint64_t dropped_ = 0;            // GUARDED_BY(mutex_)
  std::uint64_t dropped_unreported_ = 0; // GUARDED_BY(mutex_)
  std::uint64_t written_ = 0;            // GUARDED_BY(mutex_); records taken and written
  std::uint64_t queued_ = 0;             // GUARDED_BY(mutex_); records ever queued
  bool stopping_ = false;                // GUARDED_BY(mutex_)
  std::thread writer_;
};

}  // namespace orvane::hub
