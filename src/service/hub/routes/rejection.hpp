// Route rejections: what a route yields when it does not take a request, how the
// rejections of the routes tried are gathered, and the one reply a request gets
// when no route takes it.
#pragma once

#include <cstdint>
#include <optional>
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

// Empty (the path segment did not match), or the one rejection that decides the
// reply among those gathered so far. Gathering is a fold: combining two
// rejections keeps the one that preference picks, which is the kind the pair of
// the two would be decided by, so no tree of pairs is ever built.
class RouteRejection {
 public:
  RouteRejection() = default;  // empty
  RouteRejection(RejectionKind kind, std::string description = {});

  bool empty() const { return !decisive_.has_value(); }
  // The deciding rejection; empty() must be false.
  const Rejection& decisive() const { return *decisive_; }

 private:
  friend RouteRejection combine_rejections(RouteRejection newer, RouteRejection older);
  std::optional<Rejection> decisive_;
};

// The older value if the newer is empty, the newer if the older is empty,
// otherwise the one of the two that decides: a MethodMismatch loses to any other
// kind, otherwise the higher status wins, and on equal statuses the newer.
RouteRejection combine_rejections(RouteRejection newer, RouteRejection older);

// The status a kind's reply carries.
std::uint16_t rejection_status(RejectionKind kind);

// The rejection that decides the reply. `rejection` must not be empty.
const Rejection& preferred_rejection(const RouteRejection& rejection);

// The complete reply for a request that no route took. `gathered` is not empty.
Reply rejection_reply(const RouteRejection& gathered);

}  // namespace orvane::hub
