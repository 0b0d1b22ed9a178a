// One connection's session: it reads, feeds the protocol engine that the first
// bytes choose (HTTP/1 or HTTP/2) and writes what the engine produced, all on
// the connection's worker. The engines do the protocol work; the session does
// only the I/O, over a transport: the connection's socket in the service, a
// scripted one in tests. Requests the engine hands off run on the pool their
// route's lane names (control routes on the blocking pool, starts on the
// starts' pool) and their reply comes back to the worker, so the I/O workers
// never wait for a handler and a stop never waits behind starts.
//
// What one connection may hold or take, whatever its peer does:
// - output: once kOutputLimit bytes wait unsent, nothing more is read (and the
//   HTTP/1 engine parses no further pipelined request) until the peer has
//   taken them;
// - a worker: one read round reads at most kRoundLimit bytes, then the session
//   yields to the other connections and goes on after them;
// - time: every state has a deadline (time_policy.hpp): idle, a head, a body
//   at a minimum rate, requests that make no progress, output taken at a
//   minimum rate; the registry's tick has the session check them once a second;
// - a place: at most the registry's cap of connections are open, shared out by
//   the local user that owns each one's client (connection_registry.hpp); so are
//   the starts waiting for the starts' pool and the output held in all. A start
//   whose connection has closed is dropped before it runs.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "service/hub/http/asio_detail.hpp"
#include "service/hub/http/connection_registry.hpp"
#include "service/hub/blocking_pool.hpp"
#include "service/hub/http/engine.hpp"
#include "service/hub/http/http1_connection.hpp"
#include "service/hub/http/http2_connection.hpp"
#include "service/hub/http/protocol_detection.hpp"
#include "service/hub/http/time_policy.hpp"
#include "service/hub/os/os.hpp"
#include "service/hub/routes/router.hpp"

namespace orvane::hub {

// Bytes one read round takes at most before the session lets the worker go to
// other connections: the inline read and one full read chunk.
inline constexpr std::size_t kInlineRead = 256;
inline constexpr std::size_t kReadChunk = 65536;
inline constexpr std::size_t kRoundLimit = kInlineRead + kReadChunk;

namespace session_detail {

// Send flags for the last bytes before a close: held back for the close to
// join them where the system can do that.
#if defined(MSG_MORE)
constexpr int kLastSegment = MSG_MORE;
#else
constexpr int kLastSegment = 0;
#endif
// Output held back while one read round goes on, at most.
constexpr std::size_t kBatchLimit = 65536;
// How long a connection closed with input still coming drains it, at most.
constexpr std::chrono::seconds kLingerLimit{2};

std::array<char, kReadChunk>& thread_read_buffer();

// What the engines produce is written at once, from one buffer per worker
// thread, and only the part the socket does not take at once is kept by the
// session for an asynchronous write: most replies need no buffer of the
// session's own. The buffer is empty whenever a handler of a session returns,
// so one connection's bytes never go to another.
std::string& thread_write_buffer();

// A connection whose first bytes have not chosen its engine yet: what reads
// that ended inside the HTTP/2 preface kept of it. It answers as an engine
// would: it wants input until the peer ends, and has nothing to send.
class Undecided {
 public:
  // Keeps `data`, which continues the start of the preface kept so far
  // (detect_protocol said so).
  void receive(std::string_view data, std::string&) {
    data.copy(kept_.data() + size_, data.size());
    size_ = static_cast<std::uint8_t>(size_ + data.size());
  }
  void receive_eof(std::string&) { ended_ = true; }
  void produce(std::string&) {}
  PendingRequests take_requests() { return {}; }
  bool has_requests() const { return false; }
  void complete(std::int32_t, Reply, std::string&) {}
  bool want_read() const { return !ended_; }
  bool want_write() const { return false; }
  std::size_t requests_in_flight() const { return 0; }
  bool closes_cleanly() const { return false; }
  // The preface counts as a head: it is bounded in time as one.
  Activity activity() const { return size_ == 0 ? Activity::Idle : Activity::Head; }
  std::uint64_t progress() const { return 0; }
  std::size_t output_held() const { return 0; }
  static constexpr bool reads_while_writing = true;  // it writes nothing

