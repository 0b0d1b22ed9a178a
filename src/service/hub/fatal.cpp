/*
 * Routes unrecoverable errors through one process-wide handler, held in an atomic so that a
 * failing thread reads it without a lock; the default one prints and aborts.
 */
#include "service/hub/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvane::hub {

namespace {

void abort_with_message(std::string_view message, std::source_location where) {
  // A string_view need not end in a null, so its length is passed as the precision.
  std::fprintf(stderr, "fatal error at %s:%u: %.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<int>(message.size()), message.data());
  std::abort();
}

std::atomic<FatalHandler> fatal_handler{abort_with_message};

}  // namespace

// Pairs with the acquire load in fatal: a thread that sees the new handler also sees what was
// written before the store.
void set_fatal_handler(FatalHandler handler) { fatal_handler.store(handler, std::memory_order_release); }

std::string fatal_diagnostic(std::string_view thread, std::string_view message, const std::source_location& where) {
  std::string line = "fatal error on thread ";
  line += thread;
  line += " at ";
  line += where.file_name();
  line += ':';
  line += std::to_string(where.line());
  line += ": ";
  line += message;
  return line;
}

void fatal(std::string_view message, std::source_location where) {
  fatal_handler.load(std::memory_order_acquire)(message, where);
  // A handler that returns breaks its contract: end the process anyway.
  std::abort();
}

}  // namespace orvane::hub
