// The time limits of one connection, as one value: the session tells it, once a
// second, what the connection is doing (the engine's activity and progress,
// the bytes in and out, the output held unsent), and it answers with a verdict
// and the time by which the connection must next move. Every state has a
// deadline, whatever the engine says; nothing here reads a clock or a socket.
//
// The figures follow established servers: nginx closes a keep-alive connection
// after 75 s and Apache's mod_reqtimeout allows a head 20 s and a body 20 s at
// a minimum rate of 500 bytes a second; an honest local client needs a
// fraction of each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "service/hub/http/engine.hpp"

namespace orvane::hub {

// A connection with no request in progress, and one whose requests make no
// progress (no request completed, no body byte taken, no reply byte produced),
// ends after this long.
inline constexpr std::chrono::seconds kIdleLimit{60};
// A request head (or the HTTP/2 preface, or a header block) must be in within
// this time of its first byte.
inline constexpr std::chrono::seconds kHeadLimit{20};
// A request body has this long, one second more for every kBodyMinRate bytes
// it brings, and never more than kBodyMaxTime whatever its rate: a body at
// 600 bytes a second of a declared terabyte would otherwise hold its
// connection for ever.
inline constexpr std::chrono::seconds kBodyTimeLimit{20};
inline constexpr std::size_t kBodyMinRate = 500;  // bytes a second
inline constexpr std::chrono::seconds kBodyMaxTime{60};
// Input a connection may send in any state but a body's without the engine
// making progress on it: frames or bytes that answer nothing are dropped, not
// paid for without end.
inline constexpr std::uint64_t kStateInputLimit = 1024 * 1024;
// Output held unsent (by the session or inside the engine) must be taken at a
// minimum rate: in every kSendWindow at least kSendMinRate bytes a second, or
// all that was held when the window began. A completed write does not restart
// the clock: a peer that takes 256 KiB a minute is a slow reader all the same.
inline constexpr std::chrono::seconds kSendWindow{20};
inline constexpr std::size_t kSendMinRate = 16 * 1024;

// What the session sees of its connection at one moment.
struct ConnectionState {
  Activity activity = Activity::Idle;
  std::uint64_t progress = 0;   // the engine's progress counter
  std::uint64_t bytes_in = 0;   // fed to the engine, in all
  std::uint64_t bytes_out = 0;  // taken by the socket, in all
  std::size_t output_held = 0;  // produced, not yet taken: the session's and the engine's
};

enum class Verdict : std::uint8_t {
  Keep,    // the connection goes on
  GoAway,  // it has made no progress for too long: end it in order (HTTP/2: GOAWAY)
  End,     // it broke a limit: end it at once
};

struct TimeDecision {
  Verdict verdict = Verdict::Keep;
  // Kept: the earliest time at which a verdict can fall if nothing changes.
  std::chrono::steady_clock::time_point deadline{};
};

class TimePolicy {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TimePolicy(Clock::time_point opened)
      : state_since_(opened), progress_at_(opened), window_start_(opened) {}

  // Takes the connection's state at `now` (never earlier than the last call)
  // and says what becomes of it.
  TimeDecision observe(const ConnectionState& state, Clock::time_point now);

  // When the engine last made progress (the connection's opening if never):
  // what the connection cap ranks connections by.
  Clock::time_point last_progress() const { return progress_at_; }

 private:
  ConnectionState seen_{};
  Clock::time_point state_since_;  // when seen_.activity began
  Clock::time_point progress_at_;  // when seen_.progress last rose
  std::uint64_t in_at_state_ = 0, in_at_progress_ = 0;
  // The send window: when it began, the bytes out then, and what was held.
  Clock::time_point window_start_;
  std::uint64_t out_at_window_ = 0;
  std::size_t held_at_window_ = 0;
};

}  // namespace orvane::hub
