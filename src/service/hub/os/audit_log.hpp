// The system's log that the audit trail writes to: natively the journal,
// through the service's standard error; on Windows the Event Log, under an
// event source of the service's name. One implementation per platform
// (src/service/posix/journal_posix.cpp, src/service/windows/event_log_win.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/os/os_process.hpp"

namespace orvane::os {

// How grave a record is: the syslog priority natively (the journal's "<3>"
// prefix and so on), the event type on Windows.
enum class AuditLevel : std::uint8_t { error = 3, warning = 4, information = 6 };

struct AuditField {
  std::string_view key;  // upper case, the same on both platforms
  std::string value;     // UTF-8, already cut to the trail's length bounds
};

// One record, as the log writes it. Its fields come in the order its event
// names them: the Windows message of `event_id` reads them as %1, %2, ...
struct AuditRecord {
  std::uint16_t event_id = 0;
  std::uint16_t category = 0;
  std::string_view event;  // the event's name, e.g. "start_refused"
  AuditLevel level = AuditLevel::information;
  std::vector<AuditField> fields;
  friend bool operator==(const AuditRecord& a, const AuditRecord& b) {
    if (a.event_id != b.event_id || a.category != b.category || a.event != b.event || a.level != b.level ||
        a.fields.size() != b.fields.size())
      return false;
    for (std::size_t i = 0; i < a.fields.size(); ++i) {
      if (a.fields[i].key != b.fields[i].key || a.fields[i].value != b.fields[i].value) return false;
    }
    return true;
  }
};

// A writer to the system's log. write may block on the system (a slow
// journal); the audit trail calls it on a thread of its own, never on a
// request's. A record the system refuses is lost: the log has no caller to
// tell.
class AuditLog {
 public:
  virtual ~AuditLog() = default;
  virtual void write(const AuditRecord& record) = 0;
};

// This platform's log. Never fails: a log that cannot be opened (Windows: no
// event source handle) drops what it is given.
std::unique_ptr<AuditLog> open_audit_log();

// The process id of a launched child, as records name it.
std::uint32_t process_id(const Process& process);

}  // namespace orvane::os
