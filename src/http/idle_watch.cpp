#include "http/idle_watch.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>

#include "http/limits.hpp"
#include "platform/drained_read.hpp"

namespace morvane::http {

struct IdleWatch::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor), reader(executor) {}

  /// Checks again after one more delay, unless a check is already due.
  static void arm(const std::shared_ptr<State>& self) {
    if (self->armed) return;
    self->armed = true;
    self->seen = self->reads;
    self->timer.expires_after(IDLE_BUFFER_DELAY);
    self->timer.async_wait([self](const asio::error_code& error) { self->check(self, error); });
  }

  /// Ends the read in progress when it is the one that was in progress a delay ago.
  void check(const std::shared_ptr<State>& self, const asio::error_code& error) {
    armed = false;
    if (error || !reading) return;  // the next read arms the timer again
    if (reads != seen) {
      arm(self);
      return;
    }
    ended = true;
    cancel.emit(asio::cancellation_type::terminal);
  }

  asio::steady_timer timer;
  platform::DrainedReader reader;
  asio::cancellation_signal cancel;
  std::uint64_t reads = 0;  // watched reads begun
  std::uint64_t seen = 0;   // the count when the timer was armed
  bool armed = false;
  bool reading = false;
  bool ended = false;  // the read in progress was ended by the watch
};

void IdleWatch::put_away() noexcept {
  if (!state_) return;
  state_->timer.cancel();  // a check still due ends at once and lets the state go
  state_.reset();
}

asio::awaitable<IdleWatch::Read> IdleWatch::read_some(asio::ip::tcp::socket& socket,
                                                      asio::mutable_buffer room) {
  if (!state_) state_ = std::make_shared<State>(socket.get_executor());
  State& state = *state_;
  ++state.reads;
  state.reading = true;
  State::arm(state_);
  Read read;
  // A read that leaves the socket empty makes the next one wait for readiness without trying it.
  read.size = co_await state.reader.async_read_some(
      socket, room,
      asio::bind_cancellation_slot(state.cancel.slot(),
                                   asio::redirect_error(asio::use_awaitable, read.error)));
  state.reading = false;
  // The watch may have fired just as the read completed: only a read that it ended counts as idle.
  read.idle = state.ended && read.error == asio::error::operation_aborted;
  state.ended = false;
  if (read.idle) read.error = {};
  co_return read;
}

}  // namespace morvane::http
