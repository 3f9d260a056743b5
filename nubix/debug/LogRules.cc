/*
 * Reads a rules file into an immutable rule set, installs it behind an atomic pointer and answers
 * level lookups without taking lock_. load_file parses outside the lock, then install stamps a new
 * generation, swaps current_, publishes the bounds and retires the old set. reclaim frees each
 * retired set that no registered thread's hazard names. level() tries the thread's cache slot
 * first, then announces the set in its hazard, looks the path up, clears the hazard and refills
 * the slot. Thread state is created on a thread's first lookup and unlinked by the key destructor
 * at thread exit.
 */
#include "nubix/debug/LogRules.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "nubix/debug/Assert.h"
#include "nubix/debug/Logger.h"

namespace nubix {

namespace log_detail {

// A pattern starting with "/" is a path rule, any other is a class name; load_file never stores an
// empty pattern, so pattern[0] is always readable.
struct Rule {
  std::string pattern;
  log_level_t level;
};

struct RuleSet {
  uint64_t generation = 0;
  log_level_t default_level = LOG_INFO;
  bool has_default = false;  // the file set the default with "*"
  std::vector<Rule> rules;   // in file order, for dump()
  // Keys are string_views into rules' strings, so the maps hold only while rules is unchanged;
  // this is why the copy re-indexes and assignment is deleted.
  std::unordered_map<std::string_view, log_level_t> paths;    // "/a/b" -> level
  std::unordered_map<std::string_view, log_level_t> classes;  // "Name" -> level

  RuleSet() = default;
  // generation is not copied: install stamps it. index() rebuilds the maps so their keys view this
  // copy's strings.
  RuleSet(const RuleSet& o)
      : default_level(o.default_level), has_default(o.has_default), rules(o.rules) {
    index();
  }
  RuleSet& operator=(const RuleSet&) = delete;

  // Later rules for the same pattern win.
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
      // A class name with no rule gets NO_LEVEL, not the default.
      if (classes.empty()) return LogRules::NO_LEVEL;
      auto it = classes.find(std::string_view(path));
      return it == classes.end() ? LogRules::NO_LEVEL : it->second;
    }
    // Example: "/nubix/io/FileIOClient" tries itself, then "/nubix/io" (len 9), "/nubix" (len 6)
    // and "/" (len 1), so a "/" rule catches every path.
    if (paths.empty()) return default_level;
    // The longest prefix that ends at a "/" boundary (or the whole path).
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') --len;
    for (;;) {
      auto it = paths.find(std::string_view(path, len));
      if (it != paths.end()) return it->second;
      if (len <= 1) break;
      size_t cut = len - 1;
      while (cut > 0 && path[cut] != '/') --cut;
      len = cut == 0 ? 1 : cut;
    }
    return default_level;
  }

  // lo spans the default and every rule; hi spans the default and path rules only.
  Log::Bounds bounds() const {
    int lo = default_level, hi = default_level;
    for (const Rule& r : rules) {
      if (r.level < lo) lo = r.level;
      if (r.pattern[0] == '/' && r.level > hi) hi = r.level;
    }
    return Log::Bounds{lo, hi};
  }
};

// One cached answer. The text copy guards against a buffer that holds
// another path by now; the generation against a changed rule set.
struct CacheEntry {
  const char* ptr;
  uint64_t generation;
  log_level_t level;
  char text[Logger::LOGPATH_SIZE];
};

// The slot index masks with kCacheSlots - 1, so this must stay a power of two.
const size_t kCacheSlots = 64;

struct ThreadState {
  // Names the set this thread is reading; null between lookups.
  std::atomic<const RuleSet*> hazard{nullptr};
  CacheEntry cache[kCacheSlots] = {};
  ThreadState* prev = nullptr;
  ThreadState* next = nullptr;
};

}  // namespace log_detail

using log_detail::RuleSet;
using log_detail::ThreadState;

