// The managed process slot: at most one child launched by the service, with the
// start and stop route handlers that fill and empty it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "service/hub/os/os.hpp"
#include "service/hub/os/os_process.hpp"
#include "service/hub/start_params.hpp"

namespace orvane::hub {

// What the service keeps of a launched child: its process alone. Its standard
// input and output are the service's own, and the error pipe's read end belongs
// to the capture thread, so the record holds no stream. Releasing a record
// closes its handles (and removes its private copy); it does not end the process.
using ChildProcess = os::Process;

// The text of a launch refused because `arg` holds a NUL character.
inline constexpr std::string_view kNulInArgText = "nul byte found in provided data";

// The text of a launch refused because the file changed after its verification.
inline constexpr std::string_view kFileChangedText = "the program file changed after it was verified";

// The text of a launch refused because the verified file is no native
// executable (a script, a document of the pinned digest).
inline constexpr std::string_view kNotAProgramText =
    "the verified file is not a program the service can launch";

// The text of a launch refused because the directory for private copies is not
// the service's own.
inline constexpr std::string_view kCopyDirectoryUnsafeText =
    "the directory for private program copies can be written by others than administrators";

// How a launch failure reads in the start reply and the log: the fixed text of
// its kind, or the system's message and " (os error N)".
std::string launch_failure_text(const os::LaunchFailure& failure);

class AuditTrail;
class HashGate;
class LogBuffer;

// The managed process slot: at most one child at a time, launched for a start
// request and ended by the next start or by a stop, its standard error
// captured into the log buffer, and every start, refusal, launch failure,
// replacement, end and stop recorded in the audit trail. The composition root
// makes one per service; the buffer, gate and trail are its and outlive the
// slot (the buffer is shared with the capture threads, which may outlive it).
// Thread-safe. Lock order: the slot's lock, then the log buffer's, never the
// other way round.
class ProcessSlot {
 public:
  ProcessSlot(std::shared_ptr<LogBuffer> log, HashGate& gate, AuditTrail& audit);
  // Ends the child, if any, as a stop does.
  ~ProcessSlot();
  ProcessSlot(const ProcessSlot&) = delete;
  ProcessSlot& operator=(const ProcessSlot&) = delete;

  // The start route's handler. Verifies `params.path`; a refused file gets the
  // refusal message and nothing else happens. Otherwise, under the slot lock,
  // ends the previous child, then launches the verified file with `params.arg`
  // as its one argument and starts a capture thread on its standard error: ""
  // on success, or the launch failure's text, which is also logged. The
  // hashing holds no lock. A capture thread that cannot be started is fatal.
  std::string start(StartParams params, const os::ConnectionOwner& requester);

  // The stop route's handler: ends the child in the slot, if any (exit code
  // 1, natively SIGKILL), waits for it without a time limit and empties the
  // slot. Always "".
  std::string stop(const os::ConnectionOwner& requester);

  bool occupied_for_testing();

 private:
  // Ends the child in the slot, if any, and records its end for `requester`
  // (null: the service's own). With mutex_ held.
  std::uint32_t end_occupant(const os::ConnectionOwner* requester);
  std::string launch_into(os::ProgramFile& file, const StartParams& params, const os::ConnectionOwner& requester);

  const std::shared_ptr<LogBuffer> log_;
  HashGate& gate_;
  AuditTrail& audit_;
  std::mutex mutex_;
  std::optional<ChildProcess> child_;  // GUARDED_BY(mutex_)
  std::uint32_t child_pid_ = 0;        // GUARDED_BY(mutex_); the child's, as records name it
};

}  // namespace orvane::hub
