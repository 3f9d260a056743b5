// Helpers of the Tcl command tests: the process's interpreter with the
// library's commands registered, and evaluation that returns the status
// and the result text together.
#ifndef NUBIX_TESTS_TCLCMD_TCLTESTSUPPORT_H
#define NUBIX_TESTS_TCLCMD_TCLTESTSUPPORT_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "nubix/tclcmd/DebugCommand.h"
#include "nubix/tclcmd/GettimeofdayCommand.h"
#include "nubix/tclcmd/LogCommand.h"
#include "nubix/tclcmd/TclCommandInterp.h"

namespace nubix {
namespace test {

// Creates the interpreter on first use (on the calling thread, which must
// be the test's main thread) with log, debug and gettimeofday registered.
inline TclCommandInterp* tcl() {
  if (!TclCommandInterp::initialized()) {
    TclCommandInterp::init("tcltest");
    TclCommandInterp* ti = TclCommandInterp::instance();
    ti->reg(new LogCommand());
    ti->reg(new DebugCommand());
    ti->reg(new GettimeofdayCommand());
  }
  return TclCommandInterp::instance();
}

struct Eval {
  int code;  // 0 or -1, as exec_command
  std::string result;
};

inline Eval eval(const std::string& script) {
  Eval e;
  e.code = tcl()->exec_command(script.c_str());
  e.result = tcl()->result();
  return e;
}

// A script and the error text it must end with.
struct ErrorCase {
  const char* script;
  std::string error;
};

inline void expect_errors(std::initializer_list<ErrorCase> cases) {
  for (const ErrorCase& c : cases) {
    Eval e = eval(c.script);
    EXPECT_EQ(-1, e.code) << c.script;
    EXPECT_EQ(c.error, e.result) << c.script;
  }
}

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_TCLCMD_TCLTESTSUPPORT_H
