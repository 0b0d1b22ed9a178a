/*
 * Turns supervision events into audit records and hands them to the OS log without making the
 * reporting thread wait for the write. The builders in the audit namespace only assemble fields.
 * AuditTrail queues the finished records under one mutex, and its single writer thread takes them
 * off in order and writes them with the mutex released. Records caused by a client first pass
 * AuditRateLimit, which has no lock of its own and relies on the trail's mutex. What the rate
 * limit or a full queue leaves out is counted, and the counts become records themselves.
 */
#include "service/hub/supervision/audit.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "service/hub/fatal.hpp"
#include "service/hub/supervision/log_buffer.hpp"

namespace orvane::hub {

namespace audit {

namespace {

// Windows event categories, one per kind of record (the message table's
// first entries).
enum Category : std::uint16_t { kServiceCategory = 1, kStartCategory = 2, kChildCategory = 3, kTrailCategory = 4 };

os::AuditRecord make(AuditEvent event, std::string_view name, Category category, os::AuditLevel level,
                     std::vector<os::AuditField> fields) {
  return os::AuditRecord{static_cast<std::uint16_t>(event), category, name, level, std::move(fields)};
}

// The three fields that lead a record caused by a client. The capacity of seven leaves room for
// the four that start_accepted, the longest, appends through with(), so the vector does not grow
// again.
std::vector<os::AuditField> client_fields(const os::ConnectionOwner& client) {
  std::vector<os::AuditField> fields;
  fields.reserve(7);
  fields.push_back({"CLIENT_USER", client_user(client)});
  // Process id 0 counts as not known, even when the owner itself was found.
  fields.push_back({"CLIENT_PID", client.known && client.process != 0 ? std::to_string(client.process) : "unknown"});
  fields.push_back({"CLIENT_EXE", client.known && !client.executable.empty()
                                      ? bounded_text(client.executable, kAuditPathLimit)
                                      : std::string("unknown")});
  return fields;
}

std::vector<os::AuditField> with(std::vector<os::AuditField> fields, std::vector<os::AuditField> more) {
  for (auto& field : more) fields.push_back(std::move(field));
  return fields;
}

}  // namespace

// Also the key AuditTrail::record limits by, so all clients without a known user share the one
// allowance of "unknown".
std::string client_user(const os::ConnectionOwner& client) {
  return client.known && !client.user.empty() ? bounded_text(client.user, kAuditPathLimit) : std::string("unknown");
}

// The size is judged after invalid bytes were replaced, and the mark comes on top of the limit.
// With a limit of 10, a text of 10 ASCII letters returns unchanged, while one of 12 becomes its
// first 10 and "...", 13 bytes in all.
std::string bounded_text(std::string_view text, std::size_t limit) {
  // One character (at most four bytes) past the limit tells whether the text
  // goes on beyond it.
  std::string kept = replace_invalid_utf8(text, limit + 4);
  if (kept.size() <= limit) return kept;
  kept = replace_invalid_utf8(kept, limit);
  kept += "...";
  return kept;
}

os::AuditRecord service_started(std::string_view version, std::string_view digest, std::int64_t size,
                                std::uint16_t port) {
  return make(AuditEvent::service_started, "service_started", kServiceCategory, os::AuditLevel::information,
              {{"VERSION", std::string(version)},
               {"DIGEST", std::string(digest)},
               {"SIZE", std::to_string(size)},
               {"PORT", std::to_string(port)}});
}

os::AuditRecord service_stopping() {
  return make(AuditEvent::service_stopping, "service_stopping", kServiceCategory, os::AuditLevel::information, {});
}

// Allocates, so it can throw when memory is short; the fatal path in service_main.cpp catches that
// and goes on without the record.
os::AuditRecord fatal_error(std::string_view reason) {
  return make(AuditEvent::fatal_error, "fatal_error", kServiceCategory, os::AuditLevel::error,
              {{"REASON", bounded_text(reason, kAuditPathLimit)}});
}

os::AuditRecord start_accepted(const os::ConnectionOwner& client, std::string_view path, std::string_view arg,
                               os::ImageSource image, std::uint32_t child_pid) {
  return make(AuditEvent::start_accepted, "start_accepted", kStartCategory, os::AuditLevel::information,
              with(client_fields(client),
                   {{"PATH", bounded_text(path, kAuditPathLimit)},
                    {"ARG", bounded_text(arg, kAuditArgLimit)},
                    {"IMAGE", image == os::ImageSource::in_place ? "in_place" : "private_copy"},
                    {"CHILD_PID", std::to_string(child_pid)}}));
}

os::AuditRecord start_refused(const os::ConnectionOwner& client, std::string_view path, std::string_view kind) {
  return make(AuditEvent::start_refused, "start_refused", kStartCategory, os::AuditLevel::warning,
              with(client_fields(client),
                   {{"PATH", bounded_text(path, kAuditPathLimit)}, {"REFUSAL", std::string(kind)}}));
}

os::AuditRecord launch_failed(const os::ConnectionOwner& client, std::string_view path, std::string_view failure,
                              int error) {
  return make(AuditEvent::launch_failed, "launch_failed", kStartCategory, os::AuditLevel::error,
              with(client_fields(client), {{"PATH", bounded_text(path, kAuditPathLimit)},
                                           {"FAILURE", std::string(failure)},
                                           {"ERROR", std::to_string(error)}}));
}

os::AuditRecord child_replaced(const os::ConnectionOwner& client, std::uint32_t child_pid) {
  return make(AuditEvent::child_replaced, "child_replaced", kChildCategory, os::AuditLevel::information,
              with(client_fields(client), {{"CHILD_PID", std::to_string(child_pid)}}));
}

// Carries no client fields, unlike child_replaced and stop.
os::AuditRecord child_ended(std::uint32_t child_pid, int exit_code) {
  return make(AuditEvent::child_ended, "child_ended", kChildCategory, os::AuditLevel::information,
              {{"CHILD_PID", std::to_string(child_pid)}, {"EXIT_CODE", std::to_string(exit_code)}});
}

// A child_pid of 0 means there was no child to stop and is written as "none".
os::AuditRecord stop(const os::ConnectionOwner& client, std::uint32_t child_pid) {
  return make(AuditEvent::stop, "stop", kChildCategory, os::AuditLevel::information,
              with(client_fields(client), {{"CHILD_PID", child_pid != 0 ? std::to_string(child_pid) : "none"}}));
}

// The user is taken as it comes, since record() passes a name client_user has already bounded.
// From take_ended it may also be "*", the key shared by the users beyond the tracked ones.
os::AuditRecord records_suppressed(std::string_view user, std::uint64_t count) {
  return make(AuditEvent::records_suppressed, "records_suppressed", kTrailCategory, os::AuditLevel::warning,
              {{"CLIENT_USER", std::string(user)}, {"COUNT", std::to_string(count)}});
}

os::AuditRecord records_dropped(std::uint64_t count) {
  return make(AuditEvent::records_dropped, "records_dropped", kTrailCategory, os::AuditLevel::warning,
              {{"COUNT", std::to_string(count)}});
}

}  // namespace audit

namespace {
// The key all users beyond kAuditUsersTracked share; no account is named so.
constexpr std::string_view kOtherUsers = "*";
}  // namespace

// A user's second starts with a record of theirs, not on the clock's tick. If the limit were 10,
// 13 records within one second would give 10 admitted and 3 suppressed; the first record after
// that second is admitted and returns the 3 in suppressed_before, unless take_ended has reported
// them already.
AuditRateLimit::Verdict AuditRateLimit::admit(std::string_view user, Clock::time_point now) {
  auto found = windows_.find(user);
  if (found == windows_.end()) {
    if (windows_.size() >= kAuditUsersTracked) {
      // Make room from the users whose second is over and owes no report.
      std::erase_if(windows_, [&](const auto& entry) {
        // Erasing a window that still holds a count would lose the count and leave owing_ above
        // zero for good.
        return entry.second.suppressed == 0 && now - entry.second.start >= std::chrono::seconds(1);
      });
    }
    // Still full, so the user falls back to the shared window. try_emplace keeps that window and
    // its counts if it exists already.
    if (windows_.size() >= kAuditUsersTracked) user = kOtherUsers;
    found = windows_.try_emplace(std::string(user), Window{now}).first;
  }
  Window& window = found->second;
  Verdict verdict;
  if (now - window.start >= std::chrono::seconds(1)) {
    verdict.suppressed_before = std::exchange(window.suppressed, 0);
    // owing_ is the number of windows whose suppressed count is not zero, so it changes only when
    // a count leaves zero or returns to it.
    if (verdict.suppressed_before > 0) --owing_;
    window = Window{now};
  }
  if (window.admitted < kAuditRecordsPerSecond) {
    ++window.admitted;
    verdict.admit = true;
  } else if (window.suppressed++ == 0) {
    ++owing_;
  }
  return verdict;
}

// Reports floods whose user sent nothing more, which admit would never see end. Setting the count
// to zero prevents a second report and lets admit erase the window; start and admitted stay until
// admit renews them.
std::vector<AuditRateLimit::Suppressed> AuditRateLimit::take_ended(Clock::time_point now) {
  std::vector<Suppressed> ended;
  for (auto& [user, window] : windows_) {
    if (window.suppressed > 0 && now - window.start >= std::chrono::seconds(1)) {
      ended.push_back({user, std::exchange(window.suppressed, 0)});
      --owing_;
    }
  }
  return ended;
}

AuditTrail::AuditTrail(std::unique_ptr<os::AuditLog> log) : log_(std::move(log)) {
  try {
    // Started in the body, when every member run() uses has been constructed.
    writer_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

AuditTrail::~AuditTrail() {
  {
    // Set under the mutex, so the writer cannot check its condition, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // run() returns only once the queue is empty, so this waits until the records still queued are
  // written, while log_ still exists.
  writer_.join();
}

// The caller must hold mutex_. A full queue refuses the new record and keeps the older ones.
// dropped_ is the lasting total, dropped_unreported_ the part the writer has yet to report;
// queued_ counts accepted records only, so that written_ can catch up with it.
void AuditTrail::enqueue(os::AuditRecord record) {
  if (queue_.size() >= kAuditQueueLimit) {
    ++dropped_;
    ++dropped_unreported_;
    return;
  }
  queue_.push_back(std::move(record));
  ++queued_;
}

void AuditTrail::record(const os::ConnectionOwner& client, os::AuditRecord record) {
  const std::string user = audit::client_user(client);
  {
    std::lock_guard lock(mutex_);
    // Read before admit, which may itself create the first debt; read afterwards, that case would
    // look like an old one and the sleeping writer would not be woken.
    const bool owed = limit_.owes_report();
    auto verdict = limit_.admit(user, AuditRateLimit::Clock::now());
    // Queued ahead of the new record, so the log shows the gap before what followed it.
    if (verdict.suppressed_before > 0) enqueue(audit::records_suppressed(user, verdict.suppressed_before));
    if (verdict.admit) {
      enqueue(std::move(record));
    } else if (owed) {
      return;  // the writer already wakes each second for the count
    }
  }
  // A new record, or the first suppressed one: the writer, which may sleep
  // without a time limit, must now wake for the count.
  changed_.notify_all();
}

// Not subject to the rate limit, though a full queue still drops the record.
void AuditTrail::record_service(os::AuditRecord record) {
  {
    std::lock_guard lock(mutex_);
    enqueue(std::move(record));
  }
  changed_.notify_all();
}

std::uint64_t AuditTrail::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void AuditTrail::flush_for_testing() {
  std::unique_lock lock(mutex_);
  // Every record queued is written, and so is the count of those dropped.
  changed_.wait(lock, [&] { return written_ == queued_ && dropped_unreported_ == 0; });
}

void AuditTrail::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Woken by a record; while a flood's count is owed, also once a second to
    // report the floods that ended. An idle trail sleeps.
    auto ready = [&] { return stopping_ || !queue_.empty(); };
    // The timed wait may end with nothing queued; the loop then looks for ended floods and,
    // finding none, waits again.
    if (limit_.owes_report()) {
      changed_.wait_for(lock, std::chrono::milliseconds(1000), ready);
    } else {
      changed_.wait(lock, [&] { return ready() || limit_.owes_report(); });
    }
    for (auto& ended : limit_.take_ended(AuditRateLimit::Clock::now())) {
      enqueue(audit::records_suppressed(ended.user, ended.count));
    }
    // Waits for room and skips enqueue, so that the report is never itself dropped. An empty queue
    // has room, so a pending count is also written before the thread ends.
    if (dropped_unreported_ > 0 && queue_.size() < kAuditQueueLimit) {
      queue_.push_back(audit::records_dropped(std::exchange(dropped_unreported_, 0)));
      ++queued_;
    }
    if (queue_.empty()) {
      if (stopping_) return;
      continue;
    }
    os::AuditRecord next = std::move(queue_.front());
    queue_.pop_front();
    // Released during the write, so a slow log does not block the threads that record; the queue
    // fills up instead.
    lock.unlock();
    log_->write(next);
    lock.lock();
    ++written_;
    // flush_for_testing waits on the same condition variable as the writer, hence notify_all
    // throughout: a single wake-up could reach the wrong one.
    changed_.notify_all();
  }
}

}  // namespace orvane::hub
