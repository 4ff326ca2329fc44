/*
 * Ends a core process and, when it could not be signalled or was still running after the bounded
 * wait, writes one line naming it to standard error; a process that ended writes nothing.
 */
#include "service/hub/supervisor/core_termination.hpp"

#include <string>

#include "service/hub/supervisor/diagnostic.hpp"

namespace morvane::hub {

namespace {

/// The line that names a core left running, or none when it ended.
std::string left_running_line(long id, platform::CoreProcess::Termination termination) {
  switch (termination) {
    case platform::CoreProcess::Termination::ended:
      break;
    case platform::CoreProcess::Termination::not_signalled:
      return "stop: core process " + std::to_string(id) + " could not be signalled and was left running";
    case platform::CoreProcess::Termination::still_running:
      return "stop: core process " + std::to_string(id) + " had not ended " +
             std::to_string(platform::TERMINATION_WAIT_LIMIT.count()) +
             " s after it was killed and was left to end by itself";
  }
  // Empty text for a process that ended, which terminate_core takes as nothing to write.
  return {};
}

}  // namespace

void terminate_core(platform::CoreProcess& process) noexcept {
  // The id is read first, since terminate() releases the process.
  const long id = process.id();
  const platform::CoreProcess::Termination termination = process.terminate();
  // Building the line can run out of memory; the fallback then writes a line without the id.
  try {
    if (const std::string line = left_running_line(id, termination); !line.empty()) {
      write_diagnostic_line(line);
    }
  } catch (...) {
    write_diagnostic_line("stop: a core process was left running");  // out of memory for its number
  }
}

}  // namespace morvane::hub
