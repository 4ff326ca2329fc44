#include "http/accepted_connection.hpp"

#include <utility>

#include "http/protocol_connection.hpp"

namespace morvane::http {

AcceptedConnection::AcceptedConnection(asio::ip::tcp::socket socket, MemoryBudget& budget)
    : socket_(std::move(socket)),
      holder_(
          budget, socket_.get_executor(), BudgetHolder::Kind::connection,
          [this](Eviction why) {
            if (protocol_ != nullptr) {
              protocol_->evict(why);
            } else {
              close();
            }
          },
          CONNECTION_COST_BYTES) {}

void AcceptedConnection::close() {
  asio::error_code ignored;  // the peer may be gone already
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace morvane::http
