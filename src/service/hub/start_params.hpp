// The start request's decoded body.
#pragma once

#include <string>

namespace orvane::hub {

// What POST /start asks for: the executable to launch and its one argument.
// Both texts are UTF-8 and owned; either may be empty or hold NUL characters
// (verification and launch decide what such values do).
struct StartParams {
  std::string path;
  std::string arg;
  friend bool operator==(const StartParams&, const StartParams&) = default;
};

}  // namespace orvane::hub
