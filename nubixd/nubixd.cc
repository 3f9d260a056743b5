// nubixd: a small mail-drop and relay daemon built on the whole library.
//
//   nubixd [-v] [-h] [-o <output>] [-l <level>] [--rules <rules>] [-s <seed>] [-d]
//          [--pid-file <path>] [-c <conf>]
//
// Mail comes in over SMTP (SMTPServer with a BasicSMTPHandler per
// connection) and is kept in a MailDrop: the durable store's "messages"
// table plus a checked-log journal; the 250 reply goes out only once the
// message is on disk. With a relay configured, a Relay thread forwards the
// stored messages to the next hop, with STARTTLS and AUTH as configured. A
// submission listener, when configured, takes mail after AUTH only.
// Operators reach the daemon's Tcl console
// with nubixctl. The settings of the -c file are listed in Settings below
// and in the README.
//
// Threads: the main thread runs the Tcl interpreter (console, idle exit);
// the SMTP server has an accepting thread and one per connection; the relay
// has relay_connections sessions; the timer service runs the rate
// estimators; the skeleton's signal thread turns SIGTERM / SIGINT into the
// end of the event loop, and SIGHUP into a reload of the certificate and
// the password file.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MailCommand.h"
#include "MailDrop.h"
#include "Relay.h"
#include "nubix/debug/Log.h"
#include "nubix/io/TLSContext.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPServer.h"
#include "nubix/storage/StorageConfig.h"
#include "nubix/storage/StoreDirLock.h"
#include "nubix/tclcmd/DebugCommand.h"
#include "nubix/tclcmd/GettimeofdayCommand.h"
#include "nubix/tclcmd/IdleTclExit.h"
#include "nubix/tclcmd/LogCommand.h"
#include "nubix/tclcmd/TclCommand.h"
#include "nubix/tclcmd/TclCommandInterp.h"
#include "nubix/tclcmd/TclConsole.h"
#include "nubix/util/App.h"
#include "nubix/util/AuthThrottle.h"
#include "nubix/util/ClientCredentials.h"
#include "nubix/util/FileUtils.h"
#include "nubix/util/OptParser.h"
#include "nubix/util/PasswordFile.h"
#include "nubix/util/RateEstimator.h"

namespace {

using nubix::LOG_ERR;
using nubix::LOG_INFO;
using nubix::LOG_NOTICE;
using nubixd::MailDrop;
using nubixd::MailRecord;
using nubixd::Relay;

// The SMTP engine's own limits: the defaults of the settings that set them.
const nubix::SMTPServerParams& engine_defaults() {
  static const nubix::SMTPServerParams params;
  return params;
}

// The settings of the -c file, with their defaults.
struct Settings {
  std::string listen_addr = "127.0.0.1";
  std::vector<std::string> allow_from;  // peers that may hand in mail; none given: 127.0.0.0/8
  bool allow_from_given = false;
  int listen_port = 2525;
  std::string dir = "/var/lib/nubixd";  // default home of the four below
  std::string store_type = "berkeleydb";
  std::string store_dir;  // default <dir>/store
  // The shared queue (store_type postgresql).
  std::string store_conninfo;          // libpq connection URI, without a password
  std::string store_schema = "nubixd";
  std::string instance_name;           // default <host name>:<listen_port>
  int lease_time = 60;                 // seconds
  std::string journal;    // default <dir>/journal
  std::string console;    // default <dir>/console
  std::string pid_file;   // default <dir>/nubixd.pid
  int max_nondurable_transactions = 64;
  int journal_max = 64 << 20;
  int max_message = static_cast<int>(engine_defaults().max_message_);
  int max_connections = engine_defaults().max_connections_;
  int max_per_peer = engine_defaults().max_per_peer_;
  int max_recipients = static_cast<int>(engine_defaults().max_recipients_);
  int max_hops = static_cast<int>(engine_defaults().max_hops_);
  int idle_ms = engine_defaults().idle_ms_;
  int session_ms = engine_defaults().session_ms_;
  std::string domain;  // default: the host name
  std::string relay_host;
  int relay_port = 25;
  int relay_retry_min = 1000;
  int relay_retry_max = 60000;
  int relay_connections = 4;
  int queue_lifetime = 5 * 24 * 3600;  // seconds
  int keep_done = 0;                   // seconds
  int idle_exit = 0;
  // STARTTLS and AUTH of the listeners.
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string auth_file;
  bool auth_on_loopback = false;
  int submission_port = 0;
  int auth_max_failures = 5;
  int auth_delay_ms = 1000;
  int auth_lockout_ms = 15 * 60 * 1000;
  // STARTTLS and AUTH towards the next hop.
  std::string relay_tls = "opportunistic";
  std::string relay_ca_file;  // empty: the system's store
  std::string relay_auth_file;
};

// Whether text is 1 to max characters, each of chars.
bool word_of(const std::string& text, const char* chars, size_t max) {
  return !text.empty() && text.size() <= max && text.find_first_not_of(chars) == std::string::npos;
}

// Fills *addr (network order) from a dotted quad or a host name.
bool resolve(const std::string& host, in_addr_t* addr) {
  struct in_addr in;
  if (inet_aton(host.c_str(), &in) != 0) {
    *addr = in.s_addr;
    return true;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *addr = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return true;
}

// Whether dir is a directory that this process may use; false, with *why
// set, when it is not. With may_be_missing, a directory that does not
// exist yet will do when its parent is one.
bool usable_dir(const std::string& dir, bool may_be_missing, std::string* why) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT && may_be_missing) {
      size_t slash = dir.find_last_of('/');
      if (slash == std::string::npos) return usable_dir(".", false, why);
      return usable_dir(slash == 0 ? "/" : dir.substr(0, slash), false, why);
    }
    *why = "cannot use " + dir + ": " + strerror(err);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = dir + " is not a directory";
    return false;
  }
  if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    *why = "cannot use " + dir + ": " + strerror(errno);
    return false;
  }
  return true;
}

