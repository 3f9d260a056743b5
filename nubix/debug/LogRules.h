// The log's rules: which log paths and class names reach which level.
//
// A rule set is immutable once installed and reached through one atomic
// pointer, so readers never lock. A re-read or a change of the default
// builds a new set and retires the old one; a retired set is freed as soon
// as no reader can still hold it (each reader announces the set it is
// looking at in its per-thread state, a hazard pointer). Answers are cached
// per thread, keyed by the path's address and text and by the generation of
// the set they came from.
//
// Per-thread state lives on the heap, allocated on a thread's first lookup
// and freed when the thread exits; only a pointer to it is thread-local, so
// the shared library stays loadable with dlopen.
//
// Owned by the Log. level() may be called from any thread at any time;
// changes are serialised on a private lock that is never held while code
// outside this unit runs.
#ifndef NUBIX_DEBUG_LOGRULES_H
#define NUBIX_DEBUG_LOGRULES_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "nubix/debug/Log.h"

namespace nubix {

namespace log_detail {
struct RuleSet;
struct ThreadState;
}  // namespace log_detail

class LogRules {
 public:
  // The level that a class name with no rule of its own gets: it enables
  // nothing by itself.
  static constexpr log_level_t NO_LEVEL = static_cast<log_level_t>(LOG_ALWAYS + 1);

  // bounds receives the lowest level of any rule and the highest level of
  // any path rule whenever the rules change (it stays the Log's). path is
  // the Log's debug_path_, read and changed under this unit's lock.
  LogRules(std::atomic<Log::Bounds>* bounds, std::string* path);
  ~LogRules();

  LogRules(const LogRules&) = delete;
  LogRules& operator=(const LogRules&) = delete;

  // Reads the rules file at path (a leading "~" means the home directory)
  // and installs its rules. A missing file means no rules. Returns 0, or -1
  // when the file exists but cannot be read. Malformed lines are reported
  // on standard error with the file name and line number, and skipped.
  // Lines may be of any length.
  int load_file(const std::string& path);

  // The rules file path that a re-read of the configured file uses.
  std::string path();
  void set_path(const std::string& path);

  // The threshold of paths no rule matches, unless the file sets one ("*").
  void set_default(log_level_t level);
  log_level_t default_level() const { return default_level_.load(std::memory_order_relaxed); }

  // The lowest level written for a log path or a class name. Lock-free.
  log_level_t level(const char* path);

  // Publishes the bounds of the current rules again (after a signal opened
  // them).
  void restore_bounds();

  // The rules as text: "* <default>" then one "<pattern> <level>" line per
  // rule, in file order.
  void dump(std::string* out);

  // Number of rule sets alive (the current one and retired ones that a
  // reader may still hold).
  size_t live_sets();

 private:
  struct Parsed;

  void install(log_detail::RuleSet* next);  // with lock_ held
  void reclaim();                           // with lock_ held
  // Allocates and registers the calling thread's state (first lookup).
  static log_detail::ThreadState* thread_state();

  std::atomic<Log::Bounds>* const bounds_;
  std::string* const path_;  // under lock_
  std::mutex lock_;  // serialises changes; never held around outside code
  std::atomic<log_detail::RuleSet*> current_;
  std::atomic<uint64_t> generation_;
  std::atomic<log_level_t> default_level_;
  std::vector<log_detail::RuleSet*> retired_;  // under lock_
};

}  // namespace nubix

#endif  // NUBIX_DEBUG_LOGRULES_H
