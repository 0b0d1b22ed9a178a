// The log buffer: the last LOG_LIMIT lines of the managed program's standard
// error and the texts of failed launches, handed out by the logs route. Also the
// capture that reads a child's standard error into it, line by line.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/os/os_process.hpp"
#include "service/hub/result.hpp"

namespace orvane::hub {

// How many entries the buffer keeps; the oldest is evicted to make room.
inline constexpr std::size_t LOG_LIMIT = 100;

// The most bytes of one message. A longer one is cut at the last character
// boundary at or below it; a captured line that long loses the rest, up to its
// line feed, and the capture goes on with the next line. So the buffer never
// holds more than LOG_LIMIT * (kLogMessageLimit + 1) bytes of text
// (6,553,700 bytes, 6.25 MiB), however much a child writes.
inline constexpr std::size_t kLogMessageLimit = 65536;

// How many bytes of snapshots that an append has since replaced may stay alive,
// held by replies still waiting to be sent, before a reader is handed the
// newest snapshot instead of a new one: two buffers' worth (12.5 MiB).
inline constexpr std::size_t kSupersededSnapshotLimit = 2 * LOG_LIMIT * (kLogMessageLimit + 1);

// A ring of at most LOG_LIMIT entries, oldest first, behind its own lock. Each
// entry is a message followed by one line feed. Holders of this lock take no
// other lock (the process slot's lock comes first, never after).
//
// The joined text is kept as one immutable snapshot, shared by every reader
// and made anew only after an append has changed the ring: any number of logs
// replies waiting to be sent hold one copy, never one each. A reply holds the
// snapshot of its own moment, so while the managed program writes, replies
// taken between its lines would each hold a copy of their own, and clients
// that never read theirs could make the service keep one 6.25 MiB copy per
// line. So the snapshots that live on after an append has replaced them are
// counted, and once they pass `superseded_limit` bytes a reader gets the
// newest snapshot there is (the text as it was a few lines ago, until those
// replies are sent or time out) rather than a new copy. The buffer's text,
// its snapshots and the replies holding them take at most the ring, the
// newest snapshot and `superseded_limit` bytes.
class LogBuffer {
 public:
  // Reserves room for LOG_LIMIT entries.
  explicit LogBuffer(std::size_t superseded_limit = kSupersededSnapshotLimit);

  // Appends message + "\n", the message cut to kLogMessageLimit bytes first,
  // evicting the oldest entry when the ring is full. The entry's allocation is
  // sized to its text.
  void append(std::string message);

  // The entries, oldest first, joined with one line feed between neighbours:
  // the current snapshot, shared with every other caller since the last append;
  // or, while the replaced snapshots still alive pass the limit, the newest
  // snapshot made.
  std::shared_ptr<const std::string> collect() const;

  // The bytes of every snapshot still alive, the current one included.
  std::size_t snapshot_bytes_for_testing() const;

 private:
  const std::size_t superseded_limit_;
  // The text bytes of the snapshots alive, each counted off as its last holder
  // lets it go (on whatever thread that is). Shared with the snapshots, which
  // may outlive the buffer.
  std::shared_ptr<std::atomic<std::size_t>> snapshot_bytes_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const std::string> snapshot_;  // GUARDED_BY(mutex_); null after a change
  mutable std::weak_ptr<const std::string> newest_;      // GUARDED_BY(mutex_); the last snapshot made
  std::vector<std::string> entries_;  // GUARDED_BY(mutex_); slot i holds ring position i
  std::size_t oldest_ = 0;            // GUARDED_BY(mutex_); index of the oldest entry once full
};

// A line with every ill-formed UTF-8 sequence replaced by U+FFFD (each maximal
// ill-formed subpart becomes one replacement character), cut at a character
// boundary to at most `limit` bytes. Valid text within the limit is returned
// unchanged.
std::string replace_invalid_utf8(std::string_view bytes, std::size_t limit = std::string_view::npos);

// A source of stream bytes: fills the buffer, returning how many bytes it
// delivered; 0 at the end of the stream.
using ReadSome = std::function<Result<std::size_t>(std::span<char>)>;

// Reads `read` through an 8192-byte buffer, one line (up to and including a line
// feed, or up to the end) at a time, and appends each to `into`: one trailing
// line feed is removed and then one carriage return before it; a last line
// without a line feed is kept whole; ill-formed UTF-8 is replaced. A line whose
// message would pass kLogMessageLimit keeps its first kLogMessageLimit bytes (cut
// at a character boundary); the rest of it is read and dropped. So a capture holds
// at most the read buffer and kLogMessageLimit + 1 bytes of the line it reads.
// Returns at the end of the stream or on a read failure (a partly read line is
// then dropped).
void capture_lines(const ReadSome& read, LogBuffer& into);

// The body of a child's capture thread: capture_lines over the read end of its
// standard error pipe into `into`, which the thread holds until the pipe
// closes (it may outlive the slot that launched the child); the pipe closes
// when this returns.
void capture_output(os::PipeReader reader, std::shared_ptr<LogBuffer> into);

}  // namespace orvane::hub
