// Who the test process is, as the OS layer names a connection's owner: each
// platform's answer in tests/<platform>/this_account_*.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::os::this_account {

std::string this_user();          // natively the effective uid; on Windows the token user's SID
std::uint32_t this_process();     // 0 where connection owners carry no process
std::string this_executable();    // empty where they carry no image

}  // namespace orvane::os::this_account
