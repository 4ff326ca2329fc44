#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/memory_budget.hpp"
#include "http/server.hpp"
#include "platform/socket_records.hpp"
#include "support/eventually.hpp"

namespace morvane::http {
namespace {

using asio::ip::tcp;

/// Descriptors this process has open.
std::size_t open_descriptors() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

/// The epoll set, the wake-up and the timer of the client's reactor.
constexpr std::size_t CLIENT_REACTOR_DESCRIPTORS = 3;

struct BurstCase {
  std::string name;
  std::size_t kept_open;  // connections the client keeps after the burst
};

class ServerBurstTest : public testing::TestWithParam<BurstCase> {};

// The reactor's records of a burst's sockets go back once the burst is over, also while a client
// keeps a connection open for good, as a desktop program may.
TEST_P(ServerBurstTest, TheRecordsOfABurstsSocketsGoBackOnceItIsOver) {
  constexpr std::size_t BURST = 200;
  MemoryBudget budget;  // outlives the context, whose end closes the connections still open
  asio::io_context context;
  tcp::acceptor listener(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const tcp::endpoint endpoint = listener.local_endpoint();
  Server server(
      std::move(listener), RequestHandler([](const Request&) -> Decision {
        return Response{200, {}, "pong"};
      }),
      [&] { return context.get_executor(); }, budget);
  asio::co_spawn(context, server.run(), asio::detached);
  std::jthread runner([&] { context.run(); });
  const std::size_t before = open_descriptors();

  asio::io_context client_context;
  std::vector<tcp::socket> clients;
  for (std::size_t i = 0; i < BURST; ++i) {
    tcp::socket& client = clients.emplace_back(client_context);
    client.connect(endpoint);
    asio::write(client, asio::buffer(std::string_view("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n")));
    asio::streambuf reply;
    asio::read_until(client, reply, "pong");
  }
  clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(GetParam().kept_open), clients.end());

  // Both ends of each connection the client keeps, and its own reactor's descriptors.
  ASSERT_TRUE(test::eventually(
      [&] { return open_descriptors() <= before + 2 * GetParam().kept_open + CLIENT_REACTOR_DESCRIPTORS; }));
  // The server has closed the rest: far fewer of their records are left for reuse than it made.
  EXPECT_TRUE(test::eventually([&] { return platform::kept_socket_records(context) < BURST / 4; }));
  context.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerBurstTest,
                         testing::Values(BurstCase{"all_closed", 0}, BurstCase{"one_kept_open", 1}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace morvane::http
