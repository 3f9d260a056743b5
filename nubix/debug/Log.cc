// The log core: the Log singleton ties the rules (LogRules) to the output
// (LogOutput), formats lines and carries out the work that signals request.
#include "nubix/debug/Log.h"

#include <signal.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "nubix/debug/LogOutput.h"
#include "nubix/debug/LogRules.h"

namespace nubix {

// Set only at the end of init(), after the output is open; instance() stops the process while it
// is still false.
bool Log::inited_ = false;
Log* Log::instance_ = nullptr;

// Several names may map to one level ("warning", "err", "critical"); level2str() returns only the
// first spelling. The null row ends the scan in str2level().
level2str_t log_levelnames[] = {
    {"debug", LOG_DEBUG},   {"info", LOG_INFO},      {"notice", LOG_NOTICE},
    {"warn", LOG_WARN},     {"warning", LOG_WARN},   {"error", LOG_ERR},
    {"err", LOG_ERR},       {"crit", LOG_CRIT},      {"critical", LOG_CRIT},
    {"always", LOG_ALWAYS}, {nullptr, LOG_INVALID},
};

const char* level2str(log_level_t level) {
  switch (level) {
    case LOG_DEBUG: return "debug";
    case LOG_INFO: return "info";
    case LOG_NOTICE: return "notice";
    case LOG_WARN: return "warn";
    case LOG_ERR: return "error";
    case LOG_CRIT: return "crit";
    case LOG_ALWAYS: return "always";
    default: return "?";
  }
}

void log_assert_failed(const char* msg, const char* file, int line) {
  assertf_failed("Log::inited_", file, line, "%s", msg);
}

namespace {

// Bits OR-ed into pending_signals_, so a rotate and a reparse request can wait together and
// handle_signals() does both in one call.
enum { PENDING_ROTATE = 1, PENDING_REPARSE = 2 };

// Bounds that settle nothing: every level question reaches log_level().
const Log::Bounds kOpenBounds = {INT_MIN, INT_MAX};

// Runs in signal context: it only sets a bit and opens the bounds, both with atomics, and leaves
// the real work to a thread that later asks a level.
void on_rotate_signal(int) {
  if (Log::instance_ != nullptr) Log::instance_->handle_signals_request(PENDING_ROTATE);
}

void on_reparse_signal(int) {
  if (Log::instance_ != nullptr) Log::instance_->handle_signals_request(PENDING_REPARSE);
}

// SA_RESTART lets system calls interrupted by the rotate or reparse signal resume instead of
// failing with EINTR; no extra signals are blocked while the handler runs.
void install_handler(int sig, void (*fn)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

// The bounds start at {INFO, INFO} to match the INFO default, until the rules install their own.
// The rules and output objects get pointers to the string fields of this Log.
Log::Log()
    : bounds_(Bounds{LOG_INFO, LOG_INFO}), pending_signals_(0),
      rules_(new LogRules(&bounds_, &debug_path_)),
      output_(new LogOutput(&prefix_, &logfile_)) {}

Log::~Log() {
  delete rules_;
  delete output_;
}

void Log::init(const char* logfile, log_level_t defaultlvl, const char* prefix,
               const char* debug_path) {
  // A second init() reuses the same instance and only replaces its settings.
  if (instance_ == nullptr) instance_ = new Log();
  Log* l = instance_;
  l->set_prefix(prefix);
  l->set_logfile(logfile != nullptr ? logfile : "-");
  l->set_debug_path(debug_path != nullptr ? debug_path : "");
  // LOG_INVALID as default falls back to INFO, the same as a null logfile falls back to "-"
  // (standard output).
  l->rules_->set_default(defaultlvl == LOG_INVALID ? LOG_INFO : defaultlvl);
  l->output_->open(l->logfile());
  inited_ = true;
  l->parse_debug_file(nullptr);
}

log_level_t Log::log_level(const char* path) {
  // Cheap relaxed check on every level question; the exchange in handle_signals() settles races.
  if (__builtin_expect(pending_signals_.load(std::memory_order_relaxed) != 0, 0)) {
    handle_signals();
  }
  return rules_->level(path);
}

int Log::parse_debug_file(const char* path) {
  int ret = rules_->load_file(path != nullptr ? std::string(path) : rules_->path());
  // A request that came while the rules were installed is not lost.
  if (pending_signals_.load(std::memory_order_relaxed) != 0) {
    // Loading the file installed bounds that could settle calls without reaching log_level(), so a
    // request set meanwhile would wait unseen; open bounds force the next question through
    // handle_signals().
    bounds_.store(kOpenBounds, std::memory_order_release);
  }
  return ret;
}

void Log::rotate() { output_->reopen(output_->file()); }

std::string Log::logfile() const { return output_->file(); }

void Log::set_logfile(const std::string& file) { output_->set_file(file); }

std::string Log::debug_path() const { return rules_->path(); }

void Log::set_debug_path(const std::string& path) { rules_->set_path(path); }

void Log::redirect_stdio() { output_->redirect_stdio(); }

void Log::set_prefix(const char* prefix) { output_->set_prefix(prefix); }

log_level_t Log::default_threshold() const { return rules_->default_level(); }

void Log::set_default_threshold(log_level_t level) {
  rules_->set_default(level);
  if (pending_signals_.load(std::memory_order_relaxed) != 0) {
    bounds_.store(kOpenBounds, std::memory_order_release);
  }
}

int Log::fd() const { return output_->fd(); }

int Log::open_errno() const { return output_->open_errno(); }

void Log::rules_text(std::string* out) { rules_->dump(out); }

size_t Log::rule_sets_in_memory() { return rules_->live_sets(); }

void Log::add_rotate_handler(int sig) { install_handler(sig, on_rotate_signal); }
void Log::add_reparse_handler(int sig) { install_handler(sig, on_reparse_signal); }

void Log::handle_signals_request(int what) {
  pending_signals_.fetch_or(what, std::memory_order_relaxed);
  bounds_.store(kOpenBounds, std::memory_order_release);
}

void Log::handle_signals() {
  // Taking all bits at once clears them; a request that arrives after the exchange sets its bit
  // again and is handled by a later call.
  int what = pending_signals_.exchange(0, std::memory_order_acq_rel);
  if (what & PENDING_ROTATE) rotate();
  // A re-read installs new rules and with them true bounds; without one
  // the bounds of the current rules are put back.
  if (what & PENDING_REPARSE) {
    parse_debug_file(nullptr);
  } else if (what != 0) {
    // After a rotation alone, open bounds are no longer needed and the current rules' real bounds
    // come back; a request that came in the meantime opens them again at once.
    rules_->restore_bounds();
    if (pending_signals_.load(std::memory_order_relaxed) != 0) {
      bounds_.store(kOpenBounds, std::memory_order_release);
    }
  }
}

void Log::flush() { output_->flush(); }

void Log::flush_for_crash() { output_->flush_for_crash(); }

void Log::set_buffered(bool on, log_level_t flush_level) {
  // Static across calls, so the atexit flush is registered at most once however often buffering is
  // switched on.
  static std::atomic<bool> exit_hook{false};
  output_->set_buffered(on, flush_level);
  if (on && !exit_hook.exchange(true)) {
    atexit([] {
      if (Log::instance_ != nullptr) Log::instance_->flush();
    });
  }
}

bool Log::level_passes(const char* path, log_level_t level, const char* classname) {
  if (__builtin_expect(pending_signals_.load(std::memory_order_relaxed) != 0, 0)) {
    handle_signals();
  }
  if (enabled(level, path)) return true;
  // A class rule can enable a line that the path rule filters out, but not the other way round.
  return classname != nullptr && enabled(level, classname);
}

int Log::write_line(const char* path, log_level_t level, const char* text, size_t len) {
  return output_->write_line(path, level, text, len);
}

int Log::vlogf(const char* path, log_level_t level, const char* classname, const void* obj,
               const char* fmt, va_list ap) {
  (void)obj;
  if (!level_passes(path, level, classname)) return 0;
  char stackbuf[1024];
  va_list ap2;
  // The first format pass consumes ap; the copy keeps the arguments for a second pass. Example: a
  // 1500-byte result gives n = 1500, too long for the 1024-byte buffer, so it is formatted again
  // into a 1501-byte string.
  va_copy(ap2, ap);
  int n = log_vsnprintf(stackbuf, sizeof(stackbuf), fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return -1;
  }
  size_t len = static_cast<size_t>(n);
  int ret;
  if (len < sizeof(stackbuf)) {
    // Only one trailing newline is dropped; the output adds its own.
    if (len > 0 && stackbuf[len - 1] == '\n') --len;
    ret = write_line(path, level, stackbuf, len);
  } else {
    std::string big(len + 1, '\0');
    log_vsnprintf(&big[0], len + 1, fmt, ap2);
    // len is at least 1024 here, so len - 1 is always in range.
    if (big[len - 1] == '\n') --len;
    ret = write_line(path, level, big.data(), len);
  }
  va_end(ap2);
  return ret;
}

int Log::log_multiline(const char* path, log_level_t level, const char* classname,
                       const void* obj, const char* msg) {
  (void)obj;
  if (!level_passes(path, level, classname)) return 0;
  size_t len = strlen(msg);
  if (len > 0 && msg[len - 1] == '\n') --len;
  return write_line(path, level, msg, len);
}

int Log::log(const char* path, log_level_t level, const char* classname, const void* obj,
             const std::string& msg, bool multiline) {
  if (!level_passes(path, level, classname)) return 0;
  size_t len = msg.size();
  if (len > 0 && msg[len - 1] == '\n') --len;
  // log_multiline() gets the untrimmed text, checks the level again and trims its own trailing
  // newline; the len computed above is not used on this path.
  if (multiline) return log_multiline(path, level, classname, obj, msg.c_str());
  // A single-line entry keeps embedded newlines as spaces.
  std::string one(msg, 0, len);
  for (char& c : one) {
    if (c == '\n') c = ' ';
  }
  return write_line(path, level, one.data(), one.size());
}

int logf(const char* path, log_level_t level, const char* fmt, ...) {
  // Returns before instance(), so a null path is rejected even before init().
  if (path == nullptr) return -1;
  va_list ap;
  va_start(ap, fmt);
  int ret = Log::instance()->vlogf(path, level, nullptr, nullptr, fmt, ap);
  va_end(ap);
  return ret;
}

}  // namespace nubix
