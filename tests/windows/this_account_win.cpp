/*
 * Asks Windows which account, process and program the caller runs as; the two text answers come
 * back empty on failure.
 */
#include <windows.h>
#include <sddl.h>

#include <vector>

#include "service/windows/text.hpp"
#include "../this_account.hpp"

namespace orvane::os::this_account {

std::string this_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // Without a buffer this call fails but sets size to the bytes needed for the real call below.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::string text;
  wchar_t* sid = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
    text = windows::to_utf8(sid);
    LocalFree(sid);
  }
  CloseHandle(token);
  return text;
}

std::uint32_t this_process() { return GetCurrentProcessId(); }

std::string this_executable() {
  wchar_t path[32768];
  DWORD size = static_cast<DWORD>(std::size(path));
  // Size goes in as the buffer's capacity and comes back as the path's length without its
  // terminator.
  if (!QueryFullProcessImageNameW(GetCurrentProcess(), 0, path, &size)) return {};
  return windows::to_utf8(std::wstring_view(path, size));
}

}  // namespace orvane::os::this_account
