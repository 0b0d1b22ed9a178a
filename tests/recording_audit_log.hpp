// An audit log that keeps what it is given, for the tests of the audit trail
// and of the supervision that records to it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "service/hub/os/audit_log.hpp"

namespace orvane::test {

class RecordingAuditLog final : public os::AuditLog {
 public:
  struct Records {
    std::mutex mutex;
    std::vector<os::AuditRecord> written;
    std::vector<os::AuditRecord> copy() {
      std::lock_guard lock(mutex);
      return written;
    }
  };

  explicit RecordingAuditLog(std::shared_ptr<Records> records) : records_(std::move(records)) {}
  void write(const os::AuditRecord& record) override {
    std::lock_guard lock(records_->mutex);
    records_->written.push_back(record);
  }

 private:
  std::shared_ptr<Records> records_;
};

// The value of `key` in `record`; "" when it has none.
inline std::string field(const os::AuditRecord& record, std::string_view key) {
  for (const auto& f : record.fields) {
    if (f.key == key) return f.value;
  }
  return {};
}

}  // namespace orvane::test
