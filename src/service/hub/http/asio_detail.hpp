// The one place where the control server reaches into Boost.Asio's private
// implementation (boost::asio::detail): the socket type of an accepted
// connection, told that the descriptor it adopts is non-blocking and no
// duplicate, and, under epoll, a read operation that tells the reactor when the
// socket is drained. Both save system calls on every connection or request:
//
// - Adopting the socket as the OS layer hands it over (accept4 with
//   SOCK_NONBLOCK) spares Asio's ioctl(FIONBIO) before the first operation and
//   its epoll_ctl(DEL) on close: two of the system calls that the accept on the
//   workers took from 17.8 to 7.3 per new connection (bench/PROFILE.md).
// - Asio 1.74's stream read counts a socket as drained only when a read returns
//   nothing, so after every request it tries the next read at once and, on a
//   keep-alive connection, almost always finds nothing. The draining read took
//   a keep-alive request from 1.98 recvfrom + 0.99 sendto to 0.99 recvmsg +
//   0.99 sendto, and the server's CPU per request from 12.5 / 15.8 / 16.6 µs to
//   11.9 / 13.7 / 15.2 µs in three alternated rounds (bench/PROFILE.md).
//
// - The reads that go on with a read round read through the OS layer too, and
//   when one leaves the socket drained, the reactor is told so, as its own
//   reads tell it: the next read then waits for readiness instead of first
//   trying a read that the system answers with nothing (one system call of
//   five for each batch of 32 HTTP/2 requests, bench/PROFILE.md).
//
// Everything here depends on Asio's internals as of Boost 1.74 (the socket
// implementation's state flags, reactor_op, handler_work, the reactor's
// start_op, its descriptor state's lock and speculative-read flag), so a Boost
// upgrade must check it again: the build stops here until someone has.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "service/hub/os/os.hpp"

static_assert(BOOST_VERSION == 107400,
              "asio_detail.hpp uses Boost.Asio internals as of Boost 1.74: check ConnectionSocket::adopt, "
              "read_waiting and DrainingReadOp against this Boost version, then widen this check");

namespace orvane::hub {

// Sockets bound to the executor of their connection by type: a type-erased
// executor would copy it to the heap on every operation. Under a reactor each
// worker runs a context of its own (runtime.hpp), and a connection's handlers
// run one at a time on its thread: no strand. Under a completion port every
// worker runs the one context, and a strand keeps a connection's handlers in
// order.
#if defined(BOOST_ASIO_HAS_IOCP)
using WorkerExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
inline WorkerExecutor connection_executor(boost::asio::io_context& context) {
  return boost::asio::make_strand(context);
}
#else
using WorkerExecutor = boost::asio::io_context::executor_type;
inline WorkerExecutor connection_executor(boost::asio::io_context& context) { return context.get_executor(); }
#endif
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, WorkerExecutor>;

#if defined(BOOST_ASIO_HAS_EPOLL)
// What one read through the OS layer tells the reactor: try again when the
// socket is next readable (nothing was waiting), done with more still waiting,
// or done with the socket drained. Only what the system reports as left after
// the read counts, not whether the read filled the buffer: a read that takes
// exactly what was waiting leaves nothing, and a pending end of stream counts
// as something left, since no readiness event announces it again. An end of
// stream (a read of nothing) and an error complete the read with that error,
// and the socket counts as drained: the next read waits for an event.
enum class ReadProgress { Retry, More, Drained };

inline ReadProgress read_progress(const os::SocketRead& read, boost::system::error_code& ec) {
  if (read.error == EAGAIN || read.error == EWOULDBLOCK) return ReadProgress::Retry;
  if (read.error != 0) {
    ec = boost::system::error_code(read.error, boost::asio::error::get_system_category());
  } else if (read.bytes == 0) {
    ec = boost::asio::error::eof;
  } else if (read.more) {
    return ReadProgress::More;
  }
  return ReadProgress::Drained;
}
#endif

// An accepted connection's socket, with what a session uses of it beside the
// socket's own operations (session.hpp).
class ConnectionSocket : public Socket {
 public:
  using Socket::Socket;