// The relay_tls setting's word as the client's mode; false for another word.
bool parse_relay_tls(const std::string& word, nubix::SMTPClientParams::tls_t* mode) {
  if (word == "none") {
    *mode = nubix::SMTPClientParams::NONE;
  } else if (word == "opportunistic") {
    *mode = nubix::SMTPClientParams::OPPORTUNISTIC;
  } else if (word == "required") {
    *mode = nubix::SMTPClientParams::REQUIRED;
  } else {
    return false;
  }
  return true;
}

// The IPv4 networks whose hosts may hand in mail: the allow_from setting,
// a list of addresses and address/prefix networks.
class AllowList {
 public:
  // False, with *why set, for an empty list or a malformed entry.
  bool parse(const std::vector<std::string>& entries, std::string* why) {
    nets_.clear();
    for (const std::string& entry : entries) {
      Net net;
      if (!parse_net(entry, &net, why)) return false;
      nets_.push_back(net);
    }
    if (nets_.empty()) {
      *why = "allow_from names no address or network";
      return false;
    }
    return true;
  }

  // addr in network order.
  bool allows(in_addr_t addr) const {
    u_int32_t a = ntohl(addr);
    for (const Net& n : nets_) {
      if ((a & n.mask) == n.base) return true;
    }
    return false;
  }

 private:
  struct Net {
    u_int32_t base;  // host order
    u_int32_t mask;
  };

  static bool parse_net(const std::string& entry, Net* net, std::string* why) {
    size_t slash = entry.find('/');
    std::string host = entry.substr(0, slash);
    int bits = 32;
    if (slash != std::string::npos) {
      std::string len = entry.substr(slash + 1);
      bool digits = !len.empty() && len.size() <= 2 &&
                    len.find_first_not_of("0123456789") == std::string::npos;
      bits = digits ? atoi(len.c_str()) : -1;
      if (bits < 0 || bits > 32) {
        *why = "allow_from: bad prefix length in \"" + entry + "\" (0-32)";
        return false;
      }
    }
    struct in_addr in;
    // inet_pton takes only the four-part dotted form.
    if (inet_pton(AF_INET, host.c_str(), &in) != 1) {
      *why = "allow_from: \"" + entry + "\" is not an IPv4 address or address/prefix network";
      return false;
    }
    net->mask = bits == 0 ? 0 : ~0u << (32 - bits);
    net->base = ntohl(in.s_addr);
    if ((net->base & ~net->mask) != 0) {
      *why = "allow_from: \"" + entry + "\" has bits set beyond its prefix length";
      return false;
    }
    return true;
  }

  std::vector<Net> nets_;
};

// Counters shared by the connections, the console and the rate estimators:
// plain ints, written and read only through the __atomic builtins, as a
// RateEstimator samples the int it is given.
struct Counters {
  int messages_in = 0;
  int refused_in = 0;
};

// One per SMTP connection: hands each complete message to the mail drop
// (with the client's HELO name and address for the trace line) and, once
// it is durable, to the relay. A peer that allow_from does not name (let in
// because AUTH is configured) must authenticate before MAIL.
class DropHandler : public nubix::BasicSMTPHandler {
 public:
  DropHandler(MailDrop* drop, Relay* relay, Counters* counters, in_addr_t peer, bool must_auth)
      : drop_(drop), relay_(relay), counters_(counters), must_auth_(must_auth) {
    char text[INET_ADDRSTRLEN] = "";
    struct in_addr in;
    in.s_addr = peer;
    inet_ntop(AF_INET, &in, text, sizeof(text));
    peer_ = text;
  }

