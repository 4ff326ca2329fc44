#include "service/hub/supervisor/stop_handler.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/run_awaitable.hpp"

namespace morvane::hub {
namespace {

TEST(StopHandler, AStopThatNoThreadCanRunForIsAReplyThatSaysSo) {
  BlockingExecutor refusing(1, [](std::move_only_function<void()>) { return false; });
  CoreSlot slot;
  const std::string reply = test::run_awaitable(handle_stop(refusing, slot));
  EXPECT_NE(reply.find("no thread could be created"), std::string::npos) << reply;

  BlockingExecutor working;
  EXPECT_EQ(test::run_awaitable(handle_stop(working, slot)), "");
}

}  // namespace
}  // namespace morvane::hub
