// The owner of an accepted loopback connection, through this platform's OS
// layer: a connection the test makes to itself must be found as the test's own
// (natively its uid; on Windows its user's SID and its own process and image).
#include "service/hub/os/os.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include <unistd.h>

#include "service/hub/http/asio_detail.hpp"
#include "this_account.hpp"

namespace orvane::os {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A listener on an ephemeral loopback port, a client connected to it, and the
// server's end of it, accepted.
struct LoopbackPair {
  LoopbackPair() {
    auto opened = open_listener(0x7F000001u, 0, 16);
    EXPECT_TRUE(opened);
    listener = *opened;
    acceptor.assign(tcp::v4(), static_cast<tcp::acceptor::native_handle_type>(listener));
    client.connect(acceptor.local_endpoint());
    // The accepted socket is non-blocking: wait for it a bounded time.
    for (int i = 0; i < 1000 && !accepted; ++i) {
      auto result = accept_connection(listener);
      if (result) accepted = *result;
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~LoopbackPair() {
    if (accepted) close_socket(*accepted);
  }
  net::io_context context;
  tcp::acceptor acceptor{context};
  tcp::socket client{context};
  NativeSocket listener{};
  std::optional<NativeSocket> accepted;
};

TEST(ConnectionOwner, ALoopbackConnectionFromThisProcessIsOurs) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.accepted);
  auto owner = connection_owner(*pair.accepted);
  ASSERT_TRUE(owner) << owner.error().code;
  if (owner->process == 0 && this_account::this_process() != 0)
    GTEST_SKIP() << "the system's TCP table names no owning process for the test's own connection";
  EXPECT_EQ(owner->process, this_account::this_process());
  // Where the account is read from the client process's token (Windows), a
  // token the system will not open leaves the owner unknown; natively the
  // socket itself names it, always.
  if (this_account::this_process() == 0) {
    ASSERT_TRUE(owner->known);
  }
  if (owner->known) {
    EXPECT_EQ(owner->user, this_account::this_user());
  }
  if (owner->process != 0) {
    EXPECT_EQ(owner->executable, this_account::this_executable());
  }
}

// The process behind a connection, where the lookup itself did not name it
// (natively): found by the socket it holds, as the audit trail asks for it.
TEST(ConnectionOwner, TheClientProcessIsFoundByItsSocket) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.accepted);
  auto owner = connection_owner(*pair.accepted);
  ASSERT_TRUE(owner) << owner.error().code;
  // Natively the socket always names its owner (the test above insists).
  if (!owner->known) GTEST_SKIP() << "the system names no owner for the test's own connection";
  bool named = owner->process != 0;
  find_client_process(*owner);
  if (!named && this_account::this_process() == 0) {
    EXPECT_EQ(owner->process, static_cast<std::uint32_t>(::getpid()));
    EXPECT_FALSE(owner->executable.empty());
  }
  // An owner without a socket to look for is left as it is.
  ConnectionOwner anonymous{true, "0", 0, {}, 0};
  find_client_process(anonymous);
  EXPECT_EQ(anonymous.process, 0u);
}

TEST(ConnectionOwner, ASocketThatIsNotAConnectionHasNoOwner) {
  LoopbackPair pair;
  // The listener has no peer: a failure, never someone's name.
  auto owner = connection_owner(pair.listener);
  EXPECT_TRUE(!owner || !owner->known);
}

}  // namespace
}  // namespace orvane::os
