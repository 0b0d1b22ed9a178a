#include "service/hub/supervision/log_buffer.hpp"

#include <array>
#include <utility>

namespace orvane::hub {

LogBuffer::LogBuffer() { entries_.reserve(LOG_LIMIT); }

void LogBuffer::append(std::string message) {
  message += '\n';
  std::lock_guard lock(mutex_);
  if (entries_.size() < LOG_LIMIT) {
    entries_.push_back(std::move(message));
    return;
  }
  entries_[oldest_] = std::move(message);
  oldest_ = (oldest_ + 1) % LOG_LIMIT;
}

std::string LogBuffer::collect() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i != 0) text += '\n';
    text += entries_[(oldest_ + i) % entries_.size()];
  }
  return text;
}

LogBuffer& log_buffer() {
  static LogBuffer* const buffer = new LogBuffer();
  return *buffer;
}

void log_message(std::string message) { log_buffer().append(std::move(message)); }

std::string collect_logs() { return log_buffer().collect(); }

std::string replace_invalid_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += bytes[i++];
      continue;
    }
    // Length of the sequence and the range its second byte must fall in, which
    // rules out overlong forms, surrogates and code points past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t valid = 1;  // bytes of the sequence that are well-formed so far
    while (length != 0 && valid < length && i + valid < bytes.size()) {
      auto c = static_cast<unsigned char>(bytes[i + valid]);
      if (valid == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) break;
      ++valid;
    }
    if (length != 0 && valid == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;  // one replacement for the maximal ill-formed subpart
    }
    i += valid;
  }
  return out;
}

void capture_lines(const ReadSome& read, LogBuffer& into) {
  std::array<char, 8192> buffer{};
  std::string line;
  for (;;) {
    auto got = read(buffer);
    if (!got) return;  // a failed read ends the capture; the partial line is dropped
    if (*got == 0) break;
    std::string_view chunk(buffer.data(), *got);
    while (!chunk.empty()) {
      std::size_t feed = chunk.find('\n');
      if (feed == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, feed));
      chunk.remove_prefix(feed + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      into.append(replace_invalid_utf8(line));
      line.clear();
    }
  }
  if (!line.empty()) into.append(replace_invalid_utf8(line));
}

void capture_output(os::PipeReader reader) {
  capture_lines([&reader](std::span<char> buffer) { return reader.read(buffer); }, log_buffer());
}

}  // namespace orvane::hub
