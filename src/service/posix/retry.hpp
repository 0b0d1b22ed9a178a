// System calls interrupted by a signal, called again: shared by the POSIX OS
// layer's files.
#pragma once

#include <cerrno>

namespace orvane::os {

// Calls `call` again for as long as it fails with EINTR; returns its last result.
template <class F>
auto retry_on_eintr(F call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace orvane::os
