#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::http {

/// Shortest time between two notes of the pressure rule on standard error.
inline constexpr std::chrono::seconds PRESSURE_NOTE_INTERVAL{1};

/// The line that says what the pressure rule closed, at most once per PRESSURE_NOTE_INTERVAL: the
/// closures in between are counted into the next one. Not thread-safe: the budget locks around it.
class PressureNote {
 public:
  using Clock = std::chrono::steady_clock;

  /// The count at the moment of a closure, for the line.
  struct Figures {
    std::size_t used = 0;
    std::size_t ceiling = 0;
    std::size_t waiters = 0;
  };

  /// Counts `idle` and `stalled` closures for `cause`; the line to write now, if one is due.
  std::optional<std::string> closed(std::string_view cause, std::size_t idle, std::size_t stalled,
                                    const Figures& figures, Clock::time_point now);

 private:
  Clock::time_point last_{};
  std::size_t unnoted_idle_ = 0;
  std::size_t unnoted_stalled_ = 0;
};

}  // namespace morvane::http
