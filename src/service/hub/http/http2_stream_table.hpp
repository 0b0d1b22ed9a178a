// The streams of one HTTP/2 connection: the records of the open ones, kept for
// reuse once closed, and what is known of the closed ones without a record.
// No nghttp2 session here: the engine asks nghttp2 whether a stream is open.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "service/hub/http/engine.hpp"
#include "service/hub/routes/reply.hpp"

namespace orvane::hub::http2 {

// Where a stream's request and its reply stand. A stream moves forward only.
enum class Phase : std::uint8_t {
  Head,     // its header block is arriving
  Body,     // an accepted start stream: its DATA is the body, and it holds a place
  Routed,   // routed, handed off, refused or reset here: `request` is spent, no reply submitted
  Replied,  // its reply has been submitted
  Sent,     // ... and the reply's last frame sent
};

// Per-stream state, reached through the stream's user data in the session.
struct Stream {
  // Makes the record that of a new stream, keeping its storage.
  void open(std::int32_t stream_id) {
    id = stream_id;
    request.id = stream_id;
    request.head.clear();
    request.body.clear();
    request.match = {};
    request.body_lease.reset();
    phase = Phase::Head;
    reply = Reply{};
    sent = unsent = 0;
    head_only = remote_ended = over_limit = false;
    dropped = 0;
    head_fields = 0;
    head_fault = 0;
  }

  std::int32_t id = 0;
  PendingRequest request;
  Phase phase = Phase::Head;
  Reply reply;
  std::size_t sent = 0;
  std::size_t unsent = 0;  // of the reply's body, not yet given to nghttp2
  // Facts that hold beside the phase: the method, fixed at the headers and
  // still needed once the head has gone with a handed-off request; the
  // client's side of the stream, which ends before or after the reply,
  // whatever the phase; and why an answered stream is to be reset.
  bool head_only = false;      // a HEAD request: the reply has no body bytes
  bool remote_ended = false;   // the client has ended its side
  bool over_limit = false;     // its body outgrew kStartBodyLimit: reset once the reply is out
  std::size_t dropped = 0;     // DATA bytes that nobody reads
  std::size_t head_fields = 0;  // of its header block, other than pseudo-header ones
  std::uint16_t head_fault = 0;  // 414 or 431 once the header block broke a limit: its fields are dropped
  std::chrono::steady_clock::time_point body_deadline;  // while collecting: when the body is overdue
  Stream* prev = nullptr;      // in the list of open streams, or of spare ones (next only)
  Stream* next = nullptr;
};

// The records of the open streams, linked in a list; closed ones are kept for
// reuse (up to kSpareStreams), so that a stream's texts reuse the storage of an
// earlier stream's.
class StreamTable {
 public:
  // Closed stream records kept for reuse, at most: enough for a client's usual
  // number of concurrent requests.
  static constexpr std::size_t kSpareStreams = 32;

  StreamTable() = default;
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;
  ~StreamTable() {
    for (Stream* list : {open_, spare_}) {
      while (Stream* stream = list) {
        list = stream->next;
        delete stream;
      }
    }
  }

  // The record of a new stream, a spare one when there is one.
  Stream* open(std::int32_t id) {
    Stream* stream = spare_;
    if (stream) {
      spare_ = stream->next;
      --spare_count_;
    } else {
      stream = new Stream;
    }
    stream->open(id);
    stream->prev = nullptr;
    stream->next = open_;
    if (open_) open_->prev = stream;
    open_ = stream;
    return stream;
  }

  // Takes the record of a closed stream out of the list, keeping it for reuse
  // without its large storage.
  void close(Stream* stream) {
    if (stream->prev) stream->prev->next = stream->next;
    else open_ = stream->next;
    if (stream->next) stream->next->prev = stream->prev;
    stream->request.body_lease.reset();
    if (spare_count_ == kSpareStreams) {
      delete stream;
      return;
    }
    // A large body is not kept for a later stream.
    if (stream->request.body.capacity() > 4096) stream->request.body = std::string();
    stream->reply = Reply{};
    stream->next = spare_;
    spare_ = stream;
    ++spare_count_;
  }

  Stream* first() const { return open_; }
  bool empty() const { return open_ == nullptr; }

 private:
  Stream* open_ = nullptr;   // every stream not yet closed
  Stream* spare_ = nullptr;  // closed ones, for reuse
  std::size_t spare_count_ = 0;
};

// Closed streams. nghttp2 keeps no record of them (a record per request would
// grow with every request a long-lived connection carries), so frames on them
// are judged from each frame header before nghttp2 reads the frame: every
// client stream id up to the highest one opened that nghttp2 does not hold open
// is closed.
class ClosedStreams {
 public:
  enum class Verdict : std::uint8_t { Pass, StreamClosed, ProtocolError };

  // A frame of `type` (END_STREAM as `ends`) on client stream `id`, odd and
  // positive; `is_open` tells whether nghttp2 holds the stream open.
  template <class IsOpen>
  Verdict judge(std::uint8_t type, bool ends, std::int32_t id, IsOpen&& is_open) {
    constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3;
    if (id > highest_) {
      if (type == kHeaders) opened(id);
      return Verdict::Pass;  // idle, or opened by this frame
    }
    if (is_open(id)) return Verdict::Pass;
    if (auto at = std::find(reset_by_us_.begin(), reset_by_us_.end(), id); at != reset_by_us_.end()) {
      if (ends || type == kRstStream) reset_by_us_.erase(at);
      return Verdict::Pass;  // nghttp2 drops it
    }
    if (type == kData) return Verdict::StreamClosed;
    if (type == kHeaders) return was_skipped(id) ? Verdict::ProtocolError : Verdict::StreamClosed;
    return Verdict::Pass;  // PRIORITY, WINDOW_UPDATE and RST_STREAM may still arrive on a closed stream
  }

  // A stream this side reset while the client was still sending.
  void reset_by_us(std::int32_t id) {
    reset_by_us_.push_back(id);
    if (reset_by_us_.size() > kResetLimit) reset_by_us_.pop_front();
  }

 private:
  void opened(std::int32_t id) {
    std::int32_t next = highest_ == 0 ? 1 : highest_ + 2;
    if (id > next && skipped_.size() < kSkippedLimit) skipped_.emplace_back(next, id - 2);
    highest_ = id;
  }

  bool was_skipped(std::int32_t id) const {
    return std::any_of(skipped_.begin(), skipped_.end(), [id](const auto& r) { return r.first <= id && id <= r.second; });
  }

  std::int32_t highest_ = 0;  // highest client stream id opened by HEADERS
  // Ids the client passed over (implicitly closed, never opened), as ranges; a
  // HEADERS frame reusing one is an unexpected stream id rather than a closed
  // stream. Bounded: ids skipped beyond it count as used ones.
  static constexpr std::size_t kSkippedLimit = 16;
  std::vector<std::pair<std::int32_t, std::int32_t>> skipped_;
  // Streams this side reset while the client was still sending: frames of
  // theirs that were already under way are dropped, not errors. Forgotten when
  // the client ends or resets the stream, or when the list is full.
  static constexpr std::size_t kResetLimit = 1024;
  std::deque<std::int32_t> reset_by_us_;
};

}  // namespace orvane::hub::http2
