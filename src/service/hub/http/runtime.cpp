#include "service/hub/http/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <system_error>

namespace orvane::hub {

namespace {
// Keeps io_context::run() from returning while no work is queued.
using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
}  // namespace

// Each io_context is told how many threads run it: with one, its scheduler
// skips the wake-ups of other threads that it would otherwise make per task (it
// keeps its lock, which only the pools' replies contend for).
Runtime::Runtime(unsigned workers, std::size_t start_threads) : starts_(start_threads, kBlockingIdleTimeout) {
#if defined(BOOST_ASIO_HAS_IOCP)
  contexts_.push_back(std::make_unique<boost::asio::io_context>(static_cast<int>(workers)));
#else
  for (unsigned i = 0; i < workers; ++i) contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
#endif
}

Runtime::~Runtime() { shutdown(); }

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned workers, std::size_t start_threads) {
  if (workers == 0) workers = 1;
  std::unique_ptr<Runtime> runtime(new Runtime(workers, start_threads));
  for (unsigned i = 0; i < workers; ++i) {
    boost::asio::io_context* context = &runtime->context(i);
    try {
      runtime->workers_.emplace_back([context, guard = WorkGuard(context->get_executor())] { context->run(); });
    } catch (const std::system_error& e) {
      runtime->shutdown();
      return fail(OsError{e.code().value()});
    }
  }
  return runtime;
}

void Runtime::shutdown() {
  for (auto& context : contexts_) {
    if (!context->stopped()) context->stop();
  }
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  blocking_.shutdown();
  starts_.shutdown();
}

}  // namespace orvane::hub
