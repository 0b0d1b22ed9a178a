// The parts of the OS layer (service/hub/os/os.hpp) that read the same on every
// platform, built into each platform's layer beside its own files.
#include <string>

#include "service/hub/os/os.hpp"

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