  // Timers bound to the connection's context by type, as the socket is.
  using timer_type =
      boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                        WorkerExecutor>;
  timer_type make_timer() { return timer_type(get_executor()); }
  static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

  template <typename Handler>
  void async_write_all(boost::asio::const_buffer buffer, Handler&& handler) {
    boost::asio::async_write(*this, buffer,
                             [handler = std::forward<Handler>(handler)](const boost::system::error_code& ec,
                                                                         std::size_t) mutable { handler(ec); });
  }
  template <typename Handler>
  void async_wait_read(Handler&& handler) {
    async_wait(wait_read, std::forward<Handler>(handler));
  }
  void shutdown_send(boost::system::error_code& ec) { shutdown(Socket::shutdown_send, ec); }

  // Takes over `native` as the OS layer hands it over: non-blocking and freshly
  // created, so Asio neither sets the mode before the first operation nor
  // deregisters a descriptor that might have been duplicated on close.
  void adopt(os::NativeSocket native, boost::system::error_code& ec) {
    namespace net = boost::asio;
    assign(net::ip::tcp::v4(), static_cast<native_handle_type>(native), ec);
    if (ec) return;
    namespace ops = net::detail::socket_ops;
    auto& state = impl_.get_implementation().state_;
    state = static_cast<ops::state_type>((state | ops::non_blocking) & ~ops::possible_dup);
#if defined(BOOST_ASIO_HAS_EPOLL)
    reactor_ = &net::use_service<net::detail::reactor>(net::query(get_executor(), net::execution::context));
#endif
  }

  // Reads what is waiting, like async_read_some, completing with at least one
  // byte, the end of the stream or an error. Under epoll the read is the
  // draining one (below); elsewhere it is async_read_some.
  //
  // With `try_first`, under epoll, the read is tried once at once, before it
  // waits for readiness, even when the last read counted the socket drained. A
  // peer's reset that came with its last bytes is reported by no readiness
  // event after the read that took those bytes (and the hint of what is left
  // ignores it), so a read that then waits would wait forever; trying once
  // finds the reset. Elsewhere the flag changes nothing: a completion port
  // completes a pending read with the reset.
  template <typename Handler>
  void async_read_available(boost::asio::mutable_buffer buffer, bool try_first, Handler&& handler);

  // Reads what is waiting, without waiting, while no read is pending: the
  // bytes read, or would-block, the end of the stream or another error in
  // `ec`. Under epoll, a read that leaves the socket drained tells the reactor
  // so (see DrainingReadOp), under the descriptor's lock, where the reactor
  // marks readiness events: an event that comes after the read marks the
  // socket again, so no byte is left unannounced. Elsewhere it is read_some.
  std::size_t read_waiting(boost::asio::mutable_buffer buffer, boost::system::error_code& ec);

 private:
#if defined(BOOST_ASIO_HAS_EPOLL)
  boost::asio::detail::reactor* reactor_ = nullptr;
#endif
};

#if defined(BOOST_ASIO_HAS_EPOLL)
// The read behind ConnectionSocket::async_read_available under epoll. It reads
// through the OS layer, which says whether anything is left after the read,
// and reports the socket drained (read_progress) when nothing is: the next
// read then waits for the registration's next readiness event, which any later
// byte or the end of the stream raises, instead of trying first. The reactor
// keeps that flag under the descriptor's lock, as for its own reads.
template <typename Handler, typename IoExecutor>
class DrainingReadOp : public boost::asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(DrainingReadOp);

