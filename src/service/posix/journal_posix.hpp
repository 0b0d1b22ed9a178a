// The audit trail's native log: one line per record on the service's standard
// error, which the service manager's journal takes (the unit's
// StandardError=journal), with the journal's priority prefix.
#pragma once

#include <string>
#include <string_view>

#include "service/hub/os/audit_log.hpp"

namespace orvane::posix {

// "<6>EVENT=start_accepted CLIENT_USER=1000 ...", without a line feed: the
// priority prefix ("<3>" error, "<4>" warning, "<6>" information), then the
// event's name and its fields as KEY=value, separated by one space. A value
// of letters, digits and "._/:@+,-" alone stands bare; any other (an empty
// one included) is quoted in double quotes, with '"' and '\' escaped by a
// backslash, line feed, carriage return and tab as \n, \r and \t, and every
// other control byte as \xHH. So a record is always one line, and a path that
// holds spaces, quotes, '=' or line feeds cannot forge a field or a record.
std::string journal_line(const os::AuditRecord& record);

// The service_stopping record's line with its line feed, written as it is by
// the stop signal's handler, where nothing can be formatted.
inline constexpr std::string_view kServiceStoppingLine = "<6>EVENT=service_stopping\n";

}  // namespace orvane::posix
