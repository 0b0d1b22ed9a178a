// The hub's fatal path: how the protocol and policy units end the process on an
// error the design treats as unrecoverable (a broken invariant, memory a
// protocol library could not get), without depending on any platform code. The
// service host points it at the OS layer's fail-fast at start-up; until then, and
// in programs that never do (unit tests, fuzzers), it writes the message to
// standard error and aborts.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace orvane::hub {

using FatalHandler = void (*)(std::string_view message, std::source_location where);

// Installs the process's fatal handler. The handler must not return. Called once,
// before any thread that could fail is started.
void set_fatal_handler(FatalHandler handler);

// Ends the whole process at once through the installed handler.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// The one line a fatal error leaves on standard error, without its line feed:
// "fatal error on thread <thread> at <file>:<line>: <message>". The OS layer's
// fail-fast writes it, with the thread as the system names it.
std::string fatal_diagnostic(std::string_view thread, std::string_view message, const std::source_location& where);

}  // namespace orvane::hub
