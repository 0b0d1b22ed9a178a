#include "service/hub/supervision/process_slot.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "service/hub/supervision/log_buffer.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/supervision/verification.hpp"

namespace orvane::hub {

namespace {

// Ends a child taken out of the slot: termination and wait failures are ignored
// (a child that has exited on its own makes the termination fail), and so is its
// exit code. Called with the slot lock held.
void end_child(ChildProcess child) {
  (void)child.process.terminate();
  (void)child.process.wait();
}

}  // namespace

ProcessSlot& process_slot() {
  static ProcessSlot* const slot = new ProcessSlot();
  return *slot;
}

std::string stop_process() {
  ProcessSlot& slot = process_slot();
  std::lock_guard lock(slot.mutex);
  std::optional<ChildProcess> child = std::exchange(slot.child, std::nullopt);
  if (child) end_child(std::move(*child));
  return {};
}

std::string start_process(StartParams params) {
  auto verified = verify_executable(params.path);
  if (!verified) return verified.error();
  (void)stop_process();

  ProcessSlot& slot = process_slot();
  std::lock_guard lock(slot.mutex);
  auto launched = params.arg.find('\0') != std::string::npos
                      ? Result<os::LaunchedChild, std::string>(Failure<std::string>{std::string(kNulInArgText)})
                      : os::launch(*verified, params.arg);
  if (!launched) {
    log_message(launched.error());
    return launched.error();
  }
  // The read end goes to the capture thread; the stored record keeps none.
  os::PipeReader reader = std::move(launched->error_reader);
  ChildProcess record{std::move(launched->process), std::nullopt};
  // Another start may have stored its child between our stop and our lock: end
  // it as a stop would, so that no more than one managed child ever runs.
  if (slot.child) end_child(std::move(*std::exchange(slot.child, std::nullopt)));
  slot.child = std::move(record);
  try {
    std::thread(capture_output, std::move(reader)).detach();
  } catch (const std::system_error& e) {
    os::fatal(std::string("failed to spawn thread: ") + e.what());
  }
  return {};
}

}  // namespace orvane::hub