  int smtp_HELO(const char* domain) override {
    helo_ = domain;
    return BasicSMTPHandler::smtp_HELO(domain);
  }

  int smtp_MAIL(const char* from) override {
    if (must_auth_ && auth_user().empty()) return nubix::SMTPReply::AUTH_REQUIRED;
    return BasicSMTPHandler::smtp_MAIL(from);
  }

  int message_recvd(const nubix::BasicSMTPMsg& msg) override {
    MailRecord rec;
    rec.from_ = msg.from_;
    rec.helo_ = helo_;
    rec.peer_ = peer_;
    for (const std::string& to : msg.to_) rec.add_recipient(to);  // each once
    rec.text_ = msg.msg_;
    int r = drop_->insert(&rec);
    if (r != 0) {
      __atomic_add_fetch(&counters_->refused_in, 1, __ATOMIC_RELAXED);
      return r;
    }
    __atomic_add_fetch(&counters_->messages_in, 1, __ATOMIC_RELAXED);
    if (relay_ != nullptr) relay_->enqueue(rec.id_);
    return 0;
  }

 private:
  MailDrop* const drop_;
  Relay* const relay_;
  Counters* const counters_;
  const bool must_auth_;
  std::string helo_;
  std::string peer_;
};

// Who may connect, and who must AUTH before MAIL:
// - the main listener without auth_file: peers in allow_from only; any
//   other peer gets 554 at connect;
// - the main listener with auth_file: every peer; one outside allow_from
//   gets 530 at MAIL until it authenticated;
// - the submission listener: every peer, and the engine asks AUTH of all.
// An authenticated session may hand in mail for the relay from any address.
class DropHandlerFactory : public nubix::SMTPHandlerFactory {
 public:
  // allow: null for the submission listener. auth: whether AUTH is
  // configured.
  DropHandlerFactory(MailDrop* drop, Relay* relay, Counters* counters, const AllowList* allow,
                     bool auth)
      : drop_(drop), relay_(relay), counters_(counters), allow_(allow), auth_(auth) {}

  // Without AUTH, a peer outside allow_from gets 554 at once, so that mail
  // for the relay comes only from the hosts the operator named.
  bool admit(in_addr_t addr, u_int16_t port) override {
    if (allow_ == nullptr || auth_ || allow_->allows(addr)) return true;
    char text[INET_ADDRSTRLEN] = "?";
    struct in_addr in;
    in.s_addr = addr;
    inet_ntop(AF_INET, &in, text, sizeof(text));
    nubix::logf("/nubixd/smtp", LOG_NOTICE, "connection from %s:%u denied: not in allow_from",
                text, port);
    return false;
  }

  nubix::SMTPHandler* new_handler(in_addr_t addr, u_int16_t) override {
    bool must_auth = allow_ != nullptr && !allow_->allows(addr);
    return new DropHandler(drop_, relay_, counters_, addr, must_auth);
  }

 private:
  MailDrop* const drop_;
  Relay* const relay_;
  Counters* const counters_;
  const AllowList* const allow_;
  const bool auth_;
};

// stats: the daemon's counters and rates as a Tcl dictionary.
class StatsCommand : public nubix::TclCommand {
 public:
  StatsCommand(nubix::SMTPServer* server, MailDrop* drop, Relay* relay, Counters* counters,
               nubix::RateEstimator* in_rate, nubix::RateEstimator* out_rate)
      : TclCommand("stats"),
        server_(server),
        drop_(drop),
        relay_(relay),
        counters_(counters),
        in_rate_(in_rate),
        out_rate_(out_rate) {
    add_to_help("", "connections, messages in and out, and their rates per second");
  }

  int exec(int argc, const char** argv, Tcl_Interp*) override {
    if (argc != 1) {
      wrong_num_args(argc, argv, 1, 1, 1);
      return TCL_ERROR;
    }
    nubix::SMTPServer::stats_t st = server_->stats();
    resultf("connections %zu active %zu refused_connections %zu denied_connections %zu "
            "messages_in %d messages_refused %d messages_out %d relay_queue %zu "
            "relay_retries %d bounces %d removed %llu stored %zu in_rate %.2f out_rate %.2f",
            st.connections, st.active, st.refused, st.denied,
            __atomic_load_n(&counters_->messages_in, __ATOMIC_RELAXED),
            __atomic_load_n(&counters_->refused_in, __ATOMIC_RELAXED),
            relay_ != nullptr ? relay_->relayed() : 0, relay_ != nullptr ? relay_->queued() : 0,
            relay_ != nullptr ? relay_->attempts_failed() : 0,
            relay_ != nullptr ? relay_->bounces() : 0,
            static_cast<unsigned long long>(drop_->removed()), drop_->count(), in_rate_->rate(),
            out_rate_->rate());
    return TCL_OK;
  }

