/*
 * Builds the pressure rule's note lines: each closure adds to running idle and stalled counts, and
 * only a closure past the interval turns them into one line and clears them.
 */
#include "http/pressure_note.hpp"

namespace morvane::http {

namespace {

// Zero takes the plural too: count_of(0, ...) gives "0 idle connections", while 1 gives "1 idle
// connection".
std::string count_of(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

std::optional<std::string> PressureNote::closed(std::string_view cause, std::size_t idle, std::size_t stalled,
                                                const Figures& figures, Clock::time_point now) {
  unnoted_idle_ += idle;
  unnoted_stalled_ += stalled;
  // A default time point means no line yet, so the first closure always writes.
  if (last_ != Clock::time_point{} && now - last_ < PRESSURE_NOTE_INTERVAL) return std::nullopt;
  last_ = now;
  std::string line = std::string(cause) + ": closed " +
                     count_of(unnoted_idle_, "idle connection", "idle connections") + " and " +
                     count_of(unnoted_stalled_, "stalled holder", "stalled holders") + "; " +
                     std::to_string(figures.used) + " of " + std::to_string(figures.ceiling) +
                     " bytes in use, " + count_of(figures.waiters, "waiter", "waiters");
  // Cleared only once written, so skipped closures reach the next line.
  unnoted_idle_ = 0;
  unnoted_stalled_ = 0;
  return line;
}

}  // namespace morvane::http
