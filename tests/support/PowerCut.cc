#include "tests/support/PowerCut.h"

#include <cstdlib>

#include "tests/support/PowerCutState.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {

PowerCut::PowerCut(const std::string& root) : root_(root), state_(root + ".powercut") {}

PowerCut::~PowerCut() { remove_tree(state_); }

int PowerCut::snapshot() { return powercut::snapshot(root_, state_); }

std::vector<std::string> PowerCut::env() const {
  std::vector<std::string> env = {
      std::string("LD_PRELOAD=") + NUBIX_POWERCUT_LIB,
      "NUBIX_POWERCUT_ROOT=" + root_,
      "NUBIX_POWERCUT_STATE=" + state_,
      std::string("NUBIX_POWERCUT_RECORD=") + (record_ ? "1" : "0"),
  };
  if (names_) env.push_back("NUBIX_POWERCUT_NAMES=journal");
  if (fail_nth_ > 0) {
    env.push_back("NUBIX_POWERCUT_FAIL_SYNC=" + fail_name_ + ":" + std::to_string(fail_nth_));
  }
  // AddressSanitizer builds: the layer is loaded before the sanitizer's
  // run-time, which is fine for it, but the run-time checks the order.
  const char* asan = getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0");
  return env;
}

int PowerCut::restore(double keep, unsigned seed) {
  return powercut::restore(root_, state_, keep, seed);
}

}  // namespace test
}  // namespace nubix
