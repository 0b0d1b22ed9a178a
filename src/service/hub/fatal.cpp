#include "service/hub/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace orvane::hub {

namespace {

void abort_with_message(std::string_view message, std::source_location where) {
  std::fprintf(stderr, "fatal error at %s:%u: %.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<int>(message.size()), message.data());
  std::abort();
}

std::atomic<FatalHandler> fatal_handler{abort_with_message};

}  // namespace

void set_fatal_handler(FatalHandler handler) { fatal_handler.store(handler, std::memory_order_release); }

void fatal(std::string_view message, std::source_location where) {
  fatal_handler.load(std::memory_order_acquire)(message, where);
  // A handler that returns breaks its contract: end the process anyway.
  std::abort();
}

}  // namespace orvane::hub
