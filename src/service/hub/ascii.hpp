// ASCII helpers for protocol tokens, which compare without regard to locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvane::hub {

// True when a and b are equal once ASCII letters are folded to lower case.
inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace orvane::hub
