// The base of every Tcl command of a program. A derived class gives the
// command's name to the constructor, adds help entries with add_to_help(),
// binds settings with bind_var() and overrides exec() (usually the string
// form). The program creates the object and hands it to
// TclCommandInterp::reg(), which owns it from then on.
//
// Generic sub-commands of a command with bound variables, handled before
// exec() sees the words:
//   <command> set <var>          the variable's value
//   <command> set <var> <value>  sets it (validate() may refuse; the result
//                                is the new value)
//   <command> info               a Tcl dictionary of every bound variable
//                                and its value, in binding order
//
// The command owns its bound option objects; the variables they point at
// stay the caller's and must outlive the command. Commands run on the
// interpreter's thread only.
#ifndef NUBIX_TCLCMD_TCLCOMMAND_H
#define NUBIX_TCLCMD_TCLCOMMAND_H

#include <tcl.h>

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "nubix/debug/Logger.h"
#include "nubix/tclcmd/TclCommandInterp.h"
#include "nubix/util/Opt.h"
#include "nubix/util/StringBuffer.h"

namespace nubix {

class TclCommand : public Logger {
 public:
  // name: the command's name; ns: a Tcl namespace to create the command
  // in ("ns::name"), or null for the global one.
  TclCommand(const char* name, const char* ns = nullptr);
  virtual ~TclCommand();

  TclCommand(const TclCommand&) = delete;
  TclCommand& operator=(const TclCommand&) = delete;

  // The object form, called by the interpreter: the generic set / info
  // sub-commands, then the string form with the words as C strings.
  virtual int exec(int objc, Tcl_Obj** objv, Tcl_Interp* interp);
  // The string form. argv[0] is the command name. The default refuses
  // every use with "<name>: no such operation".
  virtual int exec(int argc, const char** argv, Tcl_Interp* interp);

  // The generic "info" and "set" sub-commands (see above). objv[0] is the
  // command name, objv[1] the sub-command word.
  virtual int cmd_info(Tcl_Interp* interp);
  virtual int cmd_set(int objc, Tcl_Obj** objv, Tcl_Interp* interp);

  // Asked before a bound variable is set from a script: true lets the
  // value through to the option (which may still refuse it). A refusing
  // override may set the result to its reason; otherwise the generic
  // "invalid value" text is shown.
  virtual bool validate(const char* var, const char* val, Opt* opt);

  virtual const char* help_string() { return help_.c_str(); }

  const char* name() const { return name_.c_str(); }
  // The name the command is registered under: "ns::name" or "name".
  std::string full_name() const;
  const char* ns() const { return ns_.empty() ? nullptr : ns_.c_str(); }

  // Takes ownership of opt, whose variable becomes readable and settable
  // under the option's long name (which must be set and not yet bound).
  void bind_var(Opt* opt);
  // The option bound under name, or null.
  Opt* bound_var(const char* name) const;

 protected:
  void set_result(const char* result) { TclCommandInterp::instance()->set_result(result); }
  __attribute__((format(printf, 2, 3)))
  void resultf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    TclCommandInterp::instance()->vresultf(fmt, ap);
    va_end(ap);
  }
  void wrong_num_args(int objc, const char** objv, int parsed, int min, int max) {
    TclCommandInterp::instance()->wrong_num_args(objc, objv, parsed, min, max);
  }
  // Appends one help entry: "<name> <subcmd>\n", then "\t<help_str>\n"
  // when help_str is not null, then an empty line.
  void add_to_help(const char* subcmd, const char* help_str) {
    help_.appendf("%s %s\n", name(), subcmd);
    if (help_str != nullptr) help_.appendf("\t%s\n", help_str);
    help_.append("\n");
  }

  std::string name_;
  std::string ns_;
  StringBuffer help_;

 private:
  std::vector<std::unique_ptr<Opt>> vars_;  // binding order
};

}  // namespace nubix

#endif  // NUBIX_TCLCMD_TCLCOMMAND_H
