/*
 * Implements the console's "mail" and "queue" Tcl commands over a MailDrop and an optional Relay.
 * MailCommand::exec dispatches on the word after "mail". count, list and flush are handled at
 * once; the id-taking operations first pass their id through parse_id and then go to the drop, to
 * hold, or to show. Every field that came from outside is passed through escape before it reaches
 * the result. "show" lists an escaped copy as a Tcl list, while "xml" marshals the record
 * unescaped through CarryingXMLMarshal. QueueCommand adds up the store with Relay::count_store
 * and, on a shared drop, groups the live claims by holder.
 */
#include "MailCommand.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "MailDrop.h"
#include "MailRecord.h"
#include "Relay.h"
#include "nubix/serialize/TclListSerialize.h"
#include "nubix/serialize/XMLSerialize.h"
#include "nubix/storage/StorageConfig.h"
#include "nubix/tclcmd/TclCommandInterp.h"
#include "nubix/util/ExpandableBuffer.h"
#include "nubix/util/SASL.h"
#include "nubix/util/XMLDocument.h"

namespace nubixd {

namespace {

// strtoull skips blanks and accepts a sign, and "-1" would wrap to the largest value, so a leading
// '-' is refused here. end == text refuses "" and *end != '\0' refuses trailing text, as in "12x".
// Clearing errno first means only an ERANGE from this call counts. Example: "42" stores 42 and
// gives true.
bool parse_id(const char* text, u_int64_t* id) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return false;
  *id = v;
  return true;
}

// Drops the microseconds and prints UTC, so 1500000 gives "1970-01-01T00:00:01Z". The 20
// characters and the NUL fit in buf.
std::string format_time(u_int64_t us) {
  time_t secs = static_cast<time_t>(us / 1000000u);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Wall-clock microseconds since the epoch, the same unit as arrival_us_ and oldest_us.
u_int64_t now_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<u_int64_t>(tv.tv_sec) * 1000000u + static_cast<u_int64_t>(tv.tv_usec);
}

// The Subject header's value (first line only), or "".
std::string subject_of(const std::string& text) {
  // Walks the header line by line. A line that is empty, or holds only "\r", ends the header, so a
  // "Subject:" in the body is never matched. The match is case-insensitive at the start of a line
  // only. The trailing CR and the leading blanks are stripped, so "subject:  Hi\r\n" gives "Hi".
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    if (end == pos || (end == pos + 1 && text[pos] == '\r')) break;  // end of the header
    if (strncasecmp(text.c_str() + pos, "Subject:", 8) == 0) {
      std::string v = text.substr(pos + 8, end - pos - 8);
      if (!v.empty() && v.back() == '\r') v.pop_back();
      size_t first = v.find_first_not_of(" \t");
      return first == std::string::npos ? "" : v.substr(first);
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return "";
}

// The state of a whole message, for a list line.
const char* message_state(const MailRecord& r) {
  // The order of the tests sets the precedence: a held message reads "held" even when it is done
  // or has deferred recipients.
  if (r.flags_ & MailRecord::HELD) return "held";
  if (r.done()) return "done";
  if (r.count(MailRecipient::DEFERRED) != 0) return "deferred";
  return "queued";
}

// An XML marshaller that carries a string XML cannot hold as base64.
class CarryingXMLMarshal : public nubix::XMLMarshal {
 public:
  CarryingXMLMarshal(nubix::ExpandableBuffer* buf, const char* root)
      : XMLMarshal(buf, root) {}
  using XMLMarshal::process;
  // The using declaration keeps the base's other process overloads visible, because this override
  // would otherwise hide them. For a string XML cannot hold, a "<name>_encoding" field valued
  // "base64" is written first, then the base64 bytes under the original name.
  void process(const char* name, std::string* s) override {
    if (nubix::XMLObject::is_xml_text(s->data(), s->size())) {
      XMLMarshal::process(name, s);
      return;
    }
    std::string attr = std::string(name) + "_encoding";
    std::string how = "base64";
    XMLMarshal::process(attr.c_str(), &how);
    std::string b64 = nubix::SASL::base64_encode(*s);
    XMLMarshal::process(name, &b64);
  }
};

// A copy of rec whose fields from outside are escaped for a terminal; the
// text stays as it is (it is the message).
MailRecord escaped(const MailRecord& rec) {
  // Used for "show" only. "xml" needs the raw bytes so that its base64 carries them exactly.
  MailRecord e = rec;
  e.from_ = MailCommand::escape(rec.from_);
  e.helo_ = MailCommand::escape(rec.helo_);
  e.peer_ = MailCommand::escape(rec.peer_);
  for (MailRecipient& r : e.rcpts_) {
    r.address_ = MailCommand::escape(r.address_);
    r.reply_ = MailCommand::escape(r.reply_);
  }
  return e;
}

}  // namespace

// Each escaped byte becomes four characters in lowercase hex. The backslash itself is escaped too,
// so a literal "\x1b" typed by a client shows as "\x5cx1b" and can't pass for an escape.
std::string MailCommand::escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '\\') {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

MailCommand::MailCommand(MailDrop* drop, Relay* relay)
    : TclCommand("mail"), drop_(drop), relay_(relay) {
  add_to_help("count", "number of stored messages");
  add_to_help("list ?n?", "the newest n stored messages (default 20), oldest first");
  add_to_help("show <id>", "a stored message as a Tcl list of field names and values");
  add_to_help("xml <id>", "a stored message as XML");
  add_to_help("delete <id>", "removes a message from the store and the queue");
  add_to_help("hold <id>", "keeps a message from the relay");
  add_to_help("release <id>", "gives a held message back to the relay");
  add_to_help("flush", "every deferred message is retried now");
}

// With no operation word, op is "", which falls through to the unknown-operation error without the
// leading space. The operator's word is escaped there as well.
int MailCommand::exec(int argc, const char** argv, Tcl_Interp* interp) {
  const char* op = argc >= 2 ? argv[1] : "";
  if (strcmp(op, "count") == 0) {
    if (argc != 2) return wrong(argc, argv, 2, 2);
    size_t n = 0;
    if (drop_->count(&n) != 0) {
      set_result("mail count: the store cannot be read");
      return TCL_ERROR;
    }
    resultf("%zu", n);
    return TCL_OK;
  }
  if (strcmp(op, "list") == 0) return list(argc, argv);
  if (strcmp(op, "flush") == 0) {
    if (argc != 2) return wrong(argc, argv, 2, 2);
    if (relay_ != nullptr) relay_->flush();
    return TCL_OK;
  }
  bool by_id = strcmp(op, "show") == 0 || strcmp(op, "xml") == 0 ||
               strcmp(op, "delete") == 0 || strcmp(op, "hold") == 0 ||
               strcmp(op, "release") == 0;
  if (!by_id) {
    resultf("mail: no such operation%s%s (count, list, show, xml, delete, hold, release, flush)",
            argc >= 2 ? " " : "", escape(op).c_str());
    return TCL_ERROR;
  }
  // Every id operation takes exactly "mail <op> <id>".
  if (argc != 3) return wrong(argc, argv, 3, 3);
  u_int64_t id;
  if (!parse_id(argv[2], &id)) {
    resultf("mail %s: bad id \"%s\"", op, escape(argv[2]).c_str());
    return TCL_ERROR;
  }
  int r;
  // The relay is told to forget the id whatever the removal returned.
  if (strcmp(op, "delete") == 0) {
    r = drop_->remove(id);
    if (relay_ != nullptr) relay_->forget(id);
  } else if (strcmp(op, "hold") == 0 || strcmp(op, "release") == 0) {
    r = hold(id, strcmp(op, "hold") == 0);
  } else {
    return show(op, id, interp);
  }
  if (r != 0) {
    // DS_NOTFOUND maps to "no such message"; any other nonzero result maps to "store error".
    resultf("mail %s: %s", op, r == nubix::DS_NOTFOUND ? "no such message" : "store error");
    return TCL_ERROR;
  }
  return TCL_OK;
}

// The relay is preferred when there is one. Without it, a shared drop sets the flag in the store
// and the lease queue in one transaction. A local drop does a read-modify-write of the record. A
// read failure other than DS_NOTFOUND becomes -1, which exec reports as "store error".
int MailCommand::hold(u_int64_t id, bool held) {
  if (relay_ != nullptr) return relay_->hold(id, held);
  if (drop_->shared()) return drop_->set_held(id, held);
  MailRecord rec;
  int r = drop_->get(id, &rec);
  if (r != nubix::DS_OK) return r == nubix::DS_NOTFOUND ? r : -1;
  if (held) {
    rec.flags_ |= MailRecord::HELD;
  } else {
    rec.flags_ &= static_cast<u_int8_t>(~MailRecord::HELD);
  }
  return drop_->update({&rec});
}

// parse_id also reads the count, so "list 0" gives an empty result. A failed claims read only
// leaves out the "claimed by" parts.
int MailCommand::list(int argc, const char** argv) {
  if (argc > 3) return wrong(argc, argv, 2, 3);
  u_int64_t n = 20;
  if (argc == 3 && !parse_id(argv[2], &n)) {
    resultf("mail list: bad count \"%s\"", escape(argv[2]).c_str());
    return TCL_ERROR;
  }
  std::vector<u_int64_t> ids;
  if (drop_->ids(&ids) != 0) {
    set_result("mail list: the store cannot be read");
    return TCL_ERROR;
  }
  // This keeps the last n ids in the order ids() returns them. With 100 ids and n = 20, from is
  // 80; with 5 ids, from is 0.
  size_t from = ids.size() > n ? ids.size() - static_cast<size_t>(n) : 0;
  // On a shared queue: which daemon holds each live claim.
  std::map<u_int64_t, std::string> holder;
  std::vector<nubix::LeaseQueue::Claim> claims;
  if (drop_->shared() && drop_->claims(&claims) == 0) {
    for (const nubix::LeaseQueue::Claim& c : claims) holder[c.id] = c.owner;
  }
  std::string text;
  for (size_t i = from; i < ids.size(); ++i) {
    MailRecord r;
    int g = drop_->get(ids[i], &r);
    // A record that can't be read for any reason other than DS_NOTFOUND still gets a line, with
    // the store's result, so the operator sees it.
    if (g == nubix::DS_NOTFOUND) continue;  // removed meanwhile
    if (!text.empty()) text += "\n";
    if (g != nubix::DS_OK) {
      text += std::to_string(ids[i]) + " unreadable (store result " + std::to_string(g) + ")";
      continue;
    }
    char line[200];
    snprintf(line, sizeof(line), "%llu %s %zu bytes %s", static_cast<unsigned long long>(r.id_),
             format_time(r.arrival_us_).c_str(), r.text_.size(), message_state(r));
    text += line;
    auto h = holder.find(r.id_);
    if (h != holder.end()) text += " claimed by " + escape(h->second);
    text += " md5 " + r.md5_ + " from ";
    text += escape(r.from_);
    text += " to";
    for (const MailRecipient& to : r.rcpts_) {
      text += " " + escape(to.address_) + ":" + MailRecipient::state_name(to.state_);
    }
    text += " subject " + escape(subject_of(r.text_));
  }
  set_result(text.c_str());
  return TCL_OK;
}

// The list object is referenced so that it outlives the serializer until set_result has taken its
// own reference, and it is released on both paths.
int MailCommand::show(const char* op, u_int64_t id, Tcl_Interp* interp) {
  MailRecord rec;
  int r = drop_->get(id, &rec);
  if (r != nubix::DS_OK) {
    resultf("mail %s: %s", op, r == nubix::DS_NOTFOUND ? "no such message" : "store error");
    return TCL_ERROR;
  }
  if (strcmp(op, "show") == 0) {
    MailRecord e = escaped(rec);
    Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
    Tcl_IncrRefCount(list);
    nubix::TclListSerialize s(interp, list, nubix::Serialize::CONTEXT_LOCAL, 0);
    int ok = s.action(&e);
    if (ok == 0) nubix::TclCommandInterp::instance()->set_result(list);
    Tcl_DecrRefCount(list);
    if (ok != 0) {
      set_result("mail show: cannot list the message");
      return TCL_ERROR;
    }
    return TCL_OK;
  }
  nubix::ExpandableBuffer buf;
  CarryingXMLMarshal m(&buf, "message");
  if (m.action(&rec) != 0) {
    set_result("mail xml: cannot write the message");
    return TCL_ERROR;
  }
  std::string text(buf.raw_buf(), buf.len());
  set_result(text.c_str());
  return TCL_OK;
}

// Returns TCL_ERROR, so that callers can return the call's result directly.
int MailCommand::wrong(int argc, const char** argv, int min, int max) {
  wrong_num_args(argc, argv, 2, min, max);
  return TCL_ERROR;
}

QueueCommand::QueueCommand(MailDrop* drop, Relay* relay)
    : TclCommand("queue"), drop_(drop), relay_(relay) {
  add_to_help("", "messages and recipients by state, and the oldest waiting message's age (s)");
}

// Takes no arguments beyond the command name.
int QueueCommand::exec(int argc, const char** argv, Tcl_Interp*) {
  if (argc != 1) {
    wrong_num_args(argc, argv, 1, 1, 1);
    return TCL_ERROR;
  }
  Relay::QueueCounts c = Relay::count_store(drop_);
  if (!c.ok) {
    set_result("queue: the store cannot be read");
    return TCL_ERROR;
  }
  u_int64_t now = now_us();
  // The age is in whole seconds, and 0 when nothing is waiting (oldest_us 0) or the clock is
  // behind. Example: now 10,500,000 and oldest 4,000,000 give 6.
  u_int64_t age = c.oldest_us != 0 && now > c.oldest_us ? (now - c.oldest_us) / 1000000u : 0;
  char line[300];
  snprintf(line, sizeof(line),
           "messages %zu queued %zu deferred %zu sent %zu bounced %zu held %zu unreadable %zu "
           "oldest_age %llu relay %s",
           c.messages, c.queued, c.deferred, c.sent, c.bounced, c.held, c.unreadable,
           static_cast<unsigned long long>(age), relay_ != nullptr ? "on" : "off");
  std::string text = line;
  if (drop_->shared()) {
    // Live claims of the whole shared queue, by holder.
    std::vector<nubix::LeaseQueue::Claim> claims;
    // A failed claims read fails the whole command rather than printing partial counts.
    if (drop_->claims(&claims) != 0) {
      set_result("queue: the shared queue's server cannot be reached");
      return TCL_ERROR;
    }
    // std::map orders the holders by name, so three claims give text such as "claimed 3 holders {a
    // 2 b 1}".
    std::map<std::string, size_t> by;
    for (const nubix::LeaseQueue::Claim& cl : claims) ++by[cl.owner];
    text += " claimed " + std::to_string(claims.size()) + " holders {";
    bool first = true;
    for (const auto& b : by) {
      text += (first ? "" : " ") + MailCommand::escape(b.first) + " " + std::to_string(b.second);
      first = false;
    }
    text += "}";
  }
  set_result(text.c_str());
  return TCL_OK;
}

}  // namespace nubixd