 private:
  nubix::SMTPServer* const server_;
  MailDrop* const drop_;
  Relay* const relay_;
  Counters* const counters_;
  nubix::RateEstimator* const in_rate_;
  nubix::RateEstimator* const out_rate_;
};

// Idle: no SMTP connection open and nothing waiting for the relay.
class IdleExit : public nubix::IdleTclExit {
 public:
  IdleExit(u_int secs, nubix::SMTPServer* server, Relay* relay)
      : IdleTclExit(secs), server_(server), relay_(relay) {}
  bool is_idle(const timeval&) override {
    return server_->stats().active == 0 && (relay_ == nullptr || relay_->queued() == 0);
  }

 private:
  nubix::SMTPServer* const server_;
  Relay* const relay_;
};

// Performs the log rotation or rules re-read a signal asked for even while
// no thread logs, so that logrotate's old file is let go at once.
void poll_log_signals(ClientData) {
  nubix::Log::instance()->handle_signals();
  Tcl_CreateTimerHandler(200, poll_log_signals, nullptr);
}

class Nubixd : public nubix::App {
 public:
  Nubixd() : App("Nubixd", "nubixd", "1.0.0") {}

  void fill_options() override {
    fill_default_options(DAEMONIZE_OPT | CONF_FILE_OPT);
  }

  void validate_options(int argc, char* const* argv, int remainder) override {
    App::validate_options(argc, argv, remainder);
    argv0_ = argv[0];
    if (conf_file_set_ && read_conf() != 0) notify_and_exit(1);
    if (check_settings() != 0) notify_and_exit(1);
  }

  int run() override;
  void on_reload() override;

 private:
  int read_conf();
  int check_settings();
  // Reads the certificate, the password file and the relay's CA and
  // credentials; -1 with *why when one of them cannot be used.
  int load_tls_and_auth(std::string* why);
  [[noreturn]] void fail(const char* what) {
    fprintf(stderr, "nubixd: %s\n", what);
    logf(LOG_ERR, "%s", what);
    notify_and_exit(1);
  }

  Settings s_;
  in_addr_t listen_addr_ = 0;
  AllowList allow_;
  in_addr_t relay_addr_ = 0;
  nubix::StoreDirLock dir_lock_;  // on s_.dir, held until the process ends
  const char* argv0_ = nullptr;
  // Made once by run() and kept until the process ends: the servers, the
  // relay's clients and a late SIGHUP may use them until then.
  std::unique_ptr<nubix::TLSContext> server_tls_;
  std::unique_ptr<nubix::PasswordFile> passwords_;
  std::unique_ptr<nubix::AuthThrottle> throttle_;
  std::unique_ptr<nubix::SMTPAuthenticator> auth_;
  nubix::SMTPClientParams::tls_t relay_tls_mode_ = nubix::SMTPClientParams::OPPORTUNISTIC;
  std::unique_ptr<nubix::TLSContext> relay_tls_;  // client side; shared, so sessions resume
  nubix::ClientCredentials relay_credentials_;
  bool loaded_ = false;  // the above are set: SIGHUP may reload them (__atomic)
};

