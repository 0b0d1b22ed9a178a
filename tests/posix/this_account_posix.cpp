#include "../this_account.hpp"

#include <unistd.h>

#include <string>

namespace orvane::os::this_account {

// A socket belongs to the effective uid that created it.
std::string this_user() { return std::to_string(::geteuid()); }
std::uint32_t this_process() { return 0; }
std::string this_executable() { return {}; }

}  // namespace orvane::os::this_account
