// nubixd on a shared queue in PostgreSQL, measured in one run against
// nubixd on its own Berkeley DB store, and three instances sharing one
// queue against one instance:
//   BM_NubixdBerkeleyDB/1  one instance, store_type=berkeleydb (its
//                          defaults: journal with group commit, store in
//                          $TMPDIR, default /tmp);
//   BM_NubixdPostgreSQL/1  one instance, store_type=postgresql;
//   BM_NubixdPostgreSQL/3  three instances on one store_schema, each with
//                          its own instance_name and state directory.
// Every other setting is nubixd's default (relay_connections 4, lease_time
// 60, relay_tls opportunistic), the log at notice.
//
// The PostgreSQL server: started by this program for itself with the
// tests' helper (tests/support/PostgreSQLServer.h): initdb's defaults, so
// fsync and synchronous_commit on, as a user runs it; reached over TCP on
// 127.0.0.1 with the password in a libpq password file. A 250 from nubixd
// in this mode follows the server's COMMIT, so every message waits for a
// synced commit on the server (messages that arrive together at one
// instance share it). Each repetition uses a fresh schema.
//
// The load (bench/support/SMTPLoad.h): 8 clients, each on one connection,
// send 4 KiB messages one after another, each client waiting for the 250
// before its next message; the body is random base64 lines, so that the
// server's compression of large values gains nothing that real mail would
// not give it; with three instances client c talks to instance
// c % 3 (3, 3 and 2 clients). The rate counts messages accepted (250
// received) per second of the sending phase; connecting and start-up are
// outside it. Each instance relays meanwhile to a next hop of its own, an
// SMTPServer in this process that takes and drops every message
// (bench/smtp/SMTPBenchSupport.h): the relay's work (claims, sending,
// marking messages done) runs during the load and is part of what is
// measured. After each repetition the program waits up to 60 s for the
// next hops to hold every accepted message and prints how many each got.
// Each configuration runs 3 repetitions of 3 iterations (800 messages
// each), the repetitions of all of them interleaved in random order, every
// repetition on instances started for it; the closing lines compare the
// medians. Everything runs on this machine, sharing its cores.
//
// Per repetition the program prints the CPU time, during the sending
// phase, of the nubixd processes, of the PostgreSQL server (the postmaster
// and all its processes, from /proc: user + system time, with the time of
// exited children) and of this process (the clients and the next hops),
// also as cores in use, beside the busy time of the whole machine (other
// work on a shared machine shows there), so that the closing lines say
// what bounds the rate on a small machine; and, for PostgreSQL, the write transactions (each a
// synced commit) and the WAL bytes per message on the server, from before
// the first message to after the last one relayed.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/smtp/SMTPBenchSupport.h"
#include "bench/support/BenchRatio.h"
#include "bench/support/SMTPLoad.h"
#include "bench/support/TempPath.h"
#include "nubix/debug/Log.h"
#include "nubix/smtp/SMTPServer.h"
#include "tests/support/PostgreSQLServer.h"

using namespace nubix;

namespace {

using namespace nubix::bench;

const SMTPLoadShape kLoad = {8, 100, 4096, true};  // clients, per client, bytes, random body
const int kMessages = kLoad.clients * kLoad.per_client;
const int kDrainSeconds = 60;

// ---- CPU time from /proc --------------------------------------------------

// Seconds of CPU (user + system, with reaped children) of each process,
// and its parent, read from /proc/<pid>/stat.
struct ProcCPU {
  pid_t ppid;
  double secs;
};

bool read_proc_cpu(pid_t pid, ProcCPU* out) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  // The command name is in parentheses and may hold blanks or ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // fields[0] is the state (stat field 3): ppid is field 4, utime 14,
  // stime 15, cutime 16, cstime 17.
  if (fields.size() < 15) return false;
  out->ppid = static_cast<pid_t>(atol(fields[1].c_str()));
  double ticks = 0;
  for (int i = 11; i <= 14; ++i) ticks += atof(fields[static_cast<size_t>(i)].c_str());
  out->secs = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}

