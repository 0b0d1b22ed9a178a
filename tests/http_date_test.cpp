/*
 * Pins HTTP date formatting to fixed Unix times, among them the epoch and a leap day, then checks
 * just the length of the current date, which varies.
 */
#include "service/hub/http/http_date.hpp"

#include <gtest/gtest.h>

namespace orvane::hub {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
  struct Case {
    std::int64_t t;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_http_date(c.t), c.text);
  EXPECT_EQ(current_http_date().size(), 29u);
}

}  // namespace
}  // namespace orvane::hub
