#include "service/hub/supervision/process_slot.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "service/hub/supervision/log_buffer.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/supervision/verification.hpp"

namespace orvane::hub {

namespace {

// Takes the slot's child out and ends it: termination and wait failures are
// ignored (a child that has exited on its own makes the termination fail), and so
// is its exit code; the record is released on return. Called with the slot lock
// held.
void end_occupant(std::optional<ChildProcess>& occupant) {
  std::optional<ChildProcess> child = std::exchange(occupant, std::nullopt);
  if (!child) return;
  (void)child->terminate();
  (void)child->wait();
}

// Ends the slot's occupant and launches `file` in its place. Called with the
// slot lock held: the previous child ends before the new one is launched, under
// the same lock as the launch, so no other start can put a child in between and
// at no moment do two managed children run.
std::string launch_into(std::optional<ChildProcess>& child, os::ProgramFile& file, const std::string& arg) {
  end_occupant(child);
  if (arg.find('\0') != std::string::npos) {
    log_message(std::string(kNulInArgText));
    return std::string(kNulInArgText);
  }
  auto launched = os::launch(file, arg);
  if (!launched) {
    std::string text = launch_failure_text(launched.error());
    log_message(text);
    return text;
  }
  // The read end goes to the capture thread; the stored record keeps none.
  os::PipeReader reader = std::move(launched->error_reader);
  child = std::move(launched->process);
  try {
    std::thread(capture_output, std::move(reader)).detach();
  } catch (const std::system_error& e) {
    os::fatal(std::string("failed to spawn thread: ") + e.what());
  }
  return {};
}

}  // namespace

std::string launch_failure_text(const os::LaunchFailure& failure) {
  switch (failure.kind) {
    case os::LaunchFailureKind::file_changed:
      return std::string(kFileChangedText);
    case os::LaunchFailureKind::copy_directory_unsafe:
      return std::string(kCopyDirectoryUnsafeText);
    case os::LaunchFailureKind::not_a_program:
      return std::string(kNotAProgramText);
    case os::LaunchFailureKind::copy_failed:
    case os::LaunchFailureKind::system_error:
      break;
  }
  return os::describe(failure.error.value_or(OsError{}));
}

ProcessSlot& process_slot() {
  static ProcessSlot* const slot = new ProcessSlot();
  return *slot;
}

std::string stop_process() {
  process_slot().with_child(end_occupant);
  return {};
}

std::string start_process(StartParams params) {
  // The file is hashed with no lock held; it stays open, so the launch below
  // runs these bytes however long the wait for the lock is.
  auto verified = verify_executable(params.path);
  if (!verified) return verified.error();

  return process_slot().with_child(
      [&](std::optional<ChildProcess>& child) { return launch_into(child, *verified, params.arg); });
}

}  // namespace orvane::hub
