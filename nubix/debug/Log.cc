// The log core: rules, thresholds, line writing, rotation and re-reading.
//
// Rules live in an immutable RuleSet reached through one atomic pointer, so
// readers never lock; a re-read builds a new set and retires the old one
// (kept until exit, since readers may still hold it). Lines are formatted
// on the caller's stack and written with a single write(2) under a mutex,
// so lines of different threads never interleave.
#include "nubix/debug/Log.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "nubix/util/StringBuffer.h"

namespace nubix {

bool Log::inited_ = false;
Log* Log::instance_ = nullptr;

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

namespace log_detail {

// A class name with no rule of its own enables nothing by itself.
const log_level_t NO_LEVEL = static_cast<log_level_t>(LOG_ALWAYS + 1);

struct Rule {
  std::string pattern;
  log_level_t level;
};

struct RuleSet {
  log_level_t default_level = LOG_INFO;
  bool has_default = false;  // the file set the default with "*"
  std::vector<Rule> rules;  // in file order, for dump_rules
  std::unordered_map<std::string_view, log_level_t> paths;    // "/a/b" -> level
  std::unordered_map<std::string_view, log_level_t> classes;  // "Name" -> level

  // Index the rules; later rules for the same pattern win.
  void index() {
    paths.clear();
    classes.clear();
    for (const Rule& r : rules) {
      std::string_view key(r.pattern);
      if (key[0] == '/') paths[key] = r.level;
      else classes[key] = r.level;
    }
  }

  log_level_t lookup(const char* path) const {
    if (path == nullptr) return default_level;
    if (path[0] != '/') {
      if (classes.empty()) return NO_LEVEL;
      auto it = classes.find(std::string_view(path));
      return it == classes.end() ? NO_LEVEL : it->second;
    }
    if (paths.empty()) return default_level;
    // Longest prefix that ends at a "/" boundary (or the whole path).
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') --len;
    for (;;) {
      auto it = paths.find(std::string_view(path, len));
      if (it != paths.end()) return it->second;
      if (len <= 1) break;
      // Cut the last component.
      size_t cut = len - 1;
      while (cut > 0 && path[cut] != '/') --cut;
      len = cut == 0 ? 1 : cut;
    }
    return default_level;
  }
};

}  // namespace log_detail

using log_detail::RuleSet;

// Log paths are at most 63 characters (see Logger).
const size_t Logger_path_size = 64;

namespace {

std::string expand_home(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && path[1] != '/') return path;
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0') {
    struct passwd* pw = getpwuid(getuid());
    home = pw != nullptr ? pw->pw_dir : "";
  }
  return std::string(home) + path.substr(1);
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

enum { PENDING_ROTATE = 1, PENDING_REPARSE = 2 };

const size_t kBufferLimit = 64 * 1024;

long long mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void on_rotate_signal(int) {
  if (Log::instance_ != nullptr) Log::instance_->handle_signals_request(PENDING_ROTATE);
}

void on_reparse_signal(int) {
  if (Log::instance_ != nullptr) Log::instance_->handle_signals_request(PENDING_REPARSE);
}

void install_handler(int sig, void (*fn)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// Writes "2026-12-16 06:09:48.123456" (26 characters) into buf; the
// seconds part is formatted once per second and thread.
const size_t kTimeLen = 26;

void format_time(char* buf) {
  static thread_local time_t cached_sec = -1;
  static thread_local char cached[20];
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  if (tv.tv_sec != cached_sec) {
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char tmp[64];
    if (strftime(tmp, sizeof(tmp), "%Y-%m-%d %H:%M:%S", &tm) != 19) {
      memcpy(tmp, "0000-00-00 00:00:00", 19);
    }
    memcpy(cached, tmp, 19);
    cached_sec = tv.tv_sec;
  }
  memcpy(buf, cached, 19);
  buf[19] = '.';
  long us = static_cast<long>(tv.tv_usec);
  for (int i = 25; i >= 20; --i) {
    buf[i] = static_cast<char>('0' + us % 10);
    us /= 10;
  }
}

// Appends the lines of text to out, each with the prefix and header.
void compose(std::string* out, const std::string& prefix, const char* head, size_t hlen,
             const char* text, size_t len) {
  size_t pos = 0;
  do {
    const void* found = memchr(text + pos, '\n', len - pos);
    size_t nl = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - text) : len;
    out->append(prefix);
    out->append(head, hlen);
    out->append(text + pos, nl - pos);
    out->push_back('\n');
    pos = nl + 1;
  } while (pos < len);
}

}  // namespace

