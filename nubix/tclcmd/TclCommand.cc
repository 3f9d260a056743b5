/*
 * Supplies what every Tcl command shares: its names, its bound variables and the object-form entry
 * that the interpreter's dispatcher calls. That entry takes "set" and "info" itself when variables
 * are bound, and otherwise turns the words into C strings for the string-form exec() that a
 * derived class overrides. cmd_set asks validate() and then the option, and reads the value back
 * as the result.
 */
#include "nubix/tclcmd/TclCommand.h"

#include <cstring>

namespace nubix {

TclCommand::TclCommand(const char* name, const char* ns)
    : Logger("TclCommand", "/command/%s", name), name_(name), ns_(ns != nullptr ? ns : "") {}

TclCommand::~TclCommand() {}

std::string TclCommand::full_name() const {
  if (ns_.empty()) return name_;
  return ns_ + "::" + name_;
}

void TclCommand::bind_var(Opt* opt) {
  ASSERT(opt != nullptr && opt->longopt_ != nullptr);
  // Duplicates are refused here, so the first match in bound_var() is the only match.
  ASSERTF(bound_var(opt->longopt_) == nullptr, "variable %s bound twice to %s", opt->longopt_,
          name());
  vars_.emplace_back(opt);
}

Opt* TclCommand::bound_var(const char* name) const {
  for (const auto& v : vars_) {
    if (strcmp(v->longopt_, name) == 0) return v.get();
  }
  return nullptr;
}

int TclCommand::exec(int objc, Tcl_Obj** objv, Tcl_Interp* interp) {
  // Only a command with bound variables reserves "set" and "info"; "info" with more words falls
  // through to the string form.
  if (objc >= 2 && !vars_.empty()) {
    const char* sub = Tcl_GetString(objv[1]);
    if (strcmp(sub, "set") == 0) return cmd_set(objc, objv, interp);
    if (strcmp(sub, "info") == 0 && objc == 2) return cmd_info(interp);
  }
  // One extra null slot ends argv, as C argument vectors are ended; the strings stay owned by the
  // Tcl objects.
  std::vector<const char*> argv(static_cast<size_t>(objc) + 1, nullptr);
  for (int i = 0; i < objc; ++i) argv[static_cast<size_t>(i)] = Tcl_GetString(objv[i]);
  return exec(objc, argv.data(), interp);
}

int TclCommand::exec(int argc, const char** argv, Tcl_Interp* interp) {
  (void)argc;
  (void)argv;
  (void)interp;
  resultf("%s: no such operation", name());
  return TCL_ERROR;
}

int TclCommand::cmd_info(Tcl_Interp* interp) {
  Tcl_Obj* dict = Tcl_NewListObj(0, nullptr);
  std::string val;
  for (const auto& v : vars_) {
    if (!v->get(&val)) val.clear();
    Tcl_ListObjAppendElement(interp, dict, Tcl_NewStringObj(v->longopt_, -1));
    Tcl_ListObjAppendElement(interp, dict,
                             Tcl_NewStringObj(val.data(), static_cast<int>(val.size())));
  }
  TclCommandInterp::instance()->set_result(dict);
  return TCL_OK;
}

int TclCommand::cmd_set(int objc, Tcl_Obj** objv, Tcl_Interp* interp) {
  (void)interp;
  // Three words read a variable and four set it; e.g. "x set" gives wrong # args: "x set" takes 1
  // to 2 arguments, got 0.
  if (objc != 3 && objc != 4) {
    std::vector<const char*> argv;
    for (int i = 0; i < objc; ++i) argv.push_back(Tcl_GetString(objv[i]));
    wrong_num_args(objc, argv.data(), 2, 3, 4);
    return TCL_ERROR;
  }
  const char* var = Tcl_GetString(objv[2]);
  Opt* opt = bound_var(var);
  if (opt == nullptr) {
    resultf("%s: no variable %s", name(), var);
    return TCL_ERROR;
  }
  if (objc == 4) {
    int len = 0;
    const char* val = Tcl_GetStringFromObj(objv[3], &len);
    // Cleared first, so a refusing validate() that gave no reason can be told apart from one that
    // set its own text.
    set_result("");
    if (!validate(var, val, opt)) {
      if (TclCommandInterp::instance()->result()[0] == '\0') {
        resultf("%s: invalid value for %s: %s", name(), var, val);
      }
      return TCL_ERROR;
    }
    if (opt->set(val, static_cast<size_t>(len)) != 0) {
      resultf("%s: invalid value for %s: %s", name(), var, val);
      return TCL_ERROR;
    }
    if (log_enabled(LOG_INFO)) logf(LOG_INFO, "variable %s set from a script", var);
  }
  std::string cur;
  // An option that cannot report its value gives an empty result, even after a successful set.
  if (!opt->get(&cur)) {
    set_result("");
    return TCL_OK;
  }
  TclCommandInterp::instance()->set_result(
      Tcl_NewStringObj(cur.data(), static_cast<int>(cur.size())));
  return TCL_OK;
}

bool TclCommand::validate(const char* var, const char* val, Opt* opt) {
  (void)var;
  (void)val;
  (void)opt;
  return true;
}

}  // namespace nubix