  std::string_view kept() const { return {kept_.data(), size_}; }

 private:
  std::array<char, kHttp2Preface.size() - 1> kept_;
  std::uint8_t size_ = 0;
  bool ended_ = false;
};

static_assert(ConnectionEngine<Undecided> && ConnectionEngine<Http1Connection> && ConnectionEngine<Http2Connection>);

// An engine that keeps deadlines of its own (for what it holds while the
// connection is busy) has them served by the session's timer.
template <class E>
concept HasDeadline = requires(E& engine, const E& state, std::chrono::steady_clock::time_point now, std::string& out) {
  { state.deadline() } -> std::convertible_to<std::optional<std::chrono::steady_clock::time_point>>;
  engine.expire(now, out);
};

// HTTP/2 holds start bodies against a deadline: its places must not outlive it.
static_assert(HasDeadline<Http2Connection>);

// An engine that can end its connection in order (HTTP/2: GOAWAY) does so when
// its requests have made no progress for too long.
template <class E>
concept EndsInOrder = requires(E& engine, std::string& out) { engine.go_away(out); };

// Checks, in debug builds, that a session's handler leaves the worker's write
// buffer empty.
struct WriteBufferCheck {
  ~WriteBufferCheck() { assert(thread_write_buffer().empty() && "a session left output in the worker's buffer"); }
};

}  // namespace session_detail

// The session over `Transport`, which offers what the session uses of the
// connection's socket (ConnectionSocket has it all): a draining asynchronous
// read, a non-blocking read and send, an asynchronous write of all of a
// buffer, a wait for readability, shutdown and close, an executor, a timer and
// a clock.
template <class Transport>
class Session : public std::enable_shared_from_this<Session<Transport>>, public ConnectionRegistry::Entry {
 public:
  using Clock = std::chrono::steady_clock;
  using Timer = typename Transport::timer_type;

  // Where a connection is, on its reading side. Writing goes on beside any of
  // the first three (an asynchronous write is under way while `writing_` holds
  // bytes).
  enum class Phase : std::uint8_t {
    Reading,   // a read is pending, or its round is under way
    Parked,    // no read: the engine wants no input now, or output waits
    Ended,     // the peer ended or reset the connection: nothing more is read
    Draining,  // our side has ended: what the peer still sends is dropped
    Closed,
  };

  // `owner` is who the connection's client is (null: not looked up, the
  // unknown owner).
  Session(Transport transport, const RouteTable& table, BlockingPool& blocking, BlockingPool& starts,
          std::shared_ptr<ConnectionRegistry> registry = nullptr,
          std::shared_ptr<const os::ConnectionOwner> owner = nullptr)
      : socket_(std::move(transport)),
        table_(table),
        blocking_(blocking),
        starts_(starts),
        registry_(std::move(registry)),
        owner_(std::move(owner)),
        policy_(registry_ ? registry_->coarse_now() : socket_.now()) {}

  ~Session() override { leave_registry(); }

  void start() {
    if (registry_) {
      bool known = owner_ && owner_->known;
      // Ranked from the moment it opened: a time a tick old would rank it
      // behind connections that made progress since, and evict it first.
      registry_->add(*this, known ? std::string_view(owner_->user) : std::string_view(), socket_.now());
    }
    // A client's first request is often in already: read at once, so that it
    // is answered before a burst of newcomers at the cap can evict it unread.
    do_read(true);
  }

  Phase phase() const { return phase_; }
  // The output this session holds unsent.
  std::size_t held_output() const { return pending_.size() + writing_.size(); }

