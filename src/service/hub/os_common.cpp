// The parts of the OS layer that read the same on every platform.
#include <string>

#include "service/hub/os.hpp"

namespace orvane::os {

std::string describe(OsError error) {
  return system_message(error.code) + " (os error " + std::to_string(error.code) + ")";
}

std::string fatal_diagnostic(std::string_view message, const std::source_location& where) {
  std::string line = "fatal error on thread " + current_thread_label() + " at ";
  line += where.file_name();
  line += ':';
  line += std::to_string(where.line());
  line += ": ";
  line += message;
  return line;
}

}  // namespace orvane::os
