#include "service/hub/http/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <system_error>

namespace orvane::hub {

namespace {
// Keeps io_context::run() from returning while no work is queued.
using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
}  // namespace

// The io_context is told how many threads run it: with one, its scheduler
// skips the wake-ups of other threads that it would otherwise make per task.
Runtime::Runtime(unsigned workers, std::size_t start_threads)
    : context_(std::make_unique<boost::asio::io_context>(static_cast<int>(workers))),
      starts_(start_threads, kBlockingIdleTimeout) {}

Runtime::~Runtime() { shutdown(); }

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned workers, std::size_t start_threads) {
  if (workers == 0) workers = 1;
  std::unique_ptr<Runtime> runtime(new Runtime(workers, start_threads));
  auto guard = std::make_shared<WorkGuard>(runtime->context_->get_executor());
  for (unsigned i = 0; i < workers; ++i) {
    try {
      runtime->workers_.emplace_back([ctx = runtime->context_.get(), guard] { ctx->run(); });
    } catch (const std::system_error& e) {
      runtime->shutdown();
      return fail(OsError{e.code().value()});
    }
  }
  return runtime;
}

void Runtime::shutdown() {
  if (!context_->stopped()) context_->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  blocking_.shutdown();
  starts_.shutdown();
}

}  // namespace orvane::hub
