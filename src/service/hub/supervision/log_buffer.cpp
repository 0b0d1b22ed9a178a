#include "service/hub/supervision/log_buffer.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "service/hub/utf8.hpp"

namespace orvane::hub {

LogBuffer::LogBuffer(std::size_t superseded_limit)
    : superseded_limit_(superseded_limit), snapshot_bytes_(std::make_shared<std::atomic<std::size_t>>(0)) {
  entries_.reserve(LOG_LIMIT);
}

namespace {

// The length of `text` cut to at most `limit` bytes without splitting a
// character (a sequence is at most four bytes, so at most three are given up).
std::size_t character_boundary_at_or_below(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t end = limit;
  while (end > 0 && limit - end < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 ? limit : end;
}

// Slack an entry's allocation may have beyond its text before it is copied to
// one of its own size.
constexpr std::size_t kEntrySlack = 64;

}  // namespace

void LogBuffer::append(std::string message) {
  message.resize(character_boundary_at_or_below(message, kLogMessageLimit));
  if (message.capacity() < message.size() + 1 || message.capacity() > message.size() + 1 + kEntrySlack) {
    // A string grown by appends can hold up to twice its text; the buffer's
    // bound counts the text, so each entry gets an allocation of its own size.
    std::string exact;
    exact.reserve(message.size() + 1);
    exact.append(message);
    message = std::move(exact);
  }
  message += '\n';
  // The evicted entry and the stale snapshot are freed after the lock is let go.
  std::shared_ptr<const std::string> stale;
  std::lock_guard lock(mutex_);
  stale = std::move(snapshot_);
  if (entries_.size() < LOG_LIMIT) {
    entries_.push_back(std::move(message));
    return;
  }
  std::swap(entries_[oldest_], message);
  oldest_ = (oldest_ + 1) % LOG_LIMIT;
}

namespace {

// A snapshot's text and the count it is part of, counted off when it goes.
struct CountedText {
  CountedText(std::string joined, std::shared_ptr<std::atomic<std::size_t>> counted)
      : text(std::move(joined)), count(std::move(counted)) {
    count->fetch_add(text.capacity(), std::memory_order_relaxed);
  }
  ~CountedText() { count->fetch_sub(text.capacity(), std::memory_order_relaxed); }
  CountedText(const CountedText&) = delete;
  CountedText& operator=(const CountedText&) = delete;

  const std::string text;
  const std::shared_ptr<std::atomic<std::size_t>> count;
};

}  // namespace

std::shared_ptr<const std::string> LogBuffer::collect() const {
  std::lock_guard lock(mutex_);
  if (snapshot_) return snapshot_;
  // Every snapshot alive now has been replaced by an append.
  if (snapshot_bytes_->load(std::memory_order_relaxed) > superseded_limit_) {
    if (auto newest = newest_.lock()) return newest;
  }
  std::string text;
  std::size_t total = entries_.size();
  for (const std::string& entry : entries_) total += entry.size();
  text.reserve(total);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i != 0) text += '\n';
    text += entries_[(oldest_ + i) % entries_.size()];
  }
  auto owner = std::make_shared<const CountedText>(std::move(text), snapshot_bytes_);
  snapshot_ = std::shared_ptr<const std::string>(owner, &owner->text);
  newest_ = snapshot_;
  return snapshot_;
}

std::size_t LogBuffer::snapshot_bytes_for_testing() const {
  return snapshot_bytes_->load(std::memory_order_relaxed);
}

std::string replace_invalid_utf8(std::string_view bytes, std::size_t limit) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(bytes.size(), limit) + 1);  // and the entry's line feed
  while (!bytes.empty()) {
    const Utf8Sequence sequence = next_utf8_sequence(bytes);
    // One replacement for each maximal ill-formed subpart.
    const std::string_view piece = sequence.valid() ? bytes.substr(0, sequence.length) : kReplacement;
    if (piece.size() > limit - out.size()) break;
    out.append(piece);
    bytes.remove_prefix(sequence.well_formed);
  }
  return out;
}

void capture_lines(const ReadSome& read, LogBuffer& into) {
  std::array<char, 8192> buffer{};
  // The line's bytes, kept up to one past the limit: a carriage return there is
  // removed when the line feed follows, and the line still fits.
  constexpr std::size_t kKeep = kLogMessageLimit + 1;
  std::string line;
  bool cut = false;  // bytes of this line were dropped
  auto keep = [&](std::string_view bytes) {
    if (bytes.size() > kKeep - line.size()) {
      bytes = bytes.substr(0, kKeep - line.size());
      cut = true;
    }
    line.append(bytes);
  };
  auto log_line = [&](bool ended_by_feed) {
    if (ended_by_feed && !cut && !line.empty() && line.back() == '\r') line.pop_back();
    into.append(replace_invalid_utf8(line, kLogMessageLimit));
    line.clear();
    cut = false;
  };
  for (;;) {
    auto got = read(buffer);
    if (!got) return;  // a failed read ends the capture; the partial line is dropped
    if (*got == 0) break;
    std::string_view chunk(buffer.data(), *got);
    while (!chunk.empty()) {
      std::size_t feed = chunk.find('\n');
      if (feed == std::string_view::npos) {
        keep(chunk);
        break;
      }
      keep(chunk.substr(0, feed));
      chunk.remove_prefix(feed + 1);
      log_line(true);
    }
  }
  if (!line.empty()) log_line(false);
}

void capture_output(os::PipeReader reader, std::shared_ptr<LogBuffer> into) {
  capture_lines([&reader](std::span<char> buffer) { return reader.read(buffer); }, *into);
}

}  // namespace orvane::hub
