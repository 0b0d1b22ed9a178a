#include "service/posix/journal_posix.hpp"

#include <unistd.h>

#include <cerrno>

namespace orvane::posix {

namespace {

bool stands_bare(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("._/:@+,-").find(static_cast<char>(c)) != std::string_view::npos;
    if (!plain) return false;
  }
  return true;
}

// The bytes written as a backslash and a letter; other control bytes as \xHH.
constexpr std::string_view kEscaped = "\"\\\n\r\t";
constexpr std::string_view kEscapeLetters = "\"\\nrt";

void append_value(std::string& out, std::string_view value) {
  if (stands_bare(value)) {
    out += value;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : value) {
    if (std::size_t at = kEscaped.find(static_cast<char>(c)); at != std::string_view::npos) {
      out += '\\';
      out += kEscapeLetters[at];
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

class JournalLog final : public os::AuditLog {
 public:
  void write(const os::AuditRecord& record) override {
    std::string line = journal_line(record);
    line += '\n';
    // One write a record, so lines of other writers never land inside it; a
    // short write (a full pipe interrupted) goes on from where it stopped.
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }
};

}  // namespace

std::string journal_line(const os::AuditRecord& record) {
  std::string line = "<";
  line += std::to_string(static_cast<int>(record.level));
  line += ">EVENT=";
  line += record.event;
  for (const os::AuditField& field : record.fields) {
    line += ' ';
    line += field.key;
    line += '=';
    append_value(line, field.value);
  }
  return line;
}

}  // namespace orvane::posix

namespace orvane::os {

std::unique_ptr<AuditLog> open_audit_log() { return std::make_unique<posix::JournalLog>(); }

std::uint32_t process_id(const Process& process) { return static_cast<std::uint32_t>(process.native()); }

}  // namespace orvane::os
