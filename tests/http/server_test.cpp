/*
 * Runs a Server that no client ever connects to and shows that its accept loop keeps going round.
 * The heartbeat counter handed in through ServerOptions must reach three at a 10 ms interval, and
 * on_listening must have fired.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <memory>

namespace morvane::http {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

TEST(Server, TheAcceptLoopGoesRoundWhileNoClientComes) {
  asio::io_context context;
  tcp::acceptor listener(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto heartbeat = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool listening = false;
  MemoryBudget budget;
  Server server(
      std::move(listener), RequestHandler([](const Request&) -> Decision { return Response{}; }),
      [&] { return context.get_executor(); }, budget,
      ServerOptions{
          .on_listening = [&] { listening = true; }, .heartbeat = heartbeat, .heartbeat_interval = 10ms});
  asio::co_spawn(context, server.run(), asio::detached);
  // Runs the context in 10 ms slices, because run() would block while the accept loop waits; the
  // 10 s cap ends the loop if the heartbeat never advances.
  for (auto waited = 0ms; heartbeat->load() < 3 && waited < 10s; waited += 10ms) context.run_for(10ms);
  EXPECT_TRUE(listening);
  EXPECT_GE(heartbeat->load(), 3u);
}

}  // namespace
}  // namespace morvane::http
