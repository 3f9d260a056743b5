// The process-wide log: levels, the free logging functions and the Log core.
//
// Every component logs through logf() / log_enabled() or its Logger base.
// Lines are switched on and off by rules that name a log path prefix or a
// class name together with a threshold level; see README.md for the rules
// file syntax and the line layout.
//
// Log::init() must run before anything is logged; afterwards every operation
// here may be called from any thread.
#ifndef NUBIX_DEBUG_LOG_H
#define NUBIX_DEBUG_LOG_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <strings.h>
#include <string>

#include "nubix/debug/Assert.h"

namespace nubix {

class StringBuffer;

// The underlying type is fixed so that values past LOG_ALWAYS (the level
// of a class with no rule, "nothing enabled") are representable.
typedef enum : int {
  LOG_INVALID = -1,
  LOG_DEBUG = 1,
  LOG_INFO = 2,
  LOG_NOTICE = 3,
  LOG_WARN = 4,
  LOG_ERR = 5,
  LOG_CRIT = 6,
  LOG_ALWAYS = 7,
} log_level_t;

// One row of the level-name table.
struct level2str_t {
  const char* str;
  log_level_t level;
};

// Level names, ended by a row whose str is null.
extern level2str_t log_levelnames[];

[[noreturn]] void log_assert_failed(const char* msg, const char* file, int line);

// Stops the process with msg when flag is false; otherwise returns.
inline void __log_assert(bool flag, const char* msg, const char* file, int line) {
  if (__builtin_expect(!flag, 0)) log_assert_failed(msg, file, line);
}

// vsnprintf() plus the "*%p" conversion: the argument is a Formatter* whose
// format() output stands in the text. At most size bytes are written
// including the NUL; the result is the length of the complete text.
int log_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
int log_snprintf(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

class LogRules;
class LogOutput;

class Log {
 public:
  // Opens logfile ("-" is standard output), sets the default threshold and
  // the line prefix, and reads the rules file debug_path (a leading "~"
  // means the home directory; a missing file means "default everywhere").
  // A log file that cannot be opened is reported on standard error and
  // lines go there instead (open_errno() tells). Calling init again
  // replaces the settings of the earlier call.
  static void init(const char* logfile = "-", log_level_t defaultlvl = LOG_INFO,
                   const char* prefix = "", const char* debug_path = "~/.nubixdebug");

  static Log* instance() {
    __log_assert(inited_, "Log::init not called yet", __FILE__, __LINE__);
    return instance_;
  }

  // Writes one line when level reaches the threshold for path (or, when
  // classname is given, for the class). Returns the number of bytes of the
  // line, 0 when the line is filtered out, -1 when it could not be written.
  int vlogf(const char* path, log_level_t level, const char* classname,
            const void* obj, const char* fmt, va_list ap);
  int log_multiline(const char* path, log_level_t level, const char* classname,
                    const void* obj, const char* msg);
  int log(const char* path, log_level_t level, const char* classname,
          const void* obj, const std::string& msg, bool multiline);

  // The lowest level written for a log path (beginning with "/") or a
  // class name. The longest rule that is a prefix of the path at a "/"
  // boundary wins; a class name needs a rule of its own, and a class with
  // no rule enables nothing by itself (a value above LOG_ALWAYS).
  log_level_t log_level(const char* path);

  // The lowest level of any rule and the highest level of any path rule.
  struct Bounds {
    int min;
    int max;
  };

  // The check behind log_enabled(): the bounds settle most calls without
  // looking up the path. Lock-free; it never does other work.
  bool enabled(log_level_t level, const char* path) {
    const Bounds b = bounds_.load(std::memory_order_acquire);
    if (level < b.min) return false;
    if (level >= b.max && path != nullptr && path[0] == '/') return true;
    return level >= log_level(path);
  }

  // Re-reads the rules from path, or from debug_path() when path is null.
  // Returns 0, or -1 when the file exists but cannot be read. Malformed
  // lines are reported on standard error and skipped.
  int parse_debug_file(const char* path = nullptr);

  // Reopens the log file (logfile()), for example after logrotate renamed
  // it. When that fails, lines keep going where they went, and the failure
  // is logged once.
  void rotate();

  // Binds sig to rotate() / parse_debug_file(NULL). The handler only
  // records the request (and opens the bounds so that the next level
  // question reaches the core); the next thread that asks a level the
  // bounds do not settle, or writes a line, does the work.
  //
  // That thread may hold locks of its own. The work is safe under them: it
  // takes only the log core's private locks, which are never held while
  // code outside the core runs or while waiting for any other lock (except
  // the allocator's, which never waits for a lock of its callers); file
  // access happens with none of them held, and messages go out with
  // write(2), not through stdio.
  void add_rotate_handler(int sig);
  void add_reparse_handler(int sig);

  // Performs a rotation or re-read requested by a signal, if any.
  void handle_signals();
  // Async-signal-safe: records a request for handle_signals().
  void handle_signals_request(int what);

  // The rules as text, "* <default>" first. dump_rules() is defined with
  // StringBuffer, in the util area.
  void rules_text(std::string* out);
  void dump_rules(StringBuffer* buf);

  // Points standard output and standard error at the log file.
  void redirect_stdio();

  // Lines being written at the same time keep the old or get the new prefix.
  void set_prefix(const char* prefix);

  // The log file name that rotate() opens and the rules file path that
  // parse_debug_file(NULL) reads. A new value takes effect at the next
  // rotation or re-read; a rotation or re-read under way at the same time
  // uses the old or the new value whole.
  std::string logfile() const;
  void set_logfile(const std::string& file);
  std::string debug_path() const;
  void set_debug_path(const std::string& path);

  log_level_t default_threshold() const;
  void set_default_threshold(log_level_t level);

  // The descriptor lines are written to.
  int fd() const;
  // 0 when the log file named at init() is open, else the errno of the
  // failed open (lines then go to standard error).
  int open_errno() const;

  // Buffering. Off by default: every line reaches the file with its own
  // write(2). On, lines below flush_level collect in memory and go out when
  // 64 KiB have gathered, when a line at flush_level or above comes, when a
  // line comes a second or more after the last write, on rotate(), at exit
  // and when the process dies through a failure or a fatal signal.
  void set_buffered(bool on, log_level_t flush_level = LOG_WARN);
  void flush();
  // For failure paths: writes what is buffered without waiting for the
  // output lock (the failing thread may hold it). Async-signal-safe.
  void flush_for_crash();

  // Number of rule sets in memory: the current one and retired ones that a
  // reader may still hold.
  size_t rule_sets_in_memory();

  static bool inited_;
  static Log* instance_;

  // Guarded by the core's locks (the prefix and the file name by the
  // output's, the rules path by the rules'): once other threads may log,
  // go through set_prefix(), logfile() / set_logfile() and debug_path() /
  // set_debug_path() rather than the fields.
  std::string prefix_;
  std::string logfile_;
  std::string debug_path_;

 protected:
  Log();
  ~Log();

 private:
  bool level_passes(const char* path, log_level_t level, const char* classname);
  int write_line(const char* path, log_level_t level, const char* text, size_t len);

  std::atomic<Bounds> bounds_;
  std::atomic<int> pending_signals_;
  LogRules* const rules_;
  LogOutput* const output_;
};

// Writes under path at level; returns -1 at once for a null path.
int logf(const char* path, log_level_t level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

inline bool log_enabled(log_level_t level, const char* path) {
  return Log::instance()->enabled(level, path);
}

// Level for a name, without regard to case; LOG_INVALID when unknown.
inline log_level_t str2level(const char* name) {
  for (int i = 0; i < 20 && log_levelnames[i].str != nullptr; ++i) {
    if (strcasecmp(log_levelnames[i].str, name) == 0) return log_levelnames[i].level;
  }
  return LOG_INVALID;
}

// The canonical name of a level ("debug", "info", ...), "?" when unknown.
const char* level2str(log_level_t level);

}  // namespace nubix

#endif  // NUBIX_DEBUG_LOG_H
