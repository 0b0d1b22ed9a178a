// EXPECTED_DIGEST: the SHA-256 digest, as 64 lowercase hexadecimal characters, of
// the one executable the service may launch, and EXPECTED_SIZE, that file's size
// in bytes. Fixed when the service is built (the EXPECTED_DIGEST and
// EXPECTED_SIZE build settings, or both taken from the project's demo program).
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane::hub {

extern const char EXPECTED_DIGEST[65];
extern const std::int64_t EXPECTED_SIZE;

inline std::string_view expected_digest() { return {EXPECTED_DIGEST, 64}; }
inline std::int64_t expected_size() { return EXPECTED_SIZE; }

}  // namespace orvane::hub
