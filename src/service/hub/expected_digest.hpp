// EXPECTED_DIGEST: the SHA-256 digest, as 64 lowercase hexadecimal characters, of
// the one executable the service may launch. Fixed when the service is built
// (the EXPECTED_DIGEST build setting, or the digest of the project's demo program).
#pragma once

#include <string_view>

namespace orvane::hub {

extern const char EXPECTED_DIGEST[65];

inline std::string_view expected_digest() { return {EXPECTED_DIGEST, 64}; }

}  // namespace orvane::hub
