/*
 * Turns a count of seconds into a 29-character GMT date by integer arithmetic alone, consulting no
 * locale or time zone. The current time goes through the same formatter, behind a cache that each
 * thread keeps for itself, so no lock is needed.
 */
#include "service/hub/http/http_date.hpp"

#include <chrono>

namespace orvane::hub {

std::string format_http_date(std::int64_t t) {
  static constexpr char kDays[][4] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // 1970-01-01 was a Thursday
  static constexpr char kMonths[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down rather than toward zero, so that secs stays within 0 to 86399: t = -1 gives day
  // -1, second 86399.
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  std::int64_t secs = t - days * 86400;
  // Civil date from a day count (proleptic Gregorian calendar).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years count from March 1 here, which puts the leap day last: doy 250 gives mp 8, then day 6
  // and month 11.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  // The remainder of a negative day count is negative, hence the second step: day -1 gives 6,
  // "Wed".
  int weekday = static_cast<int>(((days % 7) + 7) % 7);

  char out[32];
  auto two = [](char* p, std::int64_t v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::string_view wd = kDays[weekday];
  std::string_view mo = kMonths[month - 1];
  out[0] = wd[0], out[1] = wd[1], out[2] = wd[2], out[3] = ',', out[4] = ' ';
  two(out + 5, day);
  out[7] = ' ';
  out[8] = mo[0], out[9] = mo[1], out[10] = mo[2], out[11] = ' ';
  out[12] = static_cast<char>('0' + (year / 1000) % 10);
  out[13] = static_cast<char>('0' + (year / 100) % 10);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, secs / 3600);
  out[19] = ':';
  two(out + 20, (secs / 60) % 60);
  out[22] = ':';
  two(out + 23, secs % 60);
  out[25] = ' ', out[26] = 'G', out[27] = 'M', out[28] = 'T';
  return std::string(out, 29);
}

std::string_view current_http_date() {
  thread_local std::int64_t cached_second = -1;
  thread_local std::string cached;
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Tests for any difference, so a clock set back also reformats.
  if (now != cached_second) {
    cached = format_http_date(now);
    cached_second = now;
  }
  return cached;
}

}  // namespace orvane::hub
