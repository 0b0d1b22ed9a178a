// The message table in the service's executable, read back as Event Viewer
// reads it: every record's event id and category has a text, and the record's
// fields fill exactly that text's insertion strings.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/hub/supervision/audit.hpp"
#include "service/windows/text.hpp"

namespace orvane::os {
namespace {

struct Module {
  HMODULE handle = LoadLibraryExW(windows::to_utf16(ORVANE_SERVICE_PATH).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ~Module() {
    if (handle != nullptr) FreeLibrary(handle);
  }
};

// The message `id` of `module` with `inserts` as %1, %2, ...; nullopt when
// the table has no such message.
std::optional<std::string> message(HMODULE module, DWORD id, const std::vector<std::wstring>& inserts) {
  std::vector<DWORD_PTR> arguments;
  for (const auto& insert : inserts) arguments.push_back(reinterpret_cast<DWORD_PTR>(insert.c_str()));
  wchar_t* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                (arguments.empty() ? FORMAT_MESSAGE_IGNORE_INSERTS : FORMAT_MESSAGE_ARGUMENT_ARRAY);
  DWORD length = FormatMessageW(flags, module, id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                reinterpret_cast<wchar_t*>(&text), 0,
                                arguments.empty() ? nullptr : reinterpret_cast<va_list*>(arguments.data()));
  if (length == 0) return std::nullopt;
  std::string out = windows::to_utf8(std::wstring_view(text, length));
  LocalFree(text);
  return out;
}

TEST(EventLogMessages, EveryRecordHasItsTextAndCategoryInTheServiceExecutable) {
  Module module;
  ASSERT_NE(module.handle, nullptr) << ORVANE_SERVICE_PATH;
  const ConnectionOwner client{true, "S-1-5-21-1-2-3-1001", 321, "C:\\client.exe"};
  const AuditRecord records[] = {
      hub::audit::service_started("1.0.0", "ab12", 4096, 47890),
      hub::audit::service_stopping(),
      hub::audit::fatal_error("reason"),
      hub::audit::start_accepted(client, "C:\\p.exe", "arg", ImageSource::in_place, 77),
      hub::audit::start_refused(client, "C:\\p.exe", "digest"),
      hub::audit::launch_failed(client, "C:\\p.exe", "system_error", 5),
      hub::audit::child_replaced(client, 77),
      hub::audit::child_ended(77, 1),
      hub::audit::stop(client, 77),
      hub::audit::records_suppressed("S-1-5-21-1-2-3-1001", 99),
      hub::audit::records_dropped(3),
  };
  for (const AuditRecord& record : records) {
    EXPECT_TRUE(message(module.handle, record.category, {})) << record.event << ": category " << record.category;
    // Each field's value marked, so that the text shows which insertion
    // strings it used.
    std::vector<std::wstring> inserts;
    for (std::size_t i = 0; i < record.fields.size(); ++i) inserts.push_back(L"<" + std::to_wstring(i + 1) + L">");
    auto text = message(module.handle, record.event_id, inserts);
    ASSERT_TRUE(text) << record.event << ": no message " << record.event_id;
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      EXPECT_NE(text->find("<" + std::to_string(i + 1) + ">"), std::string::npos)
          << record.event << " leaves out " << record.fields[i].key << ": " << *text;
    }
    EXPECT_EQ(text->find('%'), std::string::npos) << record.event << " names more fields than it has: " << *text;
  }
}

}  // namespace
}  // namespace orvane::os
