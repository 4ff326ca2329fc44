#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <utility>

namespace morvane::platform {

/// Whether the socket or listener `handle` has something to read now (bytes, a connection, the end
/// of the stream or an error), asked without blocking; always false where the runtime's reactor
/// cannot lose a readiness it was asked to wait for.
bool readable_now(asio::ip::tcp::socket::native_handle_type handle) noexcept;

/// Waits until `waitable` (a socket or a listener) is readable; completes with the wait's error.
/// Asio ignores a failed re-arm of the reactor's wait (epoll_ctl), which loses a readiness that came
/// before the wait was queued: so once queued, a wait on a handle that is readable already is cut
/// short. Cancellation and the executor of `token` are kept.
template <class Waitable, class CompletionToken>
auto async_wait_readable(Waitable& waitable, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(asio::error_code)>(
      [&waitable](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler, waitable.get_executor());
        // Touched only on `executor`, where the check below and the completion run one at a time.
        struct State {
          bool completed = false;
          bool cut_short = false;
        };
        auto state = std::make_shared<State>();
        waitable.async_wait(
            Waitable::wait_read,
            asio::bind_executor(
                executor, asio::bind_cancellation_slot(
                              slot, [handler = std::move(handler), state](asio::error_code error) mutable {
                                state->completed = true;
                                if (error == asio::error::operation_aborted && state->cut_short) error = {};
                                std::move(handler)(error);
                              })));
        // On the completion's executor: from another thread the check could cancel a later
        // operation of the handle after this wait had completed. Queued before the completion can
        // be, it finds the handle alive.
        asio::dispatch(executor, [&waitable, state] {
          if (state->completed || !readable_now(waitable.native_handle())) return;
          state->cut_short = true;
          asio::error_code ignored;  // nothing is queued any more, or the handle was closed
          waitable.cancel(ignored);
        });
      },
      token);
}

}  // namespace morvane::platform
