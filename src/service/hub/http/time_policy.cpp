#include "service/hub/http/time_policy.hpp"

#include <algorithm>

namespace orvane::hub {

TimeDecision TimePolicy::observe(const ConnectionState& state, Clock::time_point now) {
  if (state.activity != seen_.activity) {
    state_since_ = now;
    in_at_state_ = state.bytes_in;
  }
  if (state.progress != seen_.progress) {
    progress_at_ = now;
    in_at_progress_ = state.bytes_in;
  }
  TimeDecision decision{Verdict::Keep, Clock::time_point::max()};
  // One limit: past `at`, the verdict is at least `verdict`; before it, `at`
  // is a deadline.
  auto limit = [&](Clock::time_point at, Verdict verdict) {
    if (now >= at) decision.verdict = std::max(decision.verdict, verdict);
    else decision.deadline = std::min(decision.deadline, at);
  };

  // The slow reader: what was held at the start of a window, or the minimum
  // rate's worth, must be taken by its end.
  if (state.output_held == 0) {
    held_at_window_ = 0;
  } else if (held_at_window_ == 0) {
    window_start_ = now;
    out_at_window_ = state.bytes_out;
    held_at_window_ = state.output_held;
  } else if (now >= window_start_ + kSendWindow) {
    std::uint64_t taken = state.bytes_out - out_at_window_;
    std::uint64_t needed = std::min<std::uint64_t>(held_at_window_, kSendMinRate * kSendWindow.count());
    if (taken < needed) decision.verdict = Verdict::End;
    window_start_ = now;
    out_at_window_ = state.bytes_out;
    held_at_window_ = state.output_held;
  }
  if (held_at_window_ != 0) limit(window_start_ + kSendWindow, Verdict::Keep);

  // The state's own limit.
  Clock::time_point moved = std::max(state_since_, progress_at_);
  switch (state.activity) {
    case Activity::Head: limit(state_since_ + kHeadLimit, Verdict::End); break;
    case Activity::Body: {
      auto extension = std::chrono::seconds((state.bytes_in - in_at_state_) / kBodyMinRate);
      limit(state_since_ + std::min<Clock::duration>(kBodyTimeLimit + extension, kBodyMaxTime), Verdict::End);
      break;
    }
    default:  // idle, or requests in progress that must keep moving
      limit(moved + kIdleLimit, Verdict::GoAway);
      break;
  }
  if (state.activity != Activity::Body && state.bytes_in - std::max(in_at_state_, in_at_progress_) > kStateInputLimit)
    decision.verdict = Verdict::End;

  seen_ = state;
  return decision;
}

}  // namespace orvane::hub
