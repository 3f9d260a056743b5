#include "MailCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "MailDrop.h"
#include "MailRecord.h"
#include "nubix/serialize/TclListSerialize.h"
#include "nubix/serialize/XMLSerialize.h"
#include "nubix/storage/StorageConfig.h"
#include "nubix/tclcmd/TclCommandInterp.h"
#include "nubix/util/ExpandableBuffer.h"

namespace nubixd {

namespace {

bool parse_id(const char* text, u_int64_t* id) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return false;
  *id = v;
  return true;
}

std::string format_time(u_int64_t us) {
  time_t secs = static_cast<time_t>(us / 1000000u);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

MailCommand::MailCommand(MailDrop* drop) : TclCommand("mail"), drop_(drop) {
  add_to_help("count", "number of stored messages");
  add_to_help("list ?n?", "the newest n stored messages (default 20), oldest first");
  add_to_help("show <id>", "a stored message as a Tcl list of field names and values");
  add_to_help("xml <id>", "a stored message as XML");
}

int MailCommand::exec(int argc, const char** argv, Tcl_Interp* interp) {
  if (argc >= 2 && strcmp(argv[1], "count") == 0) {
    if (argc != 2) return wrong(argc, argv, 2, 2);
    resultf("%zu", drop_->count());
    return TCL_OK;
  }
  if (argc >= 2 && strcmp(argv[1], "list") == 0) {
    if (argc > 3) return wrong(argc, argv, 2, 3);
    u_int64_t n = 20;
    if (argc == 3 && !parse_id(argv[2], &n)) {
      resultf("mail list: bad count \"%s\"", argv[2]);
      return TCL_ERROR;
    }
    std::vector<MailRecord> recs;
    drop_->newest(static_cast<size_t>(n), &recs);
    std::string text;
    for (const MailRecord& r : recs) {
      char line[160];
      snprintf(line, sizeof(line), "%llu %s %zu bytes %s md5 %s from ",
               static_cast<unsigned long long>(r.id_), format_time(r.arrival_us_).c_str(),
               r.text_.size(), MailRecord::state_name(r.state_), r.md5_.c_str());
      if (!text.empty()) text += "\n";
      text += line;
      text += r.from_;
      text += " to";
      for (const std::string& to : r.to_) text += " " + to;
    }
    set_result(text.c_str());
    return TCL_OK;
  }
  bool show = argc >= 2 && strcmp(argv[1], "show") == 0;
  bool xml = argc >= 2 && strcmp(argv[1], "xml") == 0;
  if (show || xml) {
    if (argc != 3) return wrong(argc, argv, 3, 3);
    u_int64_t id;
    MailRecord rec;
    if (!parse_id(argv[2], &id)) {
      resultf("mail %s: bad id \"%s\"", argv[1], argv[2]);
      return TCL_ERROR;
    }
    int r = drop_->get(id, &rec);
    if (r != nubix::DS_OK) {
      resultf("mail %s: %s", argv[1],
              r == nubix::DS_NOTFOUND ? "no such message" : "store error");
      return TCL_ERROR;
    }
    if (show) {
      Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
      Tcl_IncrRefCount(list);
      nubix::TclListSerialize s(interp, list, nubix::Serialize::CONTEXT_LOCAL, 0);
      int ok = s.action(&rec);
      if (ok == 0) nubix::TclCommandInterp::instance()->set_result(list);
      Tcl_DecrRefCount(list);
      if (ok != 0) {
        set_result("mail show: cannot list the message");
        return TCL_ERROR;
      }
      return TCL_OK;
    }
    nubix::ExpandableBuffer buf;
    nubix::XMLMarshal m(&buf, "message");
    if (m.action(&rec) != 0) {
      set_result("mail xml: cannot write the message");
      return TCL_ERROR;
    }
    std::string text(buf.raw_buf(), buf.len());
    set_result(text.c_str());
    return TCL_OK;
  }
  resultf("mail: no such operation%s%s (count, list, show, xml)", argc >= 2 ? " " : "",
          argc >= 2 ? argv[1] : "");
  return TCL_ERROR;
}

int MailCommand::wrong(int argc, const char** argv, int min, int max) {
  wrong_num_args(argc, argv, 2, min, max);
  return TCL_ERROR;
}

}  // namespace nubixd
