// Route rejections: what a route yields when it does not take a request, how the
// rejections of the routes tried are gathered, and the one reply a request gets
// when no route takes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/hub/routes/reply.hpp"

namespace orvane::hub {

enum class RejectionKind : std::uint8_t {
  MethodMismatch,       // 405: a route's method check failed
  UnsupportedBodyType,  // 415: start route, Content-Type is not JSON
  BodyReadFailure,      // 400: start route, the body could not be read
  BodyDecodeFailure,    // 400: start route, the body is not a StartParams document
};

// One rejection kind with the description it carries (BodyReadFailure and
// BodyDecodeFailure only; empty for the others).
struct Rejection {
  RejectionKind kind;
  std::string description;
};

// Empty (the path segment did not match), a single kind, or a pair of two
// non-empty rejections: left from the route tried later, right gathered before.
class RouteRejection {
 public:
  RouteRejection() = default;  // empty
  RouteRejection(RejectionKind kind, std::string description = {});

  bool empty() const { return !single_ && !left_; }
  bool is_pair() const { return left_ != nullptr; }
  const Rejection* single() const { return single_.get(); }
  const RouteRejection& left() const { return *left_; }
  const RouteRejection& right() const { return *right_; }

  static RouteRejection pair(RouteRejection newer, RouteRejection older);

 private:
  // shared_ptr keeps copies cheap; rejections are immutable once built.
  std::shared_ptr<const Rejection> single_;
  std::shared_ptr<const RouteRejection> left_;
  std::shared_ptr<const RouteRejection> right_;
};

// The older value if the newer is empty, the newer if the older is empty,
// otherwise the pair (newer, older).
RouteRejection combine_rejections(RouteRejection newer, RouteRejection older);

// The status a kind's reply carries.
std::uint16_t rejection_status(RejectionKind kind);

// The kind that decides the reply: a MethodMismatch loses to any other kind,
// otherwise the higher status wins, and on equal statuses the later route's kind.
// `rejection` must not be empty.
const Rejection& preferred_rejection(const RouteRejection& rejection);

// The complete reply for a request that no route took. `gathered` is not empty.
Reply rejection_reply(const RouteRejection& gathered);

}  // namespace orvane::hub
