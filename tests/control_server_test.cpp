/*
 * Pins the exact wording of the bind failure message.
 */
#include "service/hub/http/control_server.hpp"

#include <gtest/gtest.h>

namespace orvane::hub {
namespace {

TEST(BindFailureMessage, NamesEndpointAndCause) {
  // The address is spelled out, so changing CONTROL_ENDPOINT fails here too.
  EXPECT_EQ(bind_failure_message(CONTROL_ENDPOINT, "boom (os error 98)"),
            "error binding to 127.0.0.1:47890: error creating server listener: boom (os error 98)");
}

}  // namespace
}  // namespace orvane::hub
