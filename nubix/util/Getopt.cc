/*
 * Parses the leading options of argv into Opt objects. addopt keeps each option in an ordered
 * list, which owns it and sets the order of the usage listing, and also in a table indexed by its
 * letter; long names are searched in the list. getopt hands each value text to the option's set()
 * and sends any unknown option, missing value or refused value to fail, so every option must be
 * added before getopt runs.
 */
#include "nubix/util/Getopt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nubix/debug/Assert.h"

namespace nubix {

namespace {

// ": must be 1 to 65535" for an option that says what it takes.
std::string refused_because(const Opt* opt) {
  std::string accepted = opt->accepted();
  return accepted.empty() ? std::string() : ": must be " + accepted;
}

}  // namespace

namespace {

// Drops everything up to the last '/': "/usr/bin/nubix" gives "nubix".
std::string base_name(const std::string& progname) {
  size_t slash = progname.rfind('/');
  return slash == std::string::npos ? progname : progname.substr(slash + 1);
}

std::string letter_name(char c) { return std::string("-") + c; }

}  // namespace

Getopt::Getopt() {
  // Every letter slot starts null, which addopt's duplicate check and getopt's unknown-letter test
  // both rely on.
  for (Opt*& o : by_letter_) o = nullptr;
}

Getopt::~Getopt() {
  // by_letter_ points at the same objects, so deleting through the list alone frees each option
  // once.
  for (Opt* o : allopts_) delete o;
  allopts_.clear();
}

void Getopt::addopt(Opt* opt) {
  ASSERT(opt != nullptr);
  ASSERT(opt->shortopt_ != 0 || opt->longopt_ != nullptr);
  if (opt->shortopt_ != 0) {
    unsigned char c = static_cast<unsigned char>(opt->shortopt_);
    ASSERTF(by_letter_[c] == nullptr, "option -%c added twice", opt->shortopt_);
    by_letter_[c] = opt;
  }
  if (opt->longopt_ != nullptr) {
    ASSERTF(find_long(opt->longopt_, strlen(opt->longopt_)) == nullptr,
            "option --%s added twice", opt->longopt_);
  }
  allopts_.push_back(opt);
}

// Exact match only, no abbreviations: the stored name's length must equal len, so name need not
// end at len, as with "output=file" and len 6.
Opt* Getopt::find_long(const char* name, size_t len) const {
  for (Opt* o : allopts_) {
    if (o->longopt_ != nullptr && strlen(o->longopt_) == len &&
        strncmp(o->longopt_, name, len) == 0) {
      return o;
    }
  }
  return nullptr;
}

void Getopt::fail(const std::string& progname, const std::string& extra_usage,
                  const std::string& msg) const {
  fprintf(stderr, "%s: %s\n", base_name(progname).c_str(), msg.c_str());
  usage(progname, extra_usage);
  exit(1);
}

int Getopt::getopt(const std::string& progname, int argc, char* const* argv,
                   const std::string& extra_usage) {
  int i = 1;
  while (i < argc) {
    const char* arg = argv[i];
    // Such a word stops parsing without being consumed, so the returned index points at it.
    if (arg[0] != '-' || arg[1] == '\0') break;  // a plain word or "-"
    ++i;
    // i was already advanced, so "--" is consumed and the result is the index after it.
    if (strcmp(arg, "--") == 0) break;

    if (arg[1] == '-') {
      // --name or --name=value
      const char* name = arg + 2;
      const char* eq = strchr(name, '=');
      size_t nlen = eq != nullptr ? static_cast<size_t>(eq - name) : strlen(name);
      Opt* opt = find_long(name, nlen);
      std::string shown = std::string("--") + std::string(name, nlen);
      if (opt == nullptr) fail(progname, extra_usage, "unknown option '" + shown + "'");
      const char* val = nullptr;
      size_t vlen = 0;
      // A value after "=" is passed even to a flag: "--verbose=no" gives a BoolOpt "no", and
      // "--name=" gives an empty but non-null value.
      if (eq != nullptr) {
        val = eq + 1;
        vlen = strlen(val);
      } else if (opt->needval_) {
        if (i >= argc) fail(progname, extra_usage, "option '" + shown + "' requires a value");
        val = argv[i++];
        vlen = strlen(val);
      }
      if (opt->set(val, vlen) != 0) {
        fail(progname, extra_usage,
             "invalid value '" + std::string(val != nullptr ? val : "") + "' for option '" +
                 shown + "'" + refused_because(opt));
      }
      continue;
    }

    // One or more letters: flags may be grouped; a letter that takes a
    // value takes the rest of the word, or else the next argument.
    for (const char* p = arg + 1; *p != '\0'; ++p) {
      Opt* opt = by_letter_[static_cast<unsigned char>(*p)];
      std::string shown = letter_name(*p);
      if (opt == nullptr) fail(progname, extra_usage, "unknown option '" + shown + "'");
      // Flags in a group are set one by one: "-vd" sets -v, then -d.
      if (!opt->needval_) {
        if (opt->set(nullptr, 0) != 0) {
          fail(progname, extra_usage, "option '" + shown + "' cannot be set");
        }
        continue;
      }
      const char* val;
      // "-ldebug" takes "debug" from the rest of the word; "-vl debug" sets -v and then takes the
      // next argument for -l.
      if (p[1] != '\0') {
        val = p + 1;
      } else {
        if (i >= argc) fail(progname, extra_usage, "option '" + shown + "' requires a value");
        val = argv[i++];
      }
      if (opt->set(val, strlen(val)) != 0) {
        fail(progname, extra_usage,
             "invalid value '" + std::string(val) + "' for option '" + shown + "'" +
                 refused_because(opt));
      }
      // The value used up the rest of the word, so no letters remain.
      break;
    }
  }
  return i;
}

std::string Getopt::usage_text(const std::string& progname,
                               const std::string& extra_usage) const {
  std::string out = "usage: " + base_name(progname) + " [options]";
  if (!extra_usage.empty()) out += " " + extra_usage;
  out += "\n";
  if (allopts_.empty()) return out;
  out += "options:\n";

  std::vector<std::string> left;
  size_t width = 0;
  for (const Opt* o : allopts_) {
    std::string l;
    if (o->shortopt_ != 0) {
      l = letter_name(o->shortopt_);
      if (o->longopt_ != nullptr) l += ", --" + std::string(o->longopt_);
    } else {
      // Four blanks stand for "-x, " so long-only names line up with those after a letter.
      l = "    --" + std::string(o->longopt_);
    }
    // valdesc_ is never null, as the Opt constructor turns null into ""; it shows only for options
    // that need a value.
    if (o->needval_ && o->valdesc_[0] != '\0') l += " " + std::string(o->valdesc_);
    width = l.size() > width ? l.size() : width;
    left.push_back(l);
  }
  for (size_t k = 0; k < allopts_.size(); ++k) {
    out += "  " + left[k];
    // Pads each left column to the widest plus two blanks: with widths 10 and 16, the shorter gets
    // 8 blanks.
    out.append(width - left[k].size() + 2, ' ');
    out += allopts_[k]->desc_;
    out += "\n";
  }
  return out;
}

void Getopt::usage(const std::string& progname, const std::string& extra_usage) const {
  std::string text = usage_text(progname, extra_usage);
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

}  // namespace nubix
