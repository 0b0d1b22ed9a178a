#include "service/hub/supervision/process_slot.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "service/hub/fatal.hpp"
#include "service/hub/os/audit_log.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/supervision/audit.hpp"
#include "service/hub/supervision/log_buffer.hpp"
#include "service/hub/supervision/verification.hpp"

namespace orvane::hub {

namespace {

std::string_view launch_failure_name(os::LaunchFailureKind kind) {
  switch (kind) {
    case os::LaunchFailureKind::file_changed: return "file_changed";
    case os::LaunchFailureKind::copy_directory_unsafe: return "copy_directory_unsafe";
    case os::LaunchFailureKind::not_a_program: return "not_a_program";
    case os::LaunchFailureKind::copy_failed: return "copy_failed";
    case os::LaunchFailureKind::system_error: return "system_error";
  }
  return "unknown";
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

ProcessSlot::ProcessSlot(std::shared_ptr<LogBuffer> log, HashGate& gate, AuditTrail& audit)
    : log_(std::move(log)), gate_(gate), audit_(audit) {}

ProcessSlot::~ProcessSlot() {
  std::lock_guard lock(mutex_);
  end_occupant(nullptr);
}

// Takes the slot's child out and ends it: a termination failure is ignored (a
// child that has exited on its own makes the termination fail); the exit code
// the wait sees is recorded, against the limit of the client that ended it.
// The record is released on return.
std::uint32_t ProcessSlot::end_occupant(const os::ConnectionOwner* requester) {
  std::optional<ChildProcess> child = std::exchange(child_, std::nullopt);
  const std::uint32_t pid = std::exchange(child_pid_, 0);
  if (!child) return 0;
  (void)child->terminate();
  if (auto code = child->wait()) {
    if (requester) {
      audit_.record(*requester, audit::child_ended(pid, *code));
    } else {
      audit_.record_service(audit::child_ended(pid, *code));
    }
  }
  return pid;
}

// Ends the slot's occupant and launches `file` in its place. Called with the
// slot lock held: the previous child ends before the new one is launched, under
// the same lock as the launch, so no other start can put a child in between and
// at no moment do two managed children run.
std::string ProcessSlot::launch_into(os::ProgramFile& file, const StartParams& params,
                                     const os::ConnectionOwner& requester) {
  if (child_) audit_.record(requester, audit::child_replaced(requester, child_pid_));
  end_occupant(&requester);
  if (params.arg.find('\0') != std::string::npos) {
    audit_.record(requester, audit::launch_failed(requester, params.path, "nul_in_arg", 0));
    log_->append(std::string(kNulInArgText));
    return std::string(kNulInArgText);
  }
  auto launched = os::launch(file, params.arg);
  if (!launched) {
    const os::LaunchFailure& failure = launched.error();
    audit_.record(requester, audit::launch_failed(requester, params.path, launch_failure_name(failure.kind),
                                                  failure.error.value_or(OsError{}).code));
    std::string text = launch_failure_text(failure);
    log_->append(text);
    return text;
  }
  // The read end goes to the capture thread; the stored record keeps none.
  os::PipeReader reader = std::move(launched->error_reader);
  child_ = std::move(launched->process);
  child_pid_ = os::process_id(*child_);
  audit_.record(requester, audit::start_accepted(requester, params.path, params.arg, file.source(), child_pid_));
  try {
    std::thread(capture_output, std::move(reader), log_).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
  return {};
}

std::string ProcessSlot::stop(const os::ConnectionOwner& requester) {
  std::lock_guard lock(mutex_);
  const std::uint32_t pid = child_ ? child_pid_ : 0;
  audit_.record(requester, audit::stop(requester, pid));
  end_occupant(&requester);
  return {};
}

std::string ProcessSlot::start(StartParams params, const os::ConnectionOwner& requester) {
  // The file is hashed with no lock held; it stays open, so the launch below
  // runs these bytes however long the wait for the lock is.
  auto verified = verify_executable(params.path, gate_);
  if (!verified) {
    audit_.record(requester, audit::start_refused(requester, params.path, refusal_kind_name(verified.error().kind)));
    return std::move(verified.error().message);
  }
  std::lock_guard lock(mutex_);
  return launch_into(*verified, params, requester);
}

bool ProcessSlot::occupied_for_testing() {
  std::lock_guard lock(mutex_);
  return child_.has_value();
}

}  // namespace orvane::hub
