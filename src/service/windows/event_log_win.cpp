// The audit trail's Windows log: the Event Log, under the event source of the
// service's name, whose message table (audit_messages.mc) is in the service's
// executable.
#include <windows.h>

#include <string>
#include <vector>

#include "service/hub/os/audit_log.hpp"
#include "service/windows/host_service.hpp"
#include "service/windows/text.hpp"

namespace orvane::os {

namespace {

WORD event_type(AuditLevel level) {
  switch (level) {
    case AuditLevel::error: return EVENTLOG_ERROR_TYPE;
    case AuditLevel::warning: return EVENTLOG_WARNING_TYPE;
    case AuditLevel::information: break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

class EventLog final : public AuditLog {
 public:
  EventLog() : source_(RegisterEventSourceW(nullptr, windows::to_utf16(windows::SERVICE_NAME).c_str())) {}
  ~EventLog() override {
    if (source_ != nullptr) DeregisterEventSource(source_);
  }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void write(const AuditRecord& record) override {
    if (source_ == nullptr) return;
    // The fields are the message's insertion strings, %1 first.
    std::vector<std::wstring> texts;
    texts.reserve(record.fields.size());
    for (const AuditField& field : record.fields) texts.push_back(windows::to_utf16(field.value));
    std::vector<LPCWSTR> strings;
    strings.reserve(texts.size());
    for (const std::wstring& text : texts) strings.push_back(text.c_str());
    (void)ReportEventW(source_, event_type(record.level), record.category, record.event_id, nullptr,
                       static_cast<WORD>(strings.size()), 0, strings.empty() ? nullptr : strings.data(), nullptr);
  }

 private:
  HANDLE source_;
};

}  // namespace

std::unique_ptr<AuditLog> open_audit_log() { return std::make_unique<EventLog>(); }

std::uint32_t process_id(const Process& process) {
  return static_cast<std::uint32_t>(GetProcessId(reinterpret_cast<HANDLE>(process.native())));
}

}  // namespace orvane::os
