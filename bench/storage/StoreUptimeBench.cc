// What a long run leaves behind, for the "berkeleydb" and "filesysdb"
// stores with their default settings (StorageConfig.h) and
// max_nondurable_transactions_ 64, as nubixd runs them:
//
//   fill     N puts of 4 KiB values (16-byte keys), one transaction each,
//            in a child process that is then killed with SIGKILL; printed:
//            the log files left in the directory, its disk use, and the
//            time the next open takes (create_store, recovery included,
//            get_table and a size() of the table).
//   window   N puts of 4 KiB values, each deleting the value put W puts
//            before (W live entries); printed: the directory's disk use
//            (allocated blocks, logs included) against the live data.
//
// Usage: bench_store_uptime [-n puts] [-w window] [-d dir] [-t type]...
// N defaults to 100,000 and W to 1,000; on a disk the file store runs
// 10,000 puts unless -n says otherwise (each of its puts syncs a file). The
// directory defaults to $TMPDIR (else /tmp); its file system is printed,
// since the disk use counts that file system's blocks.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nubix/debug/Log.h"
#include "nubix/serialize/SerializeAction.h"
#include "nubix/storage/DurableStore.h"

using namespace nubix;

namespace {

const size_t VALUE_SIZE = 4096;

struct Key : public SerializableObject {
  u_int64_t n = 0;
  u_int64_t pad = 0;
  void serialize(SerializeAction* a) override {
    a->process("n", &n);
    a->process("pad", &pad);
  }
};

struct Value : public SerializableObject {
  std::string v = std::string(VALUE_SIZE, 'v');
  void serialize(SerializeAction* a) override {
    a->process("v", reinterpret_cast<u_char*>(&v[0]), static_cast<u_int32_t>(v.size()));
  }
};

struct DirUse {
  int log_files = 0;
  double bytes = 0;       // everything
  double log_bytes = 0;   // Berkeley DB log files
  double table_bytes = 0; // table files (*.db) and value files
};

void dir_use(const std::string& dir, DirUse* u) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    double b = static_cast<double>(st.st_blocks) * 512;
    if (name.compare(0, 4, "log.") == 0) {
      ++u->log_files;
      u->log_bytes += b;
    } else if (S_ISREG(st.st_mode) && name[0] != '.' && name.compare(0, 4, "__db") != 0) {
      u->table_bytes += b;
    }
    if (S_ISDIR(st.st_mode)) dir_use(path, u);
    u->bytes += b;
  }
  closedir(d);
}

void remove_tree(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
}

StorageConfig config(const std::string& type, const std::string& dir) {
  StorageConfig c("bench", type, "bench", dir);
  c.create_if_missing_ = true;
  c.leave_clean_file_ = true;
  c.max_nondurable_transactions_ = 64;
  return c;
}

bool open_table(DurableStore* store, const StorageConfig& c, StaticTypedDurableTable** t) {
  return store->create_store(c, nullptr) == DS_OK &&
         store->get_table(t, "t", DS_CREATE, nullptr) == DS_OK;
}