int Nubixd::read_conf() {
  const int MAX = INT_MAX;
  nubix::OptParser p;
  // A shortened name must name one setting: "d=" could be dir or domain.
  p.set_unique_prefixes(true);
  p.addopt(new nubix::StringOpt("listen_addr", &s_.listen_addr, "<addr>", "SMTP address"));
  p.addopt(new nubix::IntOpt("listen_port", &s_.listen_port, "<port>", "SMTP port", 0, 65535));
  p.addopt(new nubix::StringListOpt("allow_from", &s_.allow_from, "<nets>", "peers", &s_.allow_from_given));
  p.addopt(new nubix::StringOpt("dir", &s_.dir, "<dir>", "state directory"));
  p.addopt(new nubix::StringOpt("store_type", &s_.store_type, "<type>", "store type"));
  p.addopt(new nubix::StringOpt("store_dir", &s_.store_dir, "<dir>", "store directory"));
  p.addopt(new nubix::StringOpt("store_conninfo", &s_.store_conninfo, "<uri>", "postgresql://user@host:port/db of the shared queue"));
  p.addopt(new nubix::StringOpt("store_schema", &s_.store_schema, "<name>", "schema of the shared queue"));
  p.addopt(new nubix::StringOpt("instance_name", &s_.instance_name, "<name>", "this daemon's name on the shared queue"));
  p.addopt(new nubix::IntOpt("lease_time", &s_.lease_time, "<s>", "claims on the shared queue last", 2, 3600));
  p.addopt(new nubix::StringOpt("journal", &s_.journal, "<file>", "journal file"));
  p.addopt(new nubix::IntOpt("journal_max", &s_.journal_max, "<bytes>", "journal size", 0, MAX));
  p.addopt(new nubix::StringOpt("console", &s_.console, "<path>", "console socket"));
  p.addopt(new nubix::StringOpt("pid_file", &s_.pid_file, "<path>", "process id file"));
  p.addopt(new nubix::IntOpt("max_nondurable_transactions", &s_.max_nondurable_transactions, "<n>", "store transactions without a sync", 0, MAX));
  p.addopt(new nubix::IntOpt("max_message", &s_.max_message, "<bytes>", "message size limit", 1, MAX));
  p.addopt(new nubix::IntOpt("max_connections", &s_.max_connections, "<n>", "connections", 1, MAX));
  p.addopt(new nubix::IntOpt("max_per_peer", &s_.max_per_peer, "<n>", "connections from one peer", 1, MAX));
  p.addopt(new nubix::IntOpt("max_recipients", &s_.max_recipients, "<n>", "recipients per message", 1, MAX));
  p.addopt(new nubix::IntOpt("max_hops", &s_.max_hops, "<n>", "Received: lines per message", 1, MAX));
  p.addopt(new nubix::IntOpt("idle_ms", &s_.idle_ms, "<ms>", "SMTP idle limit", 1, MAX));
  p.addopt(new nubix::IntOpt("session_ms", &s_.session_ms, "<ms>", "SMTP connection limit", 0, MAX));
  p.addopt(new nubix::StringOpt("domain", &s_.domain, "<name>", "greeting domain"));
  p.addopt(new nubix::StringOpt("relay_host", &s_.relay_host, "<host>", "next hop"));
  p.addopt(new nubix::IntOpt("relay_port", &s_.relay_port, "<port>", "next hop's port", 1, 65535));
  p.addopt(new nubix::IntOpt("relay_retry_min", &s_.relay_retry_min, "<ms>", "first pause", 1, MAX));
  p.addopt(new nubix::IntOpt("relay_retry_max", &s_.relay_retry_max, "<ms>", "longest pause", 1, MAX));
  p.addopt(new nubix::IntOpt("idle_exit", &s_.idle_exit, "<s>", "idle seconds before exit", 0, MAX));
  p.addopt(new nubix::IntOpt("relay_connections", &s_.relay_connections, "<n>", "sessions", 1, MAX));
  p.addopt(new nubix::IntOpt("queue_lifetime", &s_.queue_lifetime, "<s>", "time in queue", 1, MAX));
  p.addopt(new nubix::IntOpt("keep_done", &s_.keep_done, "<s>", "done messages kept", 0, MAX));
  p.addopt(new nubix::StringOpt("tls_cert_file", &s_.tls_cert_file, "<pem>", "certificate chain"));
  p.addopt(new nubix::StringOpt("tls_key_file", &s_.tls_key_file, "<pem>", "private key"));
  p.addopt(new nubix::StringOpt("auth_file", &s_.auth_file, "<file>", "user:crypt-hash lines"));
  p.addopt(new nubix::BoolOpt("auth_on_loopback", &s_.auth_on_loopback, "AUTH without TLS on loopback"));
  p.addopt(new nubix::IntOpt("submission_port", &s_.submission_port, "<port>", "submission port", 0, 65535));
  p.addopt(new nubix::IntOpt("auth_max_failures", &s_.auth_max_failures, "<n>", "failed logins before lock-out", 1, MAX));
  p.addopt(new nubix::IntOpt("auth_delay_ms", &s_.auth_delay_ms, "<ms>", "pause per failed login", 0, MAX));
  p.addopt(new nubix::IntOpt("auth_lockout_ms", &s_.auth_lockout_ms, "<ms>", "lock-out time", 1, MAX));
  p.addopt(new nubix::StringOpt("relay_tls", &s_.relay_tls, "<mode>", "none, opportunistic or required"));
  p.addopt(new nubix::StringOpt("relay_ca_file", &s_.relay_ca_file, "<pem>", "next hop's CAs"));
  p.addopt(new nubix::StringOpt("relay_auth_file", &s_.relay_auth_file, "<file>", "user:password for the next hop"));
  p.addopt(new nubix::StringOpt("rules", &debugpath_, "<path>", "log rules file"));
  std::string why;
  if (p.parse_file(conf_file_.c_str(), &why) != 0) {
    fprintf(stderr, "nubixd: %s\n", why.c_str());
    return -1;
  }
  return 0;
}