// CPU seconds of every root and all its live descendants, per root.
std::vector<double> tree_cpu(const std::vector<pid_t>& roots) {
  std::map<pid_t, ProcCPU> all;
  if (DIR* d = opendir("/proc")) {
    while (struct dirent* e = readdir(d)) {
      pid_t pid = static_cast<pid_t>(atol(e->d_name));
      ProcCPU p;
      if (pid > 0 && read_proc_cpu(pid, &p)) all[pid] = p;
    }
    closedir(d);
  }
  std::vector<double> out;
  for (pid_t root : roots) {
    double sum = 0;
    for (const auto& kv : all) {
      for (pid_t p = kv.first; p > 1;) {
        if (p == root) {
          sum += kv.second.secs;
          break;
        }
        auto it = all.find(p);
        if (it == all.end()) break;
        p = it->second.ppid;
      }
    }
    out.push_back(sum);
  }
  return out;
}

// CPU seconds the whole machine spent busy so far (every process, this
// bench's and others'), from /proc/stat; 0 when unknown.
double machine_busy_cpu() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (!(f >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) ||
      cpu != "cpu") {
    return 0;
  }
  return (user + nice + system + irq + softirq + steal) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- the PostgreSQL server ------------------------------------------------

test::PostgreSQLServer* pg_server() { return test::PostgreSQLServer::shared(); }

// The postmaster's process id, from postmaster.pid in its data directory;
// 0 when unknown.
pid_t postmaster_pid() {
  static pid_t pid = -1;
  if (pid < 0) {
    pid = 0;
    std::string data = pg_server()->ok() ? pg_server()->psql("SHOW data_directory") : "";
    std::ifstream f(data + "/postmaster.pid");
    std::string line;
    if (!data.empty() && std::getline(f, line)) pid = static_cast<pid_t>(atol(line.c_str()));
  }
  return pid;
}

// Server-wide counters, read on a connection of this program's own
// outside the timed phase: the next transaction id (so the write
// transactions in between) and the WAL position in bytes.
struct ServerCounters {
  double xid = 0;
  double wal = 0;
};

bool server_counters(ServerCounters* out) {
  static PGconn* conn = nullptr;
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    if (conn != nullptr) PQfinish(conn);
    conn = PQconnectdb(pg_server()->uri().c_str());
    if (PQstatus(conn) != CONNECTION_OK) return false;
  }
  PGresult* r = PQexec(conn,
                       "SELECT pg_snapshot_xmax(pg_current_snapshot())::text::float8, "
                       "pg_wal_lsn_diff(pg_current_wal_lsn(), '0/0')::float8");
  bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
  if (ok) {
    out->xid = atof(PQgetvalue(r, 0, 0));
    out->wal = atof(PQgetvalue(r, 0, 1));
  }
  PQclear(r);
  return ok;
}

// ---- the instances --------------------------------------------------------

// One nubixd instance with its next hop.
struct Instance {
  std::string dir;
  u_int16_t port = 0;
  std::unique_ptr<SMTPServer> hop;
  std::unique_ptr<BenchChild> proc;
};

// n instances on one store: berkeleydb each its own, postgresql one shared
// schema. Stops the instances, then the next hops, and removes the
// directories when it dies.
class Rig {
 public:
  Rig(bool postgresql, int n) : postgresql_(postgresql), root_(bench_tmp_path("nubixd-shared")) {
    static int runs = 0;
    schema_ = "bench_queue_" + std::to_string(++runs);
    mkdir(root_.c_str(), 0700);
    std::ofstream(root_ + "/rules") << "* notice\n";
    for (int k = 0; k < n; ++k) {
      instances_.emplace_back(new Instance);
      Instance* in = instances_.back().get();
      in->dir = root_ + "/i" + std::to_string(k);
      in->port = spare_loopback_port();
      SMTPServerParams hp;
      hp.domain_ = "hop" + std::to_string(k) + ".test";
      in->hop.reset(new SMTPServer(&hop_factory_, hp));
    }
  }

  ~Rig() {
    for (auto& in : instances_) in->proc.reset();
    for (auto& in : instances_) in->hop->stop();
    if (postgresql_ && pg_server()->ok()) {
      pg_server()->psql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    }
    std::string rm = "rm -rf '" + root_ + "'";
    if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", root_.c_str());
  }

