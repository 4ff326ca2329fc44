// morvane-test-core: a scriptable stand-in for the core process, used by tests.
//
// With one argument "acc!SCRIPT" it runs SCRIPT, commands separated by ';' (HEX: bytes as hex):
//   say=TEXT  err=HEX  out=HEX   TEXT and LF / bytes to standard error / bytes to standard output
//   rep=N,HEX  seq=A,B[,PREFIX]  N copies of HEX / the numbers A..B, one a line, each after PREFIX
//   pid=LABEL                    "pid:LABEL:<process id>"
//   sleep=MS  tick=MS,TAG  wait  pause / "tick:TAG:<n>" every MS until the run limit / sleep until then
//   exit=CODE                    end with CODE
//   strict                       from now on a failed write ends the process with status 3
//   lock=HEX                     open the file named HEX for writing, held to the end: "lock:ok" or
//                                "lock:fail:<error>"
//   env=NAME                     "env:NAME=<value>", or "env:NAME:unset"
//   parentgroup                  join the parent's process group (POSIX): "parentgroup:ok" or
//                                "parentgroup:fail:<error>"
//   spawn=SCRIPT                 start this executable again with "acc!SCRIPT", in which each '|'
//                                stands for ';'; the child shares standard error and nobody waits for
//                                it ("spawn:fail:<error>" if it cannot start)
// A command that is not understood writes "bad:<command>" and ends the run with status 2.
// Any other arguments: "argv:<count>:<hex of each>" (Windows: then "cmdline:<hex>") to standard error.
//
// The interpreter is script.cpp; what differs between the systems is in posix/ and windows/.

#include <string>
#include <string_view>
#include <vector>

#include "test_core/output.hpp"
#include "test_core/process.hpp"
#include "test_core/script.hpp"

int main(int argc, char** argv) {
  using namespace morvane::test_core;
  prepare_output();
  const std::vector<std::string> args = arguments(argc, argv);
  if (args.size() == 1 && args.front().starts_with(SCRIPT_PREFIX)) {
    return run_script(std::string_view(args.front()).substr(SCRIPT_PREFIX.size()));
  }
  report_arguments(args);
  return 0;
}
