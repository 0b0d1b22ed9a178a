// Program entry: the process belongs to the service manager. Started any other
// way, it writes one error line and exits with status 1. Arguments are never read.
#include "service/host.hpp"

int main() {
  auto outcome = orvane::run_host();
  if (outcome) return 0;
  orvane::write_standard_error("Error: " + orvane::render_host_error(outcome.error()) + "\n");
  return 1;
}