  // Starts the next hops and the instances; "" or what failed.
  std::string start() {
    if (postgresql_ && !pg_server()->ok()) return "no PostgreSQL: " + pg_server()->error();
    for (size_t k = 0; k < instances_.size(); ++k) {
      Instance* in = instances_[k].get();
      if (in->hop->start(htonl(INADDR_LOOPBACK), 0) != 0) return "next hop did not start";
      std::ofstream conf(in->dir + ".conf");
      conf << "dir=" << in->dir << " listen_port=" << in->port << " rules=" << root_ << "/rules\n"
           << "relay_host=127.0.0.1 relay_port=" << in->hop->port() << "\n";
      if (postgresql_) {
        conf << "store_type=postgresql store_conninfo=" << pg_server()->uri()
             << " store_schema=" << schema_ << " instance_name=bench-" << k << "\n";
      } else {
        conf << "store_type=berkeleydb\n";
      }
      conf.close();
      in->proc.reset(new BenchChild(
          {NUBIXD_PATH, "-c", in->dir + ".conf", "-o", in->dir + ".log"}, "/dev/null"));
      // Started one after the other: the first one makes the schema.
      if (!wait_for_listener(in->port)) return "nubixd did not start (" + in->dir + ".log)";
    }
    return "";
  }

  std::vector<u_int16_t> ports() const {
    std::vector<u_int16_t> p;
    for (const auto& in : instances_) p.push_back(in->port);
    return p;
  }

  // CPU seconds so far of the instances together and of the PostgreSQL
  // server (0 on berkeleydb).
  void cpu(double* nubixd, double* server) const {
    std::vector<pid_t> roots;
    for (const auto& in : instances_) roots.push_back(in->proc->pid());
    roots.push_back(postgresql_ ? postmaster_pid() : 0);
    std::vector<double> t = tree_cpu(roots);
    *nubixd = 0;
    for (size_t i = 0; i + 1 < t.size(); ++i) *nubixd += t[i];
    *server = t.back();
  }

  // Messages each next hop took so far.
  std::vector<size_t> relayed() const {
    std::vector<size_t> r;
    for (const auto& in : instances_) r.push_back(in->hop->stats().messages);
    return r;
  }

 private:
  const bool postgresql_;
  const std::string root_;
  std::string schema_;
  NullFactory hop_factory_;
  std::vector<std::unique_ptr<Instance>> instances_;
};

// What one repetition measured, for the closing lines.
struct RunRecord {
  std::string name;  // store and instances
  double wall = 0;  // seconds of the sending phases
  double nubixd_cpu = 0;
  double server_cpu = 0;
  double self_cpu = 0;  // this process: clients and next hops
  double machine_cpu = 0;  // every process on the machine
  // On the server from the first message to the last one relayed: write
  // transactions (-1: unknown) and WAL.
  double transactions = -1;
  double wal_bytes = 0;
  int accepted = 0;
  std::vector<size_t> relayed;
  double drain = -1;  // seconds after the last 250 until all were relayed
};
std::vector<RunRecord> g_runs;

void run_instances(benchmark::State& state, bool postgresql) {
  const int n = static_cast<int>(state.range(0));
  Rig rig(postgresql, n);
  std::string why = rig.start();
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  RunRecord rec;
  rec.name = std::string(postgresql ? "postgresql" : "berkeleydb") + ", " + std::to_string(n) +
             (n == 1 ? " instance" : " instances");
  ServerCounters before, after;
  if (postgresql && server_counters(&before)) rec.transactions = 0;
  for (auto _ : state) {
    double n0, s0, n1, s1;
    rig.cpu(&n0, &s0);
    const double c0 = bench::self_cpu();
    const double m0 = machine_busy_cpu();
    double secs = run_smtp_load(rig.ports(), kLoad, nullptr);
    const double m1 = machine_busy_cpu();
    const double c1 = bench::self_cpu();
    rig.cpu(&n1, &s1);
    if (secs <= 0) {
      state.SkipWithError("load failed");
      return;
    }
    state.SetIterationTime(secs);
    rec.wall += secs;
    rec.nubixd_cpu += n1 - n0;
    rec.server_cpu += s1 - s0;
    rec.self_cpu += c1 - c0;
    rec.machine_cpu += m1 - m0;
    rec.accepted += kMessages;
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    rec.relayed = rig.relayed();
    size_t sum = 0;
    for (size_t r : rec.relayed) sum += r;
    double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sum >= static_cast<size_t>(rec.accepted)) {
      rec.drain = waited;
      break;
    }
    if (waited > kDrainSeconds) break;
    usleep(20000);
  }
  // Everything the server did for these messages: taking them in,
  // claims, outcomes, removal.
  if (rec.transactions >= 0 && server_counters(&after)) {
    rec.transactions = after.xid - before.xid;
    rec.wal_bytes = after.wal - before.wal;
  } else {
    rec.transactions = -1;
  }
  g_runs.push_back(rec);
}

