#include "service/hub/http/session.hpp"

#include <memory>

namespace orvane::hub {

namespace session_detail {

std::array<char, kReadChunk>& thread_read_buffer() {
  // Made by the first read that needs it, and left uninitialised: as a
  // thread_local array it would be zeroed at the start of every thread (the
  // waiting main thread and the pool threads too), 64 KiB each kept resident.
  thread_local std::unique_ptr<std::array<char, kReadChunk>> buffer;
  if (!buffer) buffer.reset(new std::array<char, kReadChunk>);
  return *buffer;
}

std::string& thread_write_buffer() {
  thread_local std::string buffer;
  return buffer;
}

}  // namespace session_detail

ConnectionRegistry::Admission ConnectionRegistry::admit() {
  std::lock_guard lock(mutex_);
  if (count_ >= cap_ + kLeavingSlack && leaving_ > 0) return Admission::Wait;
  if (count_ - leaving_ < cap_) return Admission::Admit;
  // Ordered by (when it last finished a request, zero for never; when it
  // arrived): never-finished ones first, the longest open first.
  Entry* victim = nullptr;
  std::chrono::steady_clock::rep victim_finished = 0;
  for (Entry* entry = head_; entry; entry = entry->next_) {
    if (entry->evicted_ || !entry->evictable_.load(std::memory_order_relaxed)) continue;
    auto finished = entry->finished_at_.load(std::memory_order_relaxed);
    if (!victim || finished < victim_finished || (finished == victim_finished && entry->arrival_ < victim->arrival_)) {
      victim = entry;
      victim_finished = finished;
    }
  }
  if (!victim) return Admission::Shed;
  victim->evicted_ = true;
  ++leaving_;
  victim->evict();
  return Admission::Admit;
}

void ConnectionRegistry::tick(std::chrono::steady_clock::time_point now) {
  now_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  for (Entry* entry = head_; entry; entry = entry->next_) {
    if (!entry->evicted_) entry->tick();
  }
}

void ConnectionRegistry::add(Entry& entry) {
  std::lock_guard lock(mutex_);
  entry.arrival_ = ++arrivals_;
  entry.next_ = head_;
  if (head_) head_->prev_ = &entry;
  head_ = &entry;
  ++count_;
}

void ConnectionRegistry::remove(Entry& entry) {
  std::lock_guard lock(mutex_);
  if (entry.prev_) entry.prev_->next_ = entry.next_;
  else head_ = entry.next_;
  if (entry.next_) entry.next_->prev_ = entry.prev_;
  --count_;
  if (entry.evicted_) --leaving_;
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

namespace {

// The connection's socket as this file's own type: the session's members are
// then this file's alone, and the compiler inlines them as freely as it would
// a class of its own here (each request runs through several of them).
struct SocketTransport : ConnectionSocket {
  explicit SocketTransport(ConnectionSocket&& socket) : ConnectionSocket(std::move(socket)) {}
};

}  // namespace

void start_session(ConnectionSocket&& socket, const RouteTable& table, BlockingPool& blocking, BlockingPool& starts,
                   std::shared_ptr<ConnectionRegistry> registry) {
  std::make_shared<Session<SocketTransport>>(SocketTransport(std::move(socket)), table, blocking, starts,
                                             std::move(registry))
      ->start();
}

}  // namespace orvane::hub