// Puts n values (deleting the one put window puts before, when window is
// not 0); false on the first failure.
bool run(DurableStore* store, StaticTypedDurableTable* t, long n, long window) {
  Value v;
  for (long i = 0; i < n; ++i) {
    Key k;
    k.n = static_cast<u_int64_t>(i);
    if (store->begin_transaction(nullptr) != DS_OK) return false;
    if (t->put(k, &v, DS_CREATE) != DS_OK) return false;
    if (window != 0 && i >= window) {
      Key old;
      old.n = static_cast<u_int64_t>(i - window);
      if (t->del(old) != DS_OK) return false;
    }
    if (store->end_transaction() != DS_OK) return false;
  }
  return true;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int fill_and_kill(const std::string& type, const std::string& dir, long n) {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    DurableStore store("/bench/store");
    StaticTypedDurableTable* t = nullptr;
    char ok = open_table(&store, config(type, dir), &t) && run(&store, t, n, 0);
    if (write(fds[1], &ok, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(fds[1]);
  char ok = 0;
  if (read(fds[0], &ok, 1) != 1 || !ok) {
    fprintf(stderr, "%s: the filling child failed\n", type.c_str());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 1;
  }
  double fill_secs = since(t0);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(fds[0]);
  DirUse u;
  dir_use(dir, &u);

  t0 = std::chrono::steady_clock::now();
  size_t entries = 0;
  {
    DurableStore store("/bench/store");
    StaticTypedDurableTable* t = nullptr;
    if (!open_table(&store, config(type, dir), &t)) {
      fprintf(stderr, "%s: reopening after the kill failed\n", type.c_str());
      return 1;
    }
    entries = t->size();
    double restart = since(t0);
    printf("%-10s fill   %ld puts of %zu B in %.1f s; after SIGKILL: %d log files, "
           "directory %.1f MB; restart %.2f s (%zu entries)\n",
           type.c_str(), n, VALUE_SIZE, fill_secs, u.log_files, u.bytes / 1e6, restart, entries);
    delete t;
  }
  remove_tree(dir);
  return entries == static_cast<size_t>(n) ? 0 : 1;
}

int window(const std::string& type, const std::string& dir, long n, long w) {
  auto t0 = std::chrono::steady_clock::now();
  DurableStore store("/bench/store");
  StaticTypedDurableTable* t = nullptr;
  if (!open_table(&store, config(type, dir), &t) || !run(&store, t, n, w)) {
    fprintf(stderr, "%s: the rolling window failed\n", type.c_str());
    return 1;
  }
  DirUse u;
  dir_use(dir, &u);
  double live = static_cast<double>(w) * VALUE_SIZE;
  printf("%-10s window %ld puts, %ld live (%.1f MB) in %.1f s: directory %.1f MB = %.2f x live; "
         "of it tables %.1f MB (%.2f x live), %d log files %.1f MB, other %.1f MB\n",
         type.c_str(), n, w, live / 1e6, since(t0), u.bytes / 1e6, u.bytes / live,
         u.table_bytes / 1e6, u.table_bytes / live, u.log_files, u.log_bytes / 1e6,
         (u.bytes - u.table_bytes - u.log_bytes) / 1e6);
  delete t;
  remove_tree(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long n = 0, w = 1000;
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp != nullptr ? tmp : "/tmp";
  std::vector<std::string> types;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.compare(0, 11, "--benchmark") == 0) continue;  // scripts/bench.sh passes these on
    if (i + 1 < argc && a == "-n") {
      n = atol(argv[++i]);
    } else if (i + 1 < argc && a == "-w") {
      w = atol(argv[++i]);
    } else if (i + 1 < argc && a == "-d") {
      base = argv[++i];
    } else if (i + 1 < argc && a == "-t") {
      types.push_back(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s [-n puts] [-w window] [-d dir] [-t type]...\n", argv[0]);
      return 2;
    }
  }
  if (types.empty()) types = {"berkeleydb", "filesysdb"};
  Log::init("/dev/null", LOG_ERR, "", "");
  struct statfs fs;
  bool tmpfs = statfs(base.c_str(), &fs) == 0 && fs.f_type == 0x01021994;
  printf("store uptime: in %s (%s), 4 KiB values, one transaction per put, "
         "max_nondurable_transactions 64\n",
         base.c_str(), tmpfs ? "tmpfs" : "disk");
  int rc = 0;
  for (const std::string& type : types) {
    long puts = n;
    if (puts == 0) {
      // Each file-store put syncs its own file: about 100 a second on a
      // disk, so 100,000 would take half an hour there.
      puts = type == "filesysdb" && !tmpfs ? 10000 : 100000;
      if (puts != 100000) {
        printf("%-10s reduced to %ld puts on a disk (-n sets the number; a tmpfs -d runs "
               "100,000 quickly)\n", type.c_str(), puts);
      }
    }
    std::string dir = base + "/bench_store_uptime." + std::to_string(getpid()) + "." + type;
    rc |= fill_and_kill(type, dir, puts);
    rc |= window(type, dir, puts, w);
  }
  return rc;
}