void BM_NubixdBerkeleyDB(benchmark::State& state) { run_instances(state, false); }
void BM_NubixdPostgreSQL(benchmark::State& state) { run_instances(state, true); }

void print_run(const RunRecord& r) {
  if (r.wall <= 0) return;
  printf("run %s: %.0f msgs/s; CPU during %.2f s of load: nubixd %.2f s (%.2f cores), "
         "postgresql %.2f s (%.2f cores), bench process %.2f s (%.2f cores), whole machine "
         "%.2f cores busy",
         r.name.c_str(), r.accepted / r.wall, r.wall, r.nubixd_cpu, r.nubixd_cpu / r.wall,
         r.server_cpu, r.server_cpu / r.wall, r.self_cpu, r.self_cpu / r.wall,
         r.machine_cpu / r.wall);
  if (r.transactions >= 0) {
    printf("; server: %.2f write transactions and %.1f KiB of WAL per message",
           r.transactions / r.accepted, r.wal_bytes / 1024 / r.accepted);
  }
  printf("; relayed");
  size_t sum = 0;
  for (size_t k = 0; k < r.relayed.size(); ++k) {
    printf("%s%zu", k == 0 ? " " : "+", r.relayed[k]);
    sum += r.relayed[k];
  }
  if (r.drain >= 0) {
    printf(" of %d, all %.1f s after the last 250\n", r.accepted, r.drain);
  } else {
    printf(" of %d, %zu missing after %d s\n", r.accepted, r.accepted - sum, kDrainSeconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Log::init("/dev/null", LOG_WARN, "", "");
  bench::initialize_interleaved(argc, argv);
  if (!pg_server()->ok()) {  // started before any timing
    fprintf(stderr, "cannot start PostgreSQL: %s\n", pg_server()->error().c_str());
  }
  for (auto* b : {benchmark::RegisterBenchmark("BM_NubixdBerkeleyDB", BM_NubixdBerkeleyDB)->Arg(1),
                  benchmark::RegisterBenchmark("BM_NubixdPostgreSQL", BM_NubixdPostgreSQL)
                      ->Arg(1)
                      ->Arg(3)}) {
    b->UseManualTime()->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(
        benchmark::kMillisecond);
  }
  RatioCollector rep(PICK_MEDIAN);
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  for (const RunRecord& r : g_runs) print_run(r);
  auto rate = [&rep](const char* name) {
    return rep.has(name) ? kMessages * 1e9 / rep.ns(name, REAL_TIME) : 0.0;
  };
  const double bdb = rate("BM_NubixdBerkeleyDB/1");
  const double pg1 = rate("BM_NubixdPostgreSQL/1");
  const double pg3 = rate("BM_NubixdPostgreSQL/3");
  printf("messages/s accepted (median), %d clients, %d-byte messages, each waiting for its 250:\n",
         kLoad.clients, kLoad.message_bytes);
  if (pg1 > 0 && bdb > 0) {
    printf("one instance: postgresql %.0f, berkeleydb %.0f; ratio postgresql / berkeleydb: %.2fx\n",
           pg1, bdb, pg1 / bdb);
  }
  if (pg3 > 0 && pg1 > 0) {
    printf("postgresql: three instances on one queue %.0f, one instance %.0f; ratio three / one: "
           "%.2fx\n",
           pg3, pg1, pg3 / pg1);
  }
  // Cores in use per configuration, over all its repetitions.
  std::map<std::string, RunRecord> sums;
  for (const RunRecord& r : g_runs) {
    RunRecord& s = sums[r.name];
    s.wall += r.wall;
    s.nubixd_cpu += r.nubixd_cpu;
    s.server_cpu += r.server_cpu;
    s.self_cpu += r.self_cpu;
    s.machine_cpu += r.machine_cpu;
  }
  for (const auto& kv : sums) {
    if (kv.second.wall <= 0) continue;
    const RunRecord& s = kv.second;
    printf("cores in use, %s: nubixd %.2f, postgresql %.2f, bench process %.2f, sum %.2f; "
           "whole machine %.2f busy of %ld\n",
           kv.first.c_str(), s.nubixd_cpu / s.wall, s.server_cpu / s.wall, s.self_cpu / s.wall,
           (s.nubixd_cpu + s.server_cpu + s.self_cpu) / s.wall, s.machine_cpu / s.wall,
           sysconf(_SC_NPROCESSORS_ONLN));
  }
  return 0;
}
