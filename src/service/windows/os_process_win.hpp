// Parts of the Windows OS layer that its tests reach directly.
#pragma once

#include <string>

#include "service/hub/os/os_process.hpp"

namespace orvane::os {

// A new pipe for a child's standard error: the service's end (overlapped, not
// inheritable), the child's end (inheritable) and the pipe's name, which is
// random, made first by this call, and open to the service's account alone.
struct ErrorPipe {
  OwnedHandle read_end;
  OwnedHandle write_end;
  std::wstring name;
};
Result<ErrorPipe> make_error_pipe_for_testing();

}  // namespace orvane::os
