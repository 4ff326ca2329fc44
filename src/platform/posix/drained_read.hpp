#pragma once

// Asio's epoll reactor tries every read on the socket before it queues the read for readiness, even
// just after a read that emptied the socket: a system call per request that can only fail. This read
// tells the reactor what a short read means, through the status the reactor keeps per socket for
// exactly that (the one Asio's own reads set only at the end of the stream). Built on the reactor's
// operation interface of this Asio; `platform/drained_read.hpp` picks it only for that reactor.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/detail/bind_handler.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/memory.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/socket_ops.hpp>
#include <asio/execution/context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/query.hpp>
#include <cstddef>
#include <utility>

namespace morvane::platform::posix {

/// The parts of a socket that a reactor operation needs.
struct SocketAccess : asio::ip::tcp::socket {
  /// The socket's implementation: its descriptor, state and reactor registration.
  static constexpr auto impl = &SocketAccess::impl_;
};

/// A stream read that completes like Asio's own and, when it reads less than its room, marks the
/// socket as drained: the next read waits for the next readiness without trying the socket first.
template <class Handler, class IoExecutor>
class DrainedReadOp : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(DrainedReadOp);

  DrainedReadOp(asio::detail::socket_type socket, asio::mutable_buffer room, Handler& handler,
                const IoExecutor& io_ex)
      : reactor_op(asio::error_code(), &DrainedReadOp::do_perform, &DrainedReadOp::do_complete),
        socket_(socket),
        room_(room),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status do_perform(reactor_op* base) {
    auto* op = static_cast<DrainedReadOp*>(base);
    if (!asio::detail::socket_ops::non_blocking_recv1(op->socket_, op->room_.data(), op->room_.size(), 0,
                                                      true, op->ec_, op->bytes_transferred_))
      return not_done;
    // A stream socket fills the room while it has bytes: a shorter read left it empty, and what
    // arrives later is a new readiness, which the reactor records before any read waits for it.
    if (!op->ec_ && op->bytes_transferred_ > 0 && op->bytes_transferred_ < op->room_.size())
      return done_and_exhausted;
    return done;
  }

  static void do_complete(void* owner, asio::detail::operation* base, const asio::error_code&, std::size_t) {
    auto* op = static_cast<DrainedReadOp*>(base);
    ptr p = {asio::detail::addressof(op->handler_), op, op};
    asio::detail::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    // The operation's memory goes before the upcall, which may start the next read.
    asio::detail::binder2<Handler, asio::error_code, std::size_t> handler(op->handler_, op->ec_,
                                                                          op->bytes_transferred_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block block(asio::detail::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

 private:
  asio::detail::socket_type socket_;
  asio::mutable_buffer room_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

/// Cancels a queued DrainedReadOp when its handler's cancellation slot is signalled.
class DrainedReadCancellation {
 public:
  DrainedReadCancellation(asio::detail::reactor& reactor, asio::detail::reactor::per_descriptor_data& data,
                          asio::detail::socket_type socket)
      : reactor_(reactor), data_(data), socket_(socket) {}

  void operator()(asio::cancellation_type_t type) {
    constexpr auto any =
        asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total;
    if (!!(type & any)) reactor_.cancel_ops_by_key(socket_, data_, asio::detail::reactor::read_op, this);
  }

 private:
  asio::detail::reactor& reactor_;
  asio::detail::reactor::per_descriptor_data& data_;
  asio::detail::socket_type socket_;
};

/// Starts the read of `socket` into `room` on `reactor` as `async_read_some` would, with `handler`.
template <class Handler>
void start_drained_read(asio::detail::reactor& reactor, asio::ip::tcp::socket& socket,
                        asio::mutable_buffer room, Handler handler) {
  using IoExecutor = asio::ip::tcp::socket::executor_type;
  using Op = DrainedReadOp<Handler, IoExecutor>;
  auto& object = socket.*SocketAccess::impl;
  auto& impl = object.get_implementation();
  const bool continuation = asio_handler_cont_helpers::is_continuation(handler);
  auto slot = asio::get_associated_cancellation_slot(handler);

  typename Op::ptr p = {asio::detail::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(impl.socket_, room, handler, object.get_executor());
  if (slot.is_connected())
    p.p->cancellation_key_ =
        &slot.template emplace<DrainedReadCancellation>(reactor, impl.reactor_data_, impl.socket_);
  if (room.size() == 0) {
    reactor.post_immediate_completion(p.p, continuation);  // nothing to read into, as Asio does
  } else if ((impl.state_ & asio::detail::socket_ops::non_blocking) ||
             asio::detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
    reactor.start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation,
                     true);
  } else {
    reactor.post_immediate_completion(p.p, continuation);
  }
  p.v = p.p = nullptr;
}

/// Reads of the sockets of one executor's context; a read shorter than its room takes the socket to
/// be drained, so the next read waits for readiness without a try. The reactor is found once, at
/// construction: the lookup takes the context's service lock.
class DrainedReader {
 public:
  explicit DrainedReader(const asio::any_io_executor& executor)
      : reactor_(&asio::use_service<asio::detail::reactor>(asio::query(executor, asio::execution::context))) {
  }

  /// Reads some of what `socket`, a socket of the executor's context, has into `room`, like
  /// `socket.async_read_some`.
  template <class CompletionToken>
  auto async_read_some(asio::ip::tcp::socket& socket, asio::mutable_buffer room, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(asio::error_code, std::size_t)>(
        [this, &socket, room](auto handler) {
          start_drained_read(*reactor_, socket, room, std::move(handler));
        },
        token);
  }

 private:
  asio::detail::reactor* reactor_;
};

}  // namespace morvane::platform::posix
