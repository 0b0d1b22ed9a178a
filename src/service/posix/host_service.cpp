#include "service/posix/host_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "service/host.hpp"
#include "service/hub/fatal.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/service_main.hpp"
#include "service/posix/journal_posix.hpp"

namespace orvane::posix {

namespace {
// write and _exit are async-signal-safe, and _exit runs no exit handlers or
// destructors. The audit trail's stopping record is one fixed line.
void end_on_stop(int) {
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, kServiceStoppingLine.data(), kServiceStoppingLine.size());
  _exit(0);
}
}  // namespace

Result<void> install_stop_handler() {
  struct sigaction action {};
  action.sa_handler = end_on_stop;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGTERM, &action, nullptr) != 0) return fail(os::last_error());
  return {};
}

Result<void> register_service(const NotifySocket& manager) { return manager.send(kReadyMessage); }

}  // namespace orvane::posix

namespace orvane {

Result<void, HostError> run_host() {
  // The hub's units end the process through the OS layer's fail-fast.
  hub::set_fatal_handler(os::fatal);
  if (auto installed = posix::install_stop_handler(); !installed) {
    return Failure<HostError>{HostError{installed.error().code, "cannot install the SIGTERM handler"}};
  }
  auto manager = posix::NotifySocket::from_environment();
  if (!manager) return Failure<HostError>{manager.error()};
  hub::service_main([&manager] { return posix::register_service(*manager); });
  // As on Windows, where the process stays in the dispatcher once the service's
  // run has ended: nothing more is reported, and the stop signal still ends it.
  for (;;) ::pause();
}

std::string render_host_error(const HostError& error) {
  if (error.code == 0) return error.reason;
  if (error.reason.empty()) return os::describe(OsError{error.code});
  return error.reason + ": " + os::describe(OsError{error.code});
}

void write_standard_error(const std::string& text) {
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace orvane