int Nubixd::check_settings() {
  const char* bad = nullptr;
  std::string allow_why;
  if (!s_.allow_from_given) s_.allow_from = {"127.0.0.0/8"};
  if (!allow_.parse(s_.allow_from, &allow_why)) {
    bad = allow_why.c_str();
  } else if (s_.store_type != "berkeleydb" && s_.store_type != "filesysdb" &&
             s_.store_type != "memorydb" && s_.store_type != "postgresql") {
    bad = "store_type must be berkeleydb, filesysdb, memorydb or postgresql";
  } else if (s_.store_type == "postgresql" && s_.store_conninfo.empty()) {
    bad = "store_type postgresql needs store_conninfo (postgresql://user@host:port/database)";
  } else if (!word_of(s_.store_schema, "abcdefghijklmnopqrstuvwxyz0123456789_", 40) ||
             !isalpha(static_cast<unsigned char>(s_.store_schema[0]))) {
    bad = "store_schema must be a lower-case letter, then letters, digits or _ (at most 40)";
  } else if (!s_.instance_name.empty() &&
             !word_of(s_.instance_name,
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._:-", 64)) {
    bad = "instance_name must be letters, digits and ._:- (at most 64)";
  } else if (s_.relay_retry_max < s_.relay_retry_min) {
    bad = "relay_retry_max must be at least relay_retry_min";
  } else if (!resolve(s_.listen_addr, &listen_addr_)) {
    bad = "listen_addr is not an IPv4 address or a known host";
  } else if (!s_.relay_host.empty() && !resolve(s_.relay_host, &relay_addr_)) {
    bad = "relay_host is not an IPv4 address or a known host";
  } else if (!parse_relay_tls(s_.relay_tls, &relay_tls_mode_)) {
    bad = "relay_tls must be none, opportunistic or required";
  } else if (s_.tls_cert_file.empty() != s_.tls_key_file.empty()) {
    bad = "tls_cert_file and tls_key_file go together";
  } else if (!s_.auth_file.empty() && s_.tls_cert_file.empty() && !s_.auth_on_loopback) {
    bad = "auth_file needs tls_cert_file and tls_key_file (AUTH is offered inside TLS), "
          "or auth_on_loopback";
  } else if (s_.submission_port != 0 && s_.auth_file.empty()) {
    bad = "submission_port needs auth_file";
  } else if (s_.submission_port != 0 && s_.submission_port == s_.listen_port) {
    bad = "submission_port must differ from listen_port";
  }
  if (bad != nullptr) {
    fprintf(stderr, "nubixd: %s\n", bad);
    return -1;
  }
  if (s_.store_dir.empty()) s_.store_dir = s_.dir + "/store";
  if (s_.instance_name.empty()) {
    // The host name, as the engine greets with it.
    s_.instance_name = engine_defaults().domain_ + ":" + std::to_string(s_.listen_port);
  }
  if (s_.journal.empty()) s_.journal = s_.dir + "/journal";
  if (s_.console.empty()) s_.console = s_.dir + "/console";
  if (s_.pid_file.empty()) s_.pid_file = s_.dir + "/nubixd.pid";
  if (pid_file_.empty()) pid_file_ = s_.pid_file;  // --pid-file comes first
  return 0;
}

int Nubixd::run() {
  nubix::TclCommandInterp::init(argv0_);
  nubix::TclCommandInterp* interp = nubix::TclCommandInterp::instance();

  // The state directory is this process's alone before anything in it is
  // touched: a second daemon on it would replay and empty the journal and
  // open the store under the first one's feet.
  std::string why;
  if (load_tls_and_auth(&why) != 0) fail(why.c_str());
  if (nubix::FileUtils::make_dir(s_.dir, 0700) != 0) {
    why = "cannot create " + s_.dir + ": " + strerror(errno);
    fail(why.c_str());
  }
  if (!usable_dir(s_.dir, false, &why)) fail(why.c_str());
  int locked = dir_lock_.acquire(s_.dir, *this);
  if (locked == nubix::DS_BUSY) {
    why = "state directory " + s_.dir + " is in use by nubixd process " +
          std::to_string(nubix::StoreDirLock::holder(s_.dir));
    fail(why.c_str());
  } else if (locked != nubix::DS_OK) {
    why = "cannot lock the state directory " + s_.dir + " (see the log)";
    fail(why.c_str());
  }
  // The store makes its own directory (so that its first start counts as
  // clean); what would stop it is said here, where the operator sees it.
  if (s_.store_type != "memorydb" && !usable_dir(s_.store_dir, true, &why)) fail(why.c_str());

  MailDrop drop;
  MailDrop::Settings ds;
  ds.store_type = s_.store_type;
  ds.store_dir = s_.store_dir;
  ds.conninfo = s_.store_conninfo;
  ds.schema = s_.store_schema;
  ds.instance = s_.instance_name;
  ds.journal = s_.journal;
  ds.max_nondurable_transactions = s_.max_nondurable_transactions;
  ds.journal_max = s_.journal_max;
  ds.keep_done = s_.keep_done;
  if (drop.open(ds, &why) != 0) fail(why.c_str());

  nubix::SMTPServerParams params;
  if (!s_.domain.empty()) params.domain_ = s_.domain;
  params.max_message_ = static_cast<size_t>(s_.max_message);
  params.max_connections_ = s_.max_connections;
  params.max_per_peer_ = s_.max_per_peer;
  params.max_recipients_ = static_cast<size_t>(s_.max_recipients);
  params.max_hops_ = static_cast<size_t>(s_.max_hops);
  params.idle_ms_ = s_.idle_ms;
  params.session_ms_ = s_.session_ms;
  params.tls_ = server_tls_.get();
  params.auth_ = auth_.get();
  params.auth_on_loopback_ = s_.auth_on_loopback;

  std::unique_ptr<Relay> relay;
  if (!s_.relay_host.empty()) {
    Relay::Settings rs;
    rs.host = s_.relay_host;
    rs.addr = relay_addr_;
    rs.port = static_cast<u_int16_t>(s_.relay_port);
    rs.helo = params.domain_;
    rs.retry_min_ms = s_.relay_retry_min;
    rs.retry_max_ms = s_.relay_retry_max;
    rs.connections = s_.relay_connections;
    rs.lifetime_s = s_.queue_lifetime;
    rs.lease_ms = s_.lease_time * 1000;
    rs.client.tls_ = relay_tls_mode_;
    rs.client.tls_context_ = relay_tls_.get();
    rs.client.tls_peer_name_ = s_.relay_host;
    if (!s_.relay_auth_file.empty()) rs.client.credentials_ = &relay_credentials_;
    relay.reset(new Relay(&drop, rs));
    relay->start();
  }

  Counters counters;
  DropHandlerFactory factory(&drop, relay.get(), &counters, &allow_, auth_ != nullptr);
  nubix::SMTPServer server(&factory, params);
  if (server.start(listen_addr_, static_cast<u_int16_t>(s_.listen_port)) != 0) {
    const char* err = strerror(errno);
    why = "cannot listen on " + s_.listen_addr + ":" + std::to_string(s_.listen_port) + ": " + err;
    fail(why.c_str());
  }
  // Submission: the same store and relay, AUTH before MAIL from anyone.
  DropHandlerFactory submission_factory(&drop, relay.get(), &counters, nullptr, true);
  nubix::SMTPServerParams submission_params = params;
  submission_params.auth_required_ = true;
  std::unique_ptr<nubix::SMTPServer> submission;
  if (s_.submission_port != 0) {
    submission.reset(new nubix::SMTPServer(&submission_factory, submission_params));
    if (submission->start(listen_addr_, static_cast<u_int16_t>(s_.submission_port)) != 0) {
      const char* err = strerror(errno);
      why = "cannot listen on " + s_.listen_addr + ":" + std::to_string(s_.submission_port) +
            ": " + err;
      fail(why.c_str());
    }
  }

  // Rates sampled every second, lightly smoothed. The timer service owns
  // them (cancel() deletes them).
  int no_relay = 0;
  nubix::RateEstimator* in_rate = new nubix::RateEstimator(&counters.messages_in, 1000, 0.5);
  nubix::RateEstimator* out_rate =
      new nubix::RateEstimator(relay ? relay->relayed_counter() : &no_relay, 1000, 0.5);

  interp->reg(new nubix::LogCommand());
  interp->reg(new nubix::DebugCommand());
  interp->reg(new nubix::GettimeofdayCommand());
  interp->reg(new nubixd::MailCommand(&drop, relay.get()));
  interp->reg(new nubixd::QueueCommand(&drop, relay.get()));
  interp->reg(new StatsCommand(&server, &drop, relay.get(), &counters, in_rate, out_rate));

  std::unique_ptr<nubix::TclConsole> console(new nubix::TclConsole());
  if (console->listen_unix(s_.console.c_str()) != 0) {
    int err = errno;
    why = "cannot serve the console on " + s_.console + ": " +
          (err == EEXIST       ? "something other than a socket is there"
           : err == EADDRINUSE ? "another process listens there"
                               : strerror(err));
    fail(why.c_str());
  }
  IdleExit* idle = nullptr;
  if (s_.idle_exit > 0) idle = new IdleExit(static_cast<u_int>(s_.idle_exit), &server, relay.get());
  Tcl_CreateTimerHandler(200, poll_log_signals, nullptr);

  std::string allow_text;
  for (const std::string& net : s_.allow_from) allow_text += (allow_text.empty() ? "" : ", ") + net;
  std::string submission_text =
      submission ? ", submission port " + std::to_string(submission->port()) : "";
  logf(LOG_NOTICE, "nubixd %s ready: smtp %s:%u from %s%s%s%s, console %s, %s%s",
       version_.c_str(), s_.listen_addr.c_str(), server.port(), allow_text.c_str(),
       auth_ ? " (others after AUTH)" : "", server_tls_ ? ", STARTTLS" : "",
       submission_text.c_str(), s_.console.c_str(), relay ? "relay to " : "no relay",
       relay ? s_.relay_host.c_str() : "");
  // The pid file (for logrotate's signal) is written now, and a daemon's
  // shell process exits with 0.
  if (serving() != 0) fail("cannot write the pid file");

  // Until the console's exit_event_loop, the idle exit, or SIGTERM / SIGINT.
  std::unique_ptr<nubix::Notifier> stop(new_stop_notifier());
  interp->event_loop(stop.get());

  // Drain: no new connections, each open one finishes its current command
  // (a message being stored is stored and answered) and gets 421.
  logf(LOG_NOTICE, "stopping: %zu connections open", server.stats().active);
  server.stop();
  if (submission) submission->stop();
  if (relay) relay->stop();
  in_rate->cancel();
  out_rate->cancel();
  // Not pending once it ended the loop: then it is ours to delete.
  if (idle != nullptr && !idle->cancel()) delete idle;
  console.reset();
  size_t stored = drop.count();
  drop.close();
  logf(LOG_NOTICE, "stopped: %d messages taken, %d relayed, %zu stored",
       counters.messages_in, relay ? relay->relayed() : 0, stored);
  relay.reset();
  return 0;
}

int Nubixd::load_tls_and_auth(std::string* why) {
  if (!s_.tls_cert_file.empty()) {
    server_tls_.reset(nubix::TLSContext::new_server(s_.tls_cert_file, s_.tls_key_file, why));
    if (!server_tls_) return -1;
  }
  if (!s_.auth_file.empty()) {
    passwords_.reset(new nubix::PasswordFile(s_.auth_file));
    if (passwords_->load(why) != 0) return -1;
    nubix::AuthThrottle::config_t tc;
    tc.max_failures = s_.auth_max_failures;
    tc.delay_ms = s_.auth_delay_ms;
    tc.max_delay_ms = std::max(tc.max_delay_ms, s_.auth_delay_ms);
    tc.lockout_ms = s_.auth_lockout_ms;
    throttle_.reset(new nubix::AuthThrottle(tc));
    auth_.reset(new nubix::SMTPAuthenticator(passwords_.get(), throttle_.get()));
  }
  if (!s_.relay_host.empty() && relay_tls_mode_ != nubix::SMTPClientParams::NONE) {
    bool verify = relay_tls_mode_ == nubix::SMTPClientParams::REQUIRED;
    relay_tls_.reset(nubix::TLSContext::new_client(verify, verify ? s_.relay_ca_file : "", why));
    if (!relay_tls_) return -1;
  }
  if (!s_.relay_auth_file.empty() && relay_credentials_.load(s_.relay_auth_file, why) != 0) {
    return -1;
  }
  __atomic_store_n(&loaded_, true, __ATOMIC_RELEASE);
  return 0;
}

void Nubixd::on_reload() {
  if (!__atomic_load_n(&loaded_, __ATOMIC_ACQUIRE)) return;
  // A file that cannot be read leaves the old certificate or users in use;
  // the open sessions go on either way.
  std::string why;
  if (server_tls_) {
    if (server_tls_->reload(&why) == 0) {
      logf(LOG_NOTICE, "certificate reloaded from %s", s_.tls_cert_file.c_str());
    } else {
      logf(LOG_ERR, "certificate not reloaded, the old one stays in use: %s", why.c_str());
    }
  }
  if (passwords_) {
    if (passwords_->load(&why) == 0) {
      logf(LOG_NOTICE, "auth_file %s reloaded: %zu users", s_.auth_file.c_str(),
           passwords_->users());
    } else {
      logf(LOG_ERR, "auth_file not reloaded, the old users stay: %s", why.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  static Nubixd app;  // lives until the process ends
  return app.main(argc, argv);
}
