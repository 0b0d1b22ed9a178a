// OrvaneStopChild.exe: run by the MSI (a deferred custom action, as LocalSystem)
// before it stops the service for an upgrade or a removal. The service's stop
// control leaves its managed program running, so the installer first asks the
// running service to end it, over the service's own control interface
// (POST /stop, whose reply comes once the program has ended), and then clears
// the service's launch\ folder of private copies: a copy that cannot be
// deleted now (its program still runs) is scheduled for deletion at the next
// reboot (MoveFileEx MOVEFILE_DELAY_UNTIL_REBOOT), and so is each folder that
// holds one.
//
// The service name and the port are this build's (service_identity.hpp); the
// install folder is the registered service's own, read from the service
// manager. Takes no arguments. Prints one line per step and exits 0 whatever
// happened: nothing here may fail an uninstall (a service that is not
// running, or not installed, has no child to end), and the custom action
// ignores the exit status too.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "service_identity.hpp"

namespace {

// How long the tool waits: to connect (the service answers at once when it
// runs), and for the stop reply (the service ends the program and waits for
// it; a program that does not end within this is left to the reboot clean-up).
constexpr DWORD kConnectMilliseconds = 5'000;
constexpr DWORD kReplyMilliseconds = 30'000;
// The stop reply is one short head; more than this is not the service.
constexpr int kReplyLimit = 4096;

std::wstring widen(std::string_view text) {
  // The identity is ASCII (cmake/identity.cmake checks it).
  return std::wstring(text.begin(), text.end());
}

// The folder of the registered service's executable, or empty.
std::wstring service_folder() {
  std::wstring folder;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return folder;
  SC_HANDLE service = OpenServiceW(manager, widen(orvane::identity::kServiceName).c_str(), SERVICE_QUERY_CONFIG);
  if (service != nullptr) {
    DWORD needed = 0;
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::string buffer(needed, '\0');
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (needed != 0 && QueryServiceConfigW(service, config, needed, &needed) && config->lpBinaryPathName) {
      std::wstring image = config->lpBinaryPathName;
      // "C:\Program Files\Name\Name.exe", quoted or not.
      if (!image.empty() && image.front() == L'"') {
        std::size_t close = image.find(L'"', 1);
        image = image.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
      }
      std::size_t slash = image.find_last_of(L"\\/");
      if (slash != std::wstring::npos) folder = image.substr(0, slash);
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return folder;
}

// POST /stop to the service; true once it answered 200.
bool stop_managed_program() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  bool stopped = false;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(orvane::identity::kControlPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_SET(s, &writable);
    FD_ZERO(&failed);
    FD_SET(s, &failed);
    timeval wait{static_cast<long>(kConnectMilliseconds / 1000), 0};
    if (select(0, nullptr, &writable, &failed, &wait) == 1 && FD_ISSET(s, &writable)) {
      non_blocking = 0;
      ioctlsocket(s, FIONBIO, &non_blocking);
      DWORD timeout = kReplyMilliseconds;
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
      static constexpr std::string_view kRequest =
          "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      if (send(s, kRequest.data(), static_cast<int>(kRequest.size()), 0) == static_cast<int>(kRequest.size())) {
        std::string reply;
        char buffer[512];
        for (int n; reply.size() < kReplyLimit && (n = recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
        stopped = reply.starts_with("HTTP/1.1 200 ");
      }
    }
    closesocket(s);
  }
  WSACleanup();
  return stopped;
}

// Deletes `path` now, or at the next reboot when it cannot be deleted now.
void remove_or_schedule(const std::wstring& path, bool directory, int& scheduled) {
  bool removed = directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (removed) return;
  if (MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) ++scheduled;
}

// Empties and removes `dir`, depth first: at reboot the pending deletions run
// in the order they were scheduled, so each file goes before its folder. A
// reparse point is removed itself, never followed.
void clear_folder(const std::wstring& dir, int& scheduled) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring_view name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring entry = dir + L"\\" + found.cFileName;
      bool is_directory = found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      if (is_directory && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) clear_folder(entry, scheduled);
      else remove_or_schedule(entry, is_directory, scheduled);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  remove_or_schedule(dir, true, scheduled);
}

}  // namespace

int main() {
  std::wstring folder = service_folder();
  if (folder.empty()) {
    std::printf("service %.*s not installed: nothing to stop\n",
                static_cast<int>(orvane::identity::kServiceName.size()), orvane::identity::kServiceName.data());
    return 0;
  }
  bool stopped = stop_managed_program();
  std::printf(stopped ? "managed program stopped\n" : "service not answering on 127.0.0.1:%u\n",
              static_cast<unsigned>(orvane::identity::kControlPort));
  std::wstring launch = L"\\\\?\\" + folder + L"\\launch";
  if (GetFileAttributesW(launch.c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
  int scheduled = 0;
  clear_folder(launch, scheduled);
  std::printf("private copies removed; %d left for removal at reboot\n", scheduled);
  return 0;
}