namespace {

// Every thread's state, for the reclaimer's scan of hazard pointers.
std::mutex g_registry_lock;
// Doubly linked through prev and next, changed and scanned only under g_registry_lock.
ThreadState* g_registry = nullptr;
pthread_key_t g_state_key;
pthread_once_t g_state_once = PTHREAD_ONCE_INIT;

// A pointer only: initial-exec keeps the lookup one load, and 8 bytes fit
// in what the loader keeps free for libraries opened with dlopen.
__thread ThreadState* t_state __attribute__((tls_model("initial-exec"))) = nullptr;

// Runs at thread exit. Unlinking under the registry lock keeps reclaim from scanning freed state;
// clearing t_state makes any later lookup on this thread allocate fresh state.
void forget_state(void* p) {
  ThreadState* st = static_cast<ThreadState*>(p);
  {
    std::lock_guard<std::mutex> g(g_registry_lock);
    if (st->prev != nullptr) st->prev->next = st->next;
    else g_registry = st->next;
    if (st->next != nullptr) st->next->prev = st->prev;
  }
  if (t_state == st) t_state = nullptr;
  delete st;
}

void make_state_key() { ASSERT(pthread_key_create(&g_state_key, forget_state) == 0); }

// Only "~" and "~/..." expand; "~name" is returned as is. With no HOME and no passwd entry the
// home is empty, so "~/x" becomes "/x".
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

// Messages about the rules file go to standard error with one write(2):
// no stdio lock is taken while a caller's lock may be held.
void report(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // Retries on EINTR, continues after partial writes and gives up on an error or a zero write.
    ssize_t w = write(2, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace

// A rules file read into memory, before the lock is taken.
struct LogRules::Parsed {
  std::vector<log_detail::Rule> rules;
  bool has_default = false;
  log_level_t default_level = LOG_INFO;
};

// An empty set is installed at once, so level() never sees a null current_; install needs lock_
// held.
LogRules::LogRules(std::atomic<Log::Bounds>* bounds, std::string* path)
    : bounds_(bounds), path_(path), current_(nullptr), generation_(0), default_level_(LOG_INFO) {
  std::lock_guard<std::mutex> g(lock_);
  install(new RuleSet());
}

LogRules::~LogRules() {
  // The Log lives until the process ends; this runs only in tests that
  // build their own.
  delete current_.load();
  // Retired sets are freed regardless of hazards.
  for (RuleSet* r : retired_) delete r;
}

// The state is registered before its hazard is ever set, so reclaim cannot miss it.
ThreadState* LogRules::thread_state() {
  pthread_once(&g_state_once, make_state_key);
  ThreadState* st = new ThreadState();
  {
    std::lock_guard<std::mutex> g(g_registry_lock);
    st->next = g_registry;
    if (g_registry != nullptr) g_registry->prev = st;
    g_registry = st;
  }
  pthread_setspecific(g_state_key, st);
  t_state = st;
  return st;
}

log_level_t LogRules::level(const char* path) {
  ThreadState* st = t_state;
  if (__builtin_expect(st == nullptr, 0)) st = thread_state();
  const uint64_t gen = generation_.load(std::memory_order_acquire);
  log_detail::CacheEntry* e = nullptr;
  if (path != nullptr) {
    uintptr_t a = reinterpret_cast<uintptr_t>(path);
    // Example: address 0x1000 gives (0x200 ^ 0x4) & 63 = slot 4.
    e = &st->cache[((a >> 3) ^ (a >> 10)) & (log_detail::kCacheSlots - 1)];
    // A hit needs the same address, the current generation and the same text.
    if (e->ptr == path && e->generation == gen && strcmp(e->text, path) == 0) return e->level;
  }
  // Announce the set before using it; the reclaimer frees no set that a
  // hazard names, and checks hazards only after unpublishing the set.
  const RuleSet* rs;
  for (;;) {
    rs = current_.load(std::memory_order_acquire);
    st->hazard.store(rs, std::memory_order_seq_cst);
    // If current_ moved between load and store, the reclaimer may have scanned before the hazard
    // was visible and freed rs, so the loop retries.
    if (current_.load(std::memory_order_seq_cst) == rs) break;
  }
  log_level_t level = rs->lookup(path);
  // The entry takes rs's own generation, so if a newer set went in meanwhile the entry misses on
  // the next call.
  uint64_t rs_gen = rs->generation;
  st->hazard.store(nullptr, std::memory_order_release);
  if (e != nullptr) {
    size_t len = strlen(path);
    // Paths of LOGPATH_SIZE characters or more are never cached.
    if (len < sizeof(e->text)) {
      e->ptr = path;
      e->generation = rs_gen;
      e->level = level;
      memcpy(e->text, path, len + 1);
    }
  }
  return level;
}

int LogRules::load_file(const std::string& name) {
  std::string file = expand_home(name);
  Parsed parsed;
  int ret = 0;
  // An empty name, like a missing file, installs an empty rule set and returns 0.
  if (!file.empty()) {
    FILE* f = fopen(file.c_str(), "re");
    if (f == nullptr) {
      if (errno != ENOENT) {
        report("nubix: cannot read log rules '" + file + "': " + strerror(errno) + "\n");
        ret = -1;
      }
    } else {
      char* line = nullptr;
      size_t cap = 0;
      int lineno = 0;
      while (getline(&line, &cap, f) >= 0) {
        ++lineno;
        std::string s(line);
        // "#" starts a comment anywhere on the line.
        size_t hash = s.find('#');
        if (hash != std::string::npos) s.erase(hash);
        s = trim(s);
        if (s.empty()) continue;
        size_t sp = s.find_first_of(" \t");
        std::string pattern = s.substr(0, sp == std::string::npos ? s.size() : sp);
        std::string lvl = sp == std::string::npos ? "" : trim(s.substr(sp));
        log_level_t level = lvl.empty() ? LOG_INVALID : str2level(lvl.c_str());
        // A line missing its level, naming an unknown one or carrying more than one word after the
        // pattern is reported and skipped.
        if (level == LOG_INVALID || lvl.find_first_of(" \t") != std::string::npos) {
          report("nubix: " + file + ":" + std::to_string(lineno) + ": malformed log rule '" + s +
                 "' skipped\n");
          continue;
        }
        // A later "*" line overrides an earlier one.
        if (pattern == "*") {
          parsed.default_level = level;
          parsed.has_default = true;
          continue;
        }
        while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
        parsed.rules.push_back(log_detail::Rule{pattern, level});
      }
      free(line);
      fclose(f);
    }
  }
  RuleSet* rs = new RuleSet();
  rs->rules.swap(parsed.rules);
  rs->has_default = parsed.has_default;
  rs->index();
  // The program's default is read under the lock that changes it, so a
  // concurrent set_default() is never undone by a re-read.
  std::lock_guard<std::mutex> g(lock_);
  rs->default_level = parsed.has_default ? parsed.default_level : default_level();
  install(rs);
  return ret;
}

std::string LogRules::path() {
  std::lock_guard<std::mutex> g(lock_);
  return *path_;
}

void LogRules::set_path(const std::string& path) {
  std::lock_guard<std::mutex> g(lock_);
  *path_ = path;
}

void LogRules::set_default(log_level_t level) {
  std::lock_guard<std::mutex> g(lock_);
  default_level_.store(level, std::memory_order_relaxed);
  // The copy keeps the file's rules; a "*" from the file still takes precedence over the program's
  // default.
  RuleSet* next = new RuleSet(*current_.load(std::memory_order_acquire));
  if (!next->has_default) next->default_level = level;
  install(next);
}

void LogRules::install(RuleSet* next) {
  // Cache entries stamped with an older generation miss once generation_ is stored.
  next->generation = generation_.load(std::memory_order_relaxed) + 1;
  RuleSet* old = current_.exchange(next, std::memory_order_seq_cst);
  generation_.store(next->generation, std::memory_order_release);
  bounds_->store(next->bounds(), std::memory_order_release);
  // The old set is only retired: a reader may still hold it.
  if (old != nullptr) retired_.push_back(old);
  reclaim();
}

void LogRules::reclaim() {
  if (retired_.empty()) return;
  // Hazards are read once; a reader that announces after this scan rechecks current_ and cannot be
  // holding a set that was already retired.
  std::vector<const RuleSet*> held;
  {
    std::lock_guard<std::mutex> g(g_registry_lock);
    for (ThreadState* st = g_registry; st != nullptr; st = st->next) {
      const RuleSet* h = st->hazard.load(std::memory_order_seq_cst);
      if (h != nullptr) held.push_back(h);
    }
  }
  size_t kept = 0;
  for (RuleSet* r : retired_) {
    bool in_use = false;
    for (const RuleSet* h : held) in_use = in_use || h == r;
    // Compacts in place; sets still held wait for a later install.
    if (in_use) retired_[kept++] = r;
    else delete r;
  }
  retired_.resize(kept);
}

void LogRules::restore_bounds() {
  std::lock_guard<std::mutex> g(lock_);
  bounds_->store(current_.load(std::memory_order_acquire)->bounds(), std::memory_order_release);
}

void LogRules::dump(std::string* out) {
  std::lock_guard<std::mutex> g(lock_);
  const RuleSet* rs = current_.load(std::memory_order_acquire);
  *out += std::string("* ") + level2str(rs->default_level) + "\n";
  for (const auto& r : rs->rules) *out += r.pattern + " " + level2str(r.level) + "\n";
}

size_t LogRules::live_sets() {
  std::lock_guard<std::mutex> g(lock_);
  // The current set counts as one.
  return 1 + retired_.size();
}

}  // namespace nubix
