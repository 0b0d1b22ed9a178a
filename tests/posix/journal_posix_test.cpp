/*
 * Checks the line that journal_line makes of an audit record: a syslog priority in angle brackets,
 * the event, then its fields as NAME=value.
 */
#include "service/posix/journal_posix.hpp"

#include <gtest/gtest.h>

#include "service/hub/supervision/audit.hpp"

namespace orvane::posix {
namespace {

// A line feed in a path must come out as a backslash and an n inside quotes; written raw, the rest
// of the path would start a line with its own priority <3>. Empty and non-ASCII values are quoted
// too.
TEST(JournalLine, PriorityPrefixThenFieldsEachValueBareOrQuoted) {
  const os::ConnectionOwner client{true, "1000", 321, "/usr/bin/curl"};
  const struct {
    os::AuditRecord record;
    std::string line;
  } cases[] = {
      {hub::audit::service_stopping(), "<6>EVENT=service_stopping"},
      {hub::audit::fatal_error("boom"), "<3>EVENT=fatal_error REASON=boom"},
      {hub::audit::records_dropped(3), "<4>EVENT=records_dropped COUNT=3"},
      {hub::audit::start_refused(client, "/tmp/a b=c\n<3>EVENT=forged \"q\" \\ \t\x01\x7F", "digest"),
       "<4>EVENT=start_refused CLIENT_USER=1000 CLIENT_PID=321 CLIENT_EXE=/usr/bin/curl "
       "PATH=\"/tmp/a b=c\\n<3>EVENT=forged \\\"q\\\" \\\\ \\t\\x01\\x7f\" REFUSAL=digest"},
      {hub::audit::launch_failed(os::ConnectionOwner{}, "", "nul_in_arg", 0),
       "<3>EVENT=launch_failed CLIENT_USER=unknown CLIENT_PID=unknown CLIENT_EXE=unknown PATH=\"\" "
       "FAILURE=nul_in_arg ERROR=0"},
      {hub::audit::start_accepted(client, "/opt/caf\xC3\xA9", "", os::ImageSource::private_copy, 9),
       "<6>EVENT=start_accepted CLIENT_USER=1000 CLIENT_PID=321 CLIENT_EXE=/usr/bin/curl PATH=\"/opt/caf\xC3\xA9\" "
       "ARG=\"\" IMAGE=private_copy CHILD_PID=9"},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_line(c.record), c.line);
  // The constant repeats the rendered record with its line feed, so a change of format must change
  // both.
  EXPECT_EQ(journal_line(hub::audit::service_stopping()) + "\n", kServiceStoppingLine);
}

}  // namespace
}  // namespace orvane::posix
