/*
 * Checks how Windows error codes become text and how a fatal error ends the process. The tests
 * build on each other: quoted_text and error_kind_name are checked on fixed tables, then used to
 * judge the rendered error as a whole. The last two cover the fatal line, first as a string and
 * then as written by a dying process.
 */
#include "service/windows/host_error.hpp"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "service/host.hpp"
#include "service/hub/fatal.hpp"
#include "service/hub/os/os.hpp"

namespace orvane::windows {
namespace {

// The codes the dispatcher call reports.
constexpr int kConnectFailed = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
constexpr int kAlreadyRunning = ERROR_SERVICE_ALREADY_RUNNING;
constexpr int kInvalidData = ERROR_INVALID_DATA;

TEST(QuotedText, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text.", R"("plain text.")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\Windows)", R"("C:\\Windows")"},
      {"two\r\nlines", R"("two\r\nlines")"},
      {"tab\there", R"("tab\there")"},
      {std::string_view("nul\0byte", 8), R"("nul\0byte")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"it's", R"("it's")"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "\"caf\xc3\xa9 \xe2\x80\x94 ok\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_text(c.text), c.expected) << c.text;
}

TEST(ErrorKindName, DispatcherCodesAreUncategorized) {
  for (int code : {kConnectFailed, kAlreadyRunning, kInvalidData, 0, 123456}) {
    EXPECT_EQ(error_kind_name(code), "Uncategorized") << code;
  }
  // Two codes with a kind of their own show that the fallback is not the answer to everything.
  EXPECT_EQ(error_kind_name(static_cast<int>(ERROR_ACCESS_DENIED)), "PermissionDenied");
  EXPECT_EQ(error_kind_name(static_cast<int>(ERROR_FILE_NOT_FOUND)), "NotFound");
}

// The structure is fixed; the message is whatever the system says for the code.
TEST(RenderWinapiError, HasTheFixedStructureWithTheSystemMessageQuoted) {
  for (int code : {kConnectFailed, kAlreadyRunning, kInvalidData}) {
    std::string text = render_winapi_error(code);
    // The match holds iterators into text, so text must outlive it.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"re(Winapi\(Os \{ code: (\d+), kind: (\w+), message: (".*") \}\))re")))
        << text;
    EXPECT_EQ(m[1], std::to_string(code));
    EXPECT_EQ(m[2], "Uncategorized");
    EXPECT_EQ(m[3], quoted_text(os::system_message(code)));
  }
}

TEST(RenderWinapiError, SystemMessageHasNoTrailingWhiteSpace) {
  std::string message = os::system_message(kConnectFailed);
  // An empty message would pass both checks below without proving anything.
  ASSERT_FALSE(message.empty());
  EXPECT_THAT(message, testing::Not(testing::EndsWith(" ")));
  EXPECT_THAT(message, testing::Not(testing::EndsWith("\n")));
  EXPECT_THAT(render_host_error(HostError{kConnectFailed, {}}),
              testing::EndsWith("message: " + quoted_text(message) + " })"));
}

// The fatal path of a service: the diagnostic names the thread, the place and the
// message, and the process ends with the fail-fast status, not an exit code.
TEST(FatalDiagnostic, NamesThreadLocationAndMessage) {
  // Taken once and passed in, so the expected file and line are the very ones the diagnostic gets.
  auto here = std::source_location::current();
  std::string line = hub::fatal_diagnostic(os::current_thread_label(), "error binding to 127.0.0.1:47890: taken", here);
  EXPECT_THAT(line, testing::HasSubstr(std::to_string(GetCurrentThreadId())));
  EXPECT_THAT(line, testing::HasSubstr(std::string(here.file_name()) + ":" + std::to_string(here.line())));
  EXPECT_THAT(line, testing::EndsWith(": error binding to 127.0.0.1:47890: taken"));
}

// The call runs in a child process, since it does not return. The newline in the expected text
// shows that the complete line got out before the end.
TEST(FatalDeathTest, WritesTheDiagnosticAndFailsFast) {
  EXPECT_EXIT(os::fatal("error binding to 127.0.0.1:47890: taken"),
              testing::ExitedWithCode(static_cast<int>(0xC0000409u)),
              testing::HasSubstr(": error binding to 127.0.0.1:47890: taken\n"));
}

}  // namespace
}  // namespace orvane::windows