Log::Log()
    : default_threshold_(LOG_INFO), fd_(1), own_fd_(false), rules_(nullptr),
      bounds_(Bounds{LOG_INFO, LOG_INFO}), pending_signals_(0), stdio_redirected_(false),
      buffered_(false), flush_level_(LOG_WARN), last_write_ms_(0) {}

Log::~Log() {
  if (own_fd_) close(fd_);
  delete rules_.load();
  for (RuleSet* r : retired_) delete r;
}

void Log::init(const char* logfile, log_level_t defaultlvl, const char* prefix,
               const char* debug_path) {
  if (instance_ == nullptr) instance_ = new Log();
  Log* l = instance_;
  l->set_prefix(prefix != nullptr ? prefix : "");
  l->logfile_ = logfile != nullptr ? logfile : "-";
  l->debug_path_ = debug_path != nullptr ? debug_path : "";
  l->default_threshold_ = defaultlvl == LOG_INVALID ? LOG_INFO : defaultlvl;
  l->open_file();
  inited_ = true;
  l->parse_debug_file(nullptr);
}

void Log::open_file() {
  std::lock_guard<std::mutex> g(write_lock_);
  flush_locked();
  if (logfile_ == "-" || logfile_.empty()) {
    if (own_fd_) close(fd_);
    fd_ = 1;
    own_fd_ = false;
    return;
  }
  int nfd = open(logfile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (nfd < 0) {
    fprintf(stderr, "nubix: cannot open log file '%s': %s; logging to standard error\n",
            logfile_.c_str(), strerror(errno));
    if (own_fd_) close(fd_);
    fd_ = 2;
    own_fd_ = false;
    return;
  }
  if (own_fd_) {
    // Keep the descriptor number: others may hold it (redirected stdio).
    dup3(nfd, fd_, O_CLOEXEC);
    close(nfd);
  } else {
    fd_ = nfd;
    own_fd_ = true;
  }
  if (stdio_redirected_) {
    dup2(fd_, 1);
    dup2(fd_, 2);
  }
}

void Log::rotate() { open_file(); }

void Log::redirect_stdio() {
  std::lock_guard<std::mutex> g(write_lock_);
  if (fd_ == 1 || fd_ == 2) return;
  fflush(stdout);
  fflush(stderr);
  dup2(fd_, 1);
  dup2(fd_, 2);
  stdio_redirected_ = true;
}

void Log::set_default_threshold(log_level_t level) {
  std::lock_guard<std::mutex> g(rules_lock_);
  default_threshold_ = level;
  RuleSet* cur = rules_.load(std::memory_order_acquire);
  RuleSet* next = new RuleSet(cur != nullptr ? *cur : RuleSet());
  if (cur == nullptr || !next->has_default) next->default_level = level;
  next->index();
  install_rules(next);
}

void Log::install_rules(RuleSet* rules) {
  // Called with rules_lock_ held.
  int lo = rules->default_level, hi = rules->default_level;
  for (const auto& r : rules->rules) {
    if (r.level < lo) lo = r.level;
    if (r.pattern[0] == '/' && r.level > hi) hi = r.level;
  }
  RuleSet* old = rules_.exchange(rules, std::memory_order_acq_rel);
  bounds_.store(Bounds{lo, hi}, std::memory_order_release);
  if (old != nullptr) retired_.push_back(old);
}

int Log::parse_debug_file(const char* path) {
  std::string file = expand_home(path != nullptr ? std::string(path) : debug_path_);
  RuleSet* rs = new RuleSet();
  rs->default_level = default_threshold_;
  int ret = 0;
  if (!file.empty()) {
    FILE* f = fopen(file.c_str(), "r");
    if (f == nullptr) {
      if (errno != ENOENT) {
        fprintf(stderr, "nubix: cannot read log rules '%s': %s\n", file.c_str(), strerror(errno));
        ret = -1;
      }
    } else {
      char line[1024];
      int lineno = 0;
      while (fgets(line, sizeof(line), f) != nullptr) {
        ++lineno;
        std::string s(line);
        size_t hash = s.find('#');
        if (hash != std::string::npos) s.erase(hash);
        s = trim(s);
        if (s.empty()) continue;
        size_t sp = s.find_first_of(" \t");
        std::string pattern = s.substr(0, sp == std::string::npos ? s.size() : sp);
        std::string lvl = sp == std::string::npos ? "" : trim(s.substr(sp));
        log_level_t level = lvl.empty() ? LOG_INVALID : str2level(lvl.c_str());
        if (level == LOG_INVALID || lvl.find_first_of(" \t") != std::string::npos) {
          fprintf(stderr, "nubix: %s:%d: malformed log rule '%s' skipped\n", file.c_str(),
                  lineno, s.c_str());
          continue;
        }
        if (pattern == "*") {
          rs->default_level = level;
          rs->has_default = true;
          continue;
        }
        while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
        rs->rules.push_back(log_detail::Rule{pattern, level});
      }
      fclose(f);
    }
  }
  rs->index();
  std::lock_guard<std::mutex> g(rules_lock_);
  install_rules(rs);
  return ret;
}

namespace {

// Per-thread cache of answers, keyed by the path's address and checked
// against a copy of its text (a buffer may hold another path later). A rule
// change installs a new RuleSet, which no cached answer matches; retired
// sets are never freed, so their addresses are never reused.
struct LevelCacheEntry {
  const char* ptr;
  const RuleSet* rules;
  log_level_t level;
  char text[Logger_path_size];
};
const size_t kLevelCacheSlots = 64;
thread_local LevelCacheEntry t_level_cache[kLevelCacheSlots]
    __attribute__((tls_model("initial-exec")));

}  // namespace

log_level_t Log::log_level(const char* path) {
  const RuleSet* rs = rules_.load(std::memory_order_acquire);
  if (path == nullptr) return rs->default_level;
  uintptr_t a = reinterpret_cast<uintptr_t>(path);
  LevelCacheEntry& e = t_level_cache[((a >> 3) ^ (a >> 10)) & (kLevelCacheSlots - 1)];
  if (e.ptr == path && e.rules == rs && strcmp(e.text, path) == 0) return e.level;
  log_level_t level = rs->lookup(path);
  size_t len = strlen(path);
  if (len < sizeof(e.text)) {
    e.ptr = path;
    e.rules = rs;
    e.level = level;
    memcpy(e.text, path, len + 1);
  }
  return level;
}

void Log::dump_rules(StringBuffer* buf) {
  std::lock_guard<std::mutex> g(rules_lock_);
  RuleSet* rs = rules_.load(std::memory_order_acquire);
  buf->appendf("* %s\n", level2str(rs->default_level));
  for (const auto& r : rs->rules) buf->appendf("%s %s\n", r.pattern.c_str(), level2str(r.level));
}

void Log::add_rotate_handler(int sig) { install_handler(sig, on_rotate_signal); }
void Log::add_reparse_handler(int sig) { install_handler(sig, on_reparse_signal); }

void Log::handle_signals_request(int what) {
  pending_signals_.fetch_or(what, std::memory_order_relaxed);
}

void Log::handle_signals() {
  int what = pending_signals_.exchange(0, std::memory_order_acq_rel);
  if (what & PENDING_ROTATE) rotate();
  if (what & PENDING_REPARSE) parse_debug_file(nullptr);
}

bool Log::level_passes(const char* path, log_level_t level, const char* classname) {
  if (enabled(level, path)) return true;
  return classname != nullptr && enabled(level, classname);
}

int Log::write_line(const char* path, log_level_t level, const char* text, size_t len) {
  // "[<time>] <path> <level>: "; every line of text gets its own header and
  // all of them go out in one write.
  char head[160];
  size_t hlen = 0;
  head[hlen++] = '[';
  format_time(head + hlen);
  hlen += kTimeLen;
  head[hlen++] = ']';
  head[hlen++] = ' ';
  const char* p = path != nullptr ? path : "/";
  size_t plen = strnlen(p, 100);
  memcpy(head + hlen, p, plen);
  hlen += plen;
  head[hlen++] = ' ';
  const char* lname = level2str(level);
  size_t llen = strlen(lname);
  memcpy(head + hlen, lname, llen);
  hlen += llen;
  head[hlen++] = ':';
  head[hlen++] = ' ';

  std::lock_guard<std::mutex> g(write_lock_);
  if (!buffered_) {
    // Reused per thread, so a line costs no allocation once warm.
    static thread_local std::string out;
    out.clear();
    compose(&out, prefix_, head, hlen, text, len);
    return write_out(out.data(), out.size()) < 0 ? -1 : static_cast<int>(out.size());
  }
  size_t before = pending_.size();
  compose(&pending_, prefix_, head, hlen, text, len);
  int n = static_cast<int>(pending_.size() - before);
  if (level >= flush_level_ || pending_.size() >= kBufferLimit ||
      mono_ms() - last_write_ms_ >= 1000) {
    if (flush_locked() < 0) return -1;
  }
  return n;
}

int Log::write_out(const char* p, size_t left) {
  last_write_ms_ = mono_ms();
  while (left > 0) {
    ssize_t w = write(fd_, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return 0;
}

int Log::flush_locked() {
  if (pending_.empty()) return 0;
  int ret = write_out(pending_.data(), pending_.size());
  pending_.clear();
  return ret;
}

void Log::flush() {
  std::lock_guard<std::mutex> g(write_lock_);
  flush_locked();
}

void Log::flush_for_crash() {
  bool locked = write_lock_.try_lock();
  if (!pending_.empty()) {
    const char* p = pending_.data();
    size_t left = pending_.size();
    while (left > 0) {
      ssize_t w = write(fd_, p, left);
      if (w <= 0) break;
      p += w;
      left -= static_cast<size_t>(w);
    }
    if (locked) pending_.clear();
  }
  if (locked) write_lock_.unlock();
}

void Log::set_buffered(bool on, log_level_t flush_level) {
  static bool exit_hook = false;
  std::lock_guard<std::mutex> g(write_lock_);
  if (!on) flush_locked();
  buffered_ = on;
  flush_level_ = flush_level;
  if (on) {
    pending_.reserve(kBufferLimit + 4096);
    if (!exit_hook) {
      exit_hook = true;
      atexit([] {
        if (Log::instance_ != nullptr) Log::instance_->flush();
      });
    }
  }
}

int Log::vlogf(const char* path, log_level_t level, const char* classname, const void* obj,
               const char* fmt, va_list ap) {
  (void)obj;
  if (!level_passes(path, level, classname)) return 0;
  char stackbuf[1024];
  va_list ap2;
  va_copy(ap2, ap);
  int n = log_vsnprintf(stackbuf, sizeof(stackbuf), fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return -1;
  }
  size_t len = static_cast<size_t>(n);
  int ret;
  if (len < sizeof(stackbuf)) {
    if (len > 0 && stackbuf[len - 1] == '\n') --len;
    ret = write_line(path, level, stackbuf, len);
  } else {
    std::string big(len + 1, '\0');
    log_vsnprintf(&big[0], len + 1, fmt, ap2);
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
  if (multiline) return log_multiline(path, level, classname, obj, msg.c_str());
  // A single-line entry keeps embedded newlines as spaces.
  std::string one(msg, 0, len);
  for (char& c : one) {
    if (c == '\n') c = ' ';
  }
  return write_line(path, level, one.data(), one.size());
}

int logf(const char* path, log_level_t level, const char* fmt, ...) {
  if (path == nullptr) return -1;
  va_list ap;
  va_start(ap, fmt);
  int ret = Log::instance()->vlogf(path, level, nullptr, nullptr, fmt, ap);
  va_end(ap);
  return ret;
}

}  // namespace nubix
