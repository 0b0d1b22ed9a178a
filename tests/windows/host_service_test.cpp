#include "service/windows/host_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "service/hub/http/runtime.hpp"
#include "service/hub/service_main.hpp"

namespace orvane::windows {
namespace {

constexpr DWORD kNotImplemented = ERROR_CALL_NOT_IMPLEMENTED;

// Every control but stop: what the handler answers must depend on the control
// alone, whatever event type and data come with it.
TEST(ServiceControlHandler, AnswersInterrogateAndRefusesEverythingElse) {
  std::vector<DWORD> controls;
  for (DWORD c = 0; c <= 300; ++c) controls.push_back(c);
  for (DWORD c : {0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu}) controls.push_back(c);
  int context_marker = 0;
  struct Extras {
    DWORD event_type;
    LPVOID event_data;
    LPVOID context;
  };
  const Extras extras[] = {
      {0, nullptr, nullptr},
      {PBT_APMSUSPEND, nullptr, nullptr},
      {WTS_SESSION_LOGON, &context_marker, &context_marker},
      {0xffffffffu, reinterpret_cast<LPVOID>(1), reinterpret_cast<LPVOID>(~std::uintptr_t{0})},
  };
  for (DWORD control : controls) {
    if (control == SERVICE_CONTROL_STOP) continue;
    DWORD expected = control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : kNotImplemented;
    for (const Extras& e : extras) {
      EXPECT_EQ(service_control_handler(control, e.event_type, e.event_data, e.context), expected)
          << "control " << control << ", event type " << e.event_type;
    }
  }
}

void report_exit_handler() { std::fputs("exit handler ran\n", stderr); }

// Stop ends the process with status 0 there and then: code after the call never
// runs, and neither do the exit handlers that an orderly exit would run.
TEST(ServiceControlHandlerDeathTest, StopEndsTheProcessAtOnceWithStatusZero) {
  EXPECT_EXIT(
      {
        std::atexit(report_exit_handler);
        service_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
        std::fputs("handler returned\n", stderr);
        std::exit(3);
      },
      testing::ExitedWithCode(0), testing::Not(testing::AnyOf(testing::HasSubstr("handler returned"),
                                                              testing::HasSubstr("exit handler ran"))));
}

TEST(RunningStatus, IsOwnProcessRunningAcceptingOnlyStop) {
  SERVICE_STATUS status = running_status();
  EXPECT_EQ(status.dwServiceType, 0x10u);
  EXPECT_EQ(status.dwCurrentState, 4u);
  EXPECT_EQ(status.dwControlsAccepted, 1u);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(status.dwCheckPoint, 0u);
  EXPECT_EQ(status.dwWaitHint, 0u);
}

// A test process was not started by the service manager: the dispatcher refuses
// it, and no handler can be registered for the service.
TEST(OutsideTheServiceManager, DispatcherFailsWithControllerConnectError) {
  auto outcome = dispatch_service();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST(OutsideTheServiceManager, RunServiceEndsWithTheRegistrationFailureBeforeServing) {
  auto registration = register_service();
  ASSERT_FALSE(registration);
  EXPECT_NE(registration.error().code, 0);

  // Were the control server started, run_service would not return.
  auto runtime = hub::create_service_runtime(1);
  ASSERT_TRUE(runtime);
  hub::ServiceSupervision supervision(os::open_audit_log(), 1);
  auto outcome = hub::run_service(**runtime, supervision, register_service);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, registration.error().code);
}

}  // namespace
}  // namespace orvane::windows