 private:
  using Engine = std::variant<session_detail::Undecided, Http1Connection, Http2Connection>;

  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), engine_);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), engine_);
  }

  bool open() const { return phase_ != Phase::Draining && phase_ != Phase::Closed; }

  // --- reading

  // A read that completes at once when bytes are waiting: the socket is
  // registered for readiness once, and a pending read re-arms nothing. With
  // `try_first` it looks at the socket once before it waits (see on_read).
  void do_read(bool try_first = false) {
    phase_ = Phase::Reading;
    socket_.async_read_available(boost::asio::buffer(inline_read_), try_first,
                                 [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                   session_detail::WriteBufferCheck check;
                                   self->on_read(ec, n);
                                 });
  }

  // One read round. What the engine produces for everything the round reads
  // goes out in one write once the socket is drained or the round has read
  // kRoundLimit bytes (sooner only when it grows large): an HTTP/2 client's
  // batch of requests gets its replies in one segment. Then the next read, or
  // none while the engine wants no input or the output bound is reached.
  //
  // A round that wrote nothing ended inside a message (or read only frames
  // that need no answer), and its client may have reset the connection right
  // behind those bytes: the reset then raises no readiness event of its own,
  // so the next read tries the socket once before it waits, and finds it. A
  // round that completes a request writes its reply, whose send fails on a
  // reset, so the keep-alive path reads no more than before. A round cut short
  // by its byte limit also tries at once: its completion is queued behind the
  // other connections' work, which is how the worker goes to them first.
  void on_read(const boost::system::error_code& ec, std::size_t n) {
    if (!open()) return;  // closing drains what is still read
    wrote_ = false;
    boost::system::error_code read_error = ec;
    bool cut = false;
    if (!ec) read_error = receive_waiting(n, cut);
    if (read_error) {
      phase_ = Phase::Ended;
      return read_error == boost::asio::error::eof ? on_peer_end() : fail(read_error);
    }
    do_write();
    if (!open()) return;
    publish_progress();
    if (can_read()) return do_read(!wrote_ || cut);
    phase_ = Phase::Parked;  // resumed by on_sent
  }

  // While a start waits for a place on a connection that reads nothing
  // meanwhile (HTTP/1), the socket is watched: the peer's close (the client
  // has gone) or more input (requests pipelined past its places) ends the
  // connection, and its descriptor with it.
  void watch_peer() {
    if (watching_ || visit([](const auto& engine) { return engine.reads_while_writing; })) return;
    watching_ = true;
    socket_.async_wait_read([self = this->shared_from_this()](const boost::system::error_code& ec) {
      session_detail::WriteBufferCheck check;
      self->watching_ = false;
      if (ec == boost::asio::error::operation_aborted || self->waiting_starts_.empty()) return;
      self->close_now();
    });
  }

  // Feeds the `n` bytes just read and, while reads fill their buffer, reads
  // and feeds the rest that is waiting, without waiting, until a short read
  // shows the socket drained, the engine wants no more, or the round has read
  // its kRoundLimit bytes (`cut`). Returns the error that ended such a read.
  boost::system::error_code receive_waiting(std::size_t n, bool& cut) {
    namespace net = boost::asio;
    receive(std::string_view(inline_read_.data(), n));
    auto& buffer = session_detail::thread_read_buffer();
    std::size_t last = n, round = n;
    while ((last == inline_read_.size() || last == buffer.size()) && open() && can_read()) {
      if (round >= kRoundLimit) {
        cut = true;
        break;
      }
      boost::system::error_code ec;
      last = socket_.read_waiting(net::buffer(buffer.data(), std::min(buffer.size(), kRoundLimit - round)), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) break;
      if (ec == net::error::interrupted) {
        last = buffer.size();
        continue;
      }
      if (ec) return ec;
      round += last;
      receive(std::string_view(buffer.data(), last));
      if (round >= kRoundLimit) last = buffer.size();  // cut here, unless the engine wants no more
    }
    return {};
  }

  // Reading goes on while the engine wants input, the unsent output is under
  // the bound and, for an engine that takes none while its output waits to be
  // written, once that is written.
  bool can_read() const {
    if (held_output() >= kOutputLimit) return false;
    return visit([this](const auto& engine) {
      return engine.want_read() && (engine.reads_while_writing || (writing_.empty() && waiting_starts_.empty()));
    });
  }

  // Feeds what was read to the engine, which the first bytes choose.
  void receive(std::string_view data) {
    fed_ += data.size();
    if (std::holds_alternative<session_detail::Undecided>(engine_)) choose_engine(data);
    visit([&](auto& engine) {
      engine.receive(data, output());
      hand_off(engine);
    });
    if (output().size() >= session_detail::kBatchLimit) do_write();
  }

  // Served as HTTP/2 when the first bytes are the connection preface, as
  // HTTP/1 as soon as they differ from it. Bytes are kept aside only while a
  // read ends inside the preface; the chosen engine gets them first.
  void choose_engine(std::string_view data) {
    std::array<char, kHttp2Preface.size()> first;  // the kept bytes, then the start of `data`
    std::string_view seen = data;
    std::size_t kept = std::get<session_detail::Undecided>(engine_).kept().copy(first.data(), first.size());
    if (kept > 0) seen = std::string_view(first.data(), kept + data.copy(first.data() + kept, first.size() - kept));
    switch (detect_protocol(seen)) {
      case DetectedProtocol::Undecided: return;  // Undecided keeps `data`
      case DetectedProtocol::Http1: engine_.template emplace<Http1Connection>(table_); break;
      case DetectedProtocol::Http2: engine_.template emplace<Http2Connection>(table_); break;
    }
    if (kept > 0) {
      std::string_view earlier(first.data(), kept);
      visit([&](auto& engine) { engine.receive(earlier, output()); });
    }
  }

  // The peer ended its side in order: what is still owed goes out, then the
  // connection closes (replies to handed-off requests are still waited for).
  void on_peer_end() {
    visit([this](auto& engine) { engine.receive_eof(output()); });
    do_write();
  }

  // --- handing off

  // Posts each request the engine handed off to its lane's pool; its reply
  // comes back on the connection's worker.
  template <class E>
  void hand_off(E& engine) {
    while (engine.has_requests()) hand_off(engine.take_requests());
  }
  void hand_off(PendingRequests requests) {
    for (auto& request : requests) {
      request->owner = requester();
      const bool start = request->lane() == Lane::Start;
      // A start goes to the starts' pool only in a place of the registry's;
      // without one it waits here, and the connection reads nothing more
      // meanwhile: a client that pipelines starts is held to its places.
      if (start && registry_ && (!waiting_starts_.empty() || !registry_->take_start(*this))) {
        // Nothing else holds the session while it waits (no read, no write).
        if (waiting_starts_.empty()) keep_alive_ = this->shared_from_this();
        waiting_starts_.push_back(std::move(request));
        watch_peer();
        continue;
      }
      run_off(std::move(request), start);
    }
  }

  // Starts the waiting starts that have a place now (reading resumes once
  // their replies have been sent, or at once from the tick).
  void start_waiting() {
    while (!waiting_starts_.empty() && registry_->take_start(*this)) {
      run_off(std::move(waiting_starts_.front()), true);
      waiting_starts_.pop_front();
    }
    // The started ones hold it now; the caller's handler holds it meanwhile.
    if (waiting_starts_.empty()) keep_alive_.reset();
  }

  // Runs a request on its lane's pool; its reply comes back on the worker.
  void run_off(std::unique_ptr<PendingRequest> request, bool start) {
    {
      BlockingPool& pool = start ? starts_ : blocking_;
      pool.post([self = this->shared_from_this(), request = std::move(request), start]() mutable {
        // A start whose client has gone is dropped before it hashes or
        // launches: it would replace the child for nobody.
        bool gone = self->gone_.load(std::memory_order_acquire);
        if (!(gone && start)) with_client_process(*request);
        Reply reply = gone && start ? Reply{} : request->route(self->table_);
        std::int32_t id = request->id;
        request.reset();  // the body and its place go before the reply is sent
        if (start && self->registry_) self->registry_->give_back_start(*self);
        if (gone) return;
        boost::asio::post(self->socket_.get_executor(), [self, id, reply = std::move(reply)]() mutable {
          session_detail::WriteBufferCheck check;
          self->on_complete(id, std::move(reply));
        });
      });
    }
  }

  // Who the connection's client is, for a request a handler answers (its audit
  // record names the client): looked up here, once, where the listener did
  // not and a lookup is cheap. On Windows a lookup reads the whole TCP table
  // (under Wine, tens of milliseconds), which this I/O worker must not wait
  // for: there the listener looks connections up once the cap is half full.
  std::shared_ptr<const os::ConnectionOwner> requester() {
    if (owner_ || owner_asked_ || !os::connection_owner_is_cheap()) return owner_;
    owner_asked_ = true;
    if constexpr (requires { socket_.native_handle(); }) {
      auto found = os::connection_owner(static_cast<os::NativeSocket>(socket_.native_handle()));
      if (found && found->known) owner_ = std::make_shared<const os::ConnectionOwner>(std::move(*found));
    }
    return owner_;
  }

  // The client's process, where the owner's lookup did not give it; on the
  // pool's thread, which may take the time the search costs.
  static void with_client_process(PendingRequest& request) {
    if (!request.owner || !request.owner->known || request.owner->process != 0) return;
    auto owner = std::make_shared<os::ConnectionOwner>(*request.owner);
    os::find_client_process(*owner);
    if (owner->process != 0) request.owner = std::move(owner);
  }

  void on_complete(std::int32_t id, Reply reply) {
    if (!open()) return;
    if (!waiting_starts_.empty()) start_waiting();
    visit([&](auto& engine) {
      engine.complete(id, std::move(reply), output());
      hand_off(engine);
    });
    do_write();
    if (open()) publish_progress();
  }

  std::uint64_t progress() const {
    return visit([](const auto& engine) { return engine.progress(); });
  }

  // Tells the registry at once when the engine has made progress, as soon as
  // a round or a reply has made it: the cap ranks connections by it, and a
  // tick late would rank this one behind connections opened since.
  void publish_progress() {
    auto [now, activity] = visit([](const auto& engine) { return std::pair(engine.progress(), engine.activity()); });
    bool settled = activity == Activity::Idle || activity == Activity::Busy;
    if (settled != settled_published_) {
      settled_published_ = settled;
      set_settled(settled);
    }
    if (now == progress_published_) return;
    progress_published_ = now;
    set_progress_at(socket_.now());
  }

  // --- writing

  // Where the engine appends what is to be sent: behind the bytes already
  // waiting for a write, else the worker's buffer, which do_write() empties
  // again before the handler returns.
  std::string& output() {
    return !writing_.empty() || !pending_.empty() ? pending_ : session_detail::thread_write_buffer();
  }

  // Sends what the engine produced: at once as far as the socket takes it, the
  // rest by an asynchronous write from the session's own buffer.
  void do_write() {
    namespace net = boost::asio;
    if (!writing_.empty() || !open()) return;
    std::string& out = pending_.empty() ? session_detail::thread_write_buffer() : pending_;
    if (out.empty()) return on_sent();
    wrote_ = true;
    // Sent as the last data before a clean close, the system can put the close
    // (FIN) into the reply's own segment, sparing the client a packet.
    bool last = visit([](const auto& engine) { return engine.closes_cleanly(); });
    boost::system::error_code ec;
    std::size_t sent = socket_.send(net::buffer(out), last ? session_detail::kLastSegment : 0, ec);
    if (ec == net::error::would_block || ec == net::error::try_again || ec == net::error::interrupted) {
      sent = 0;
    } else if (ec) {
      out.clear();
      return fail(ec);
    }
    bytes_out_ += sent;
    if (sent == out.size()) {
      out.clear();
      release(out);
      return on_sent();
    }
    writing_.assign(out, sent);
    if (registry_) registry_->hold_output(writing_.size());
    out.clear();
    release(out);
    socket_.async_write_all(net::buffer(writing_), [self = this->shared_from_this()](const boost::system::error_code& ec) {
      session_detail::WriteBufferCheck check;
      self->on_write(ec);
    });
  }

  void on_write(const boost::system::error_code& ec) {
    if (registry_) registry_->release_output(writing_.size());
    if (!ec) bytes_out_ += writing_.size();
    writing_ = std::string();
    if (ec) return fail(ec);
    do_write();
  }

  // Everything produced so far is out: send what the engine has to send now,
  // close once it is finished, or read again when it wants input again.
  void on_sent() {
    // Past the output held in all, nothing more is produced here until the
    // tick finds room again (it ends the largest holders meanwhile).
    if (registry_ && registry_->output_over_budget() && visit([](const auto& e) { return e.want_write(); })) {
      waits_for_budget_ = true;
      return;
    }
    auto& out = session_detail::thread_write_buffer();
    visit([&](auto& engine) {
      engine.produce(out);
      hand_off(engine);
    });
    if (!out.empty()) return do_write();
    if (visit([](const auto& engine) { return finished(engine); })) return do_close();
    if (phase_ == Phase::Parked && can_read()) do_read();
  }

  // A session's buffer gives back what a large reply made it grow to.
  static void release(std::string& buffer) {
    if (buffer.capacity() > kReadChunk) buffer = std::string();
  }

  // --- time

  // Once a second: the time limits, the engine's own deadlines, and what the
  // registry knows of the connection.
  void on_tick() {
    if (!open()) return;
    Clock::time_point now = socket_.now();
    ConnectionState state = visit([this](const auto& engine) {
      return ConnectionState{engine.activity(), engine.progress(), fed_, bytes_out_,
                             held_output() + engine.output_held()};
    });
    set_output_held(state.output_held);
    if (!waiting_starts_.empty()) {
      start_waiting();
      if (phase_ == Phase::Parked && can_read()) do_read();
    }
    if (waits_for_budget_ && !registry_->output_over_budget()) {
      waits_for_budget_ = false;
      on_sent();
      if (!open()) return;
    }
    switch (policy_.observe(state, now).verdict) {
      case Verdict::Keep: break;
      case Verdict::End: return close_now();
      case Verdict::GoAway: return go_away();
    }
    visit([&](auto& engine) {
      if constexpr (session_detail::HasDeadline<std::decay_t<decltype(engine)>>) {
        auto deadline = engine.deadline();
        if (deadline && *deadline <= now) {
          engine.expire(now, output());
          do_write();
        }
      }
    });
  }

  // --- closing

  // Ends a connection whose requests have made no progress for too long: in
  // order where the engine can (HTTP/2's GOAWAY, then the drain), else at once.
  void go_away() {
    bool ended = visit([this](auto& engine) {
      if constexpr (session_detail::EndsInOrder<std::decay_t<decltype(engine)>>) {
        engine.go_away(output());
        return true;
      } else {
        return false;
      }
    });
    if (!ended) return close_now();
    do_write();
    do_close();
  }

  // The connection's socket is closed: its place in the registry, and its
  // starts not yet run, are given up.
  void leave_registry() {
    gone_.store(true, std::memory_order_release);
    waiting_starts_.clear();
    keep_alive_.reset();  // called from a handler that holds the session, or from its destructor
    if (registry_) registry_->remove(*this);
  }

 public:
  // Closes the connection at once, on the registry's behalf.
  void evict() override {
    boost::asio::post(socket_.get_executor(), [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) {
        session_detail::WriteBufferCheck check;
        self->close_now();
      }
    });
  }
  void tick() override {
    boost::asio::post(socket_.get_executor(), [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) {
        session_detail::WriteBufferCheck check;
        self->on_tick();
      }
    });
  }

 private:
  // Ends the connection at once, dropping what it still holds: a time limit
  // or an eviction, where the peer is owed nothing more.
  void close_now() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    if (writing_.empty() && pending_.empty()) session_detail::thread_write_buffer().clear();
    boost::system::error_code ec;
    if (linger_) linger_->cancel();
    socket_.close(ec);
    leave_registry();
  }

  // Ends the connection. After the peer's end, or when the engine closes
  // cleanly, the socket is closed at once. Otherwise closing with unread input
  // makes the system reset the connection, which can destroy the last reply
  // before the peer has read it: so our side ends first, then what the peer
  // still sends is read and dropped until it closes, for a short while at most.
  void do_close() {
    if (!open()) return;
    // Output not yet sent is this connection's: the worker's buffer must start
    // empty for the next one.
    if (writing_.empty() && pending_.empty()) session_detail::thread_write_buffer().clear();
    if (phase_ == Phase::Ended || visit([](const auto& engine) { return engine.closes_cleanly(); })) {
      return close_now();
    }
    phase_ = Phase::Draining;
    boost::system::error_code ec;
    socket_.shutdown_send(ec);
    linger_ = std::make_unique<Timer>(socket_.make_timer());
    linger_->expires_at(socket_.now() + session_detail::kLingerLimit);
    linger_->async_wait([self = this->shared_from_this()](const boost::system::error_code&) {
      self->phase_ = Phase::Closed;
      boost::system::error_code ignored;
      self->socket_.close(ignored);
      self->leave_registry();
    });
    do_drain();
  }

  void do_drain() {
    socket_.async_wait_read([self = this->shared_from_this()](const boost::system::error_code& ec) { self->on_drain(ec); });
  }

  void on_drain(const boost::system::error_code& wait_error) {
    namespace net = boost::asio;
    if (phase_ != Phase::Draining) return;
    auto& buffer = session_detail::thread_read_buffer();
    boost::system::error_code ec = wait_error;
    // One round's worth a turn, as for reads that are parsed: a peer that
    // sends as fast as it is read would otherwise keep the worker here, with
    // the drain's own time limit unable to fire on the same worker.
    std::size_t taken = 0;
    while (!ec && taken < kRoundLimit)
      taken += socket_.read_some(net::buffer(buffer.data(), std::min(buffer.size(), kRoundLimit - taken)), ec);
    if (!ec || ec == net::error::would_block || ec == net::error::try_again || ec == net::error::interrupted)
      return do_drain();
    phase_ = Phase::Closed;
    linger_->cancel();
    socket_.close(ec);
    leave_registry();
  }

  // An I/O error ends the connection at once: the peer reset it or is gone, so
  // nothing more reaches it and nothing is left to drain. A completion aborted
  // by the session's own close finds it closed. Errors are reported nowhere:
  // every client is local and untrusted, and a log that it could fill would be
  // one more thing that it could exhaust.
  void fail(const boost::system::error_code& ec) {
    if (!open()) return;
    if (ec != boost::asio::error::operation_aborted) phase_ = Phase::Ended;
    do_close();
  }

  Transport socket_;
  const RouteTable& table_;
  BlockingPool& blocking_;
  BlockingPool& starts_;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::shared_ptr<const os::ConnectionOwner> owner_;
  bool owner_asked_ = false;  // requester() has looked the owner up
  // Starts handed off that wait for a place (HTTP/1: one; HTTP/2: at most
  // the streams open at once).
  std::deque<std::unique_ptr<PendingRequest>> waiting_starts_;
  std::shared_ptr<Session> keep_alive_;  // while starts wait
  // Set once the socket is closed, read by the starts' pool.
  std::atomic<bool> gone_{false};
  TimePolicy policy_;
  Engine engine_;
  Phase phase_ = Phase::Parked;
  bool wrote_ = false;    // the read round under way has written something
  bool waits_for_budget_ = false;
  bool watching_ = false;  // a wait for the peer is under way (watch_peer)  // output is owed, held back by the output bound in all
  std::string pending_;   // produced while a write was under way
  std::string writing_;   // being written
  std::unique_ptr<Timer> linger_;  // the drain's time limit
  // What the time policy is told: bytes fed and sent.
  std::uint64_t fed_ = 0, bytes_out_ = 0;
  std::uint64_t progress_published_ = 0;  // the progress the registry last heard of
  bool settled_published_ = true;         // and whether it is between requests
  std::array<char, kInlineRead> inline_read_;
};

// Serves an accepted connection, whose socket is bound to its worker's context,
// until it closes. The session keeps itself alive through its pending
// operations; `table`, `blocking`, `starts` and `registry` must outlive it.
void start_session(ConnectionSocket&& socket, const RouteTable& table, BlockingPool& blocking, BlockingPool& starts,
                   std::shared_ptr<ConnectionRegistry> registry = nullptr,
                   std::shared_ptr<const os::ConnectionOwner> owner = nullptr);

}  // namespace orvane::hub
