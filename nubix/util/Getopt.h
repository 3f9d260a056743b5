// The command-line parser of the option family: short letters ("-l debug",
// "-ldebug", "-vd" for several flags), long names ("--output file",
// "--output=file"), flags without values, and "--" ending the options.
// Parsing stops at the first word that is not an option.
//
// An unknown option, a missing value or a value that the option refuses is
// reported on standard error, followed by the usage listing, and the
// process exits with status 1.
//
// Getopt owns the options added to it and deletes them when it dies. Used
// on the main thread during start-up.
#ifndef NUBIX_UTIL_GETOPT_H
#define NUBIX_UTIL_GETOPT_H

#include <string>
#include <vector>

#include "nubix/util/Opt.h"

namespace nubix {

class Getopt {
 public:
  typedef std::vector<Opt*> OptList;

  Getopt();
  virtual ~Getopt();

  Getopt(const Getopt&) = delete;
  Getopt& operator=(const Getopt&) = delete;

  // Takes ownership of opt. Its letter and long name must not be in use
  // already.
  void addopt(Opt* opt);

  // Processes the options in argv[1] .. argv[argc - 1] and returns the
  // index of the first argument that is not an option (argc when all
  // were). progname names the program in messages (its directory part is
  // dropped); extra_usage follows "[options]" on the usage line.
  int getopt(const std::string& progname, int argc, char* const* argv,
             const std::string& extra_usage = "");

  // Prints the usage listing on standard error: a usage line, then every
  // option with its value description and help, aligned in two columns.
  void usage(const std::string& progname, const std::string& extra_usage = "") const;

  // The listing that usage() prints.
  std::string usage_text(const std::string& progname, const std::string& extra_usage = "") const;

  const OptList& options() const { return allopts_; }

 protected:
  Opt* find_long(const char* name, size_t len) const;

  [[noreturn]] void fail(const std::string& progname, const std::string& extra_usage,
                         const std::string& msg) const;

  OptList allopts_;
  Opt* by_letter_[256];
};

}  // namespace nubix

#endif  // NUBIX_UTIL_GETOPT_H