  DrainingReadOp(boost::asio::detail::socket_type socket, boost::asio::mutable_buffer buffer, Handler& handler,
                 const IoExecutor& io_ex)
      : reactor_op(boost::system::error_code(), &DrainingReadOp::do_perform, &DrainingReadOp::do_complete),
        socket_(socket),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<DrainingReadOp*>(base);
    os::SocketRead read = os::read_socket(static_cast<os::NativeSocket>(o->socket_), o->buffer_.data(),
                                          o->buffer_.size());
    ReadProgress progress = read_progress(read, o->ec_);
    if (progress == ReadProgress::Retry) return not_done;
    o->bytes_transferred_ = read.bytes;
    return progress == ReadProgress::More ? done : done_and_exhausted;
  }

  static void do_complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                          std::size_t) {
    namespace detail = boost::asio::detail;
    auto* o = static_cast<DrainingReadOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is moved out before the operation's memory is freed: it may
    // own that memory's owner.
    detail::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                             o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      detail::fenced_block b(detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  boost::asio::detail::socket_type socket_;
  boost::asio::mutable_buffer buffer_;
  Handler handler_;
  boost::asio::detail::handler_work<Handler, IoExecutor> work_;
};

namespace asio_private {

// The reactor's state of one descriptor keeps its lock and its flag "try an
// operation at once" private to the reactor. An explicit instantiation may name
// private members (the access rules do not apply to its arguments), which is
// how a pointer to each is taken here, once, for read_waiting.
using DescriptorState = boost::asio::detail::epoll_reactor::descriptor_state;
using DescriptorMutex = boost::asio::detail::conditionally_enabled_mutex;
struct SpeculativeFlags {
  using type = bool (DescriptorState::*)[boost::asio::detail::epoll_reactor::max_ops];
  friend type member(SpeculativeFlags);
};
struct StateMutex {
  using type = DescriptorMutex DescriptorState::*;
  friend type member(StateMutex);
};
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member(Tag) { return Member; }
};
template struct Expose<SpeculativeFlags, &DescriptorState::try_speculative_>;
template struct Expose<StateMutex, &DescriptorState::mutex_>;

}  // namespace asio_private

inline std::size_t ConnectionSocket::read_waiting(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
  namespace detail = boost::asio::detail;
  auto& impl = impl_.get_implementation();
  asio_private::DescriptorState* state = impl.reactor_data_;
  ec = {};
  if (!state) {
    ec = boost::asio::error::bad_descriptor;
    return 0;
  }
  asio_private::DescriptorMutex::scoped_lock lock(state->*member(asio_private::StateMutex{}));
  os::SocketRead read = os::read_socket(static_cast<os::NativeSocket>(impl.socket_), buffer.data(), buffer.size());
  switch (read_progress(read, ec)) {
    case ReadProgress::Retry: ec = boost::asio::error::would_block; return 0;
    case ReadProgress::More: return read.bytes;
    case ReadProgress::Drained: break;
  }
  (state->*member(asio_private::SpeculativeFlags{}))[detail::epoll_reactor::read_op] = false;
  return ec ? 0 : read.bytes;
}

template <typename Handler>
void ConnectionSocket::async_read_available(boost::asio::mutable_buffer buffer, bool try_first, Handler&& handler) {
  using Op = DrainingReadOp<std::decay_t<Handler>, executor_type>;
  auto& impl = impl_.get_implementation();
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(impl.socket_, buffer, handler, impl_.get_executor());
  // Tried outside the reactor's lock: no other read is pending on the socket,
  // and an event that comes after this try finds the read started below, or
  // marks the socket for the start to try again.
  if (try_first && p.p->perform() != boost::asio::detail::reactor_op::not_done) {
    reactor_->post_immediate_completion(p.p, false);
    p.v = p.p = nullptr;
    return;
  }
  reactor_->start_op(boost::asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
  p.v = p.p = nullptr;
}
#else
template <typename Handler>
void ConnectionSocket::async_read_available(boost::asio::mutable_buffer buffer, bool, Handler&& handler) {
  async_read_some(buffer, std::forward<Handler>(handler));
}

inline std::size_t ConnectionSocket::read_waiting(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
  return read_some(buffer, ec);
}
#endif

}  // namespace orvane::hub
