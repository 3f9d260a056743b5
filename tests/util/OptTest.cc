// The option family: value conversion, the command-line parser (Getopt)
// and the name=value parser (OptParser).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nubix/util/Getopt.h"
#include "nubix/util/Opt.h"
#include "nubix/util/OptParser.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

// ---------------------------------------------------------------- values

TEST(OptTest, IntOptAcceptsOnlyWholeNumbersThatFit) {
  // Takes an optional sign and decimal digits, leading zeros included, and refuses blanks at
  // either end, other bases, fractions, bare signs and values past the range of int.
  struct Case {
    const char* text;
    bool ok;
    int value;
  } cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"-7", true, -7},
      {"+3", true, 3},
      {"007", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1.5", false, 0},
      {"0x10", false, 0},
      {"12abc", false, 0},
  };
  for (const Case& c : cases) {
    // 99 and false are the values a refused text must leave behind.
    int target = 99;
    bool given = false;
    IntOpt opt("n", &target, "<n>", "a number", &given);
    int ret = opt.set(c.text, strlen(c.text));
    EXPECT_EQ(c.ok ? 0 : -1, ret) << "'" << c.text << "'";
    EXPECT_EQ(c.ok ? c.value : 99, target) << "'" << c.text << "'";
    EXPECT_EQ(c.ok, given) << "'" << c.text << "'";
  }
}

// "-p 99999" must not become port 34463.
TEST(OptTest, IntOptWithARangeRefusesNumbersOutsideIt) {
  // 4294967297 is 2 to the 32 plus 1, so a value cut to 32 bits would be 1, inside the range; it
  // must still be refused.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1", true}, {"65535", true}, {"0", false}, {"65536", false},
               {"99999", false}, {"-1", false}, {"4294967297", false}};
  for (const Case& c : cases) {
    int port = 25;
    bool given = false;
    IntOpt opt('p', "port", &port, "<port>", "port", 1, 65535, &given);
    EXPECT_EQ(c.ok ? 0 : -1, opt.set(c.text, strlen(c.text))) << c.text;
    EXPECT_EQ(c.ok ? atoi(c.text) : 25, port) << c.text;
    EXPECT_EQ(c.ok, given) << c.text;
    // accepted() names the range in words; an IntOpt built without one gives the empty text.
    EXPECT_EQ("1 to 65535", opt.accepted());
  }
  int n = 0;
  EXPECT_EQ("", IntOpt("n", &n, "<n>", "").accepted());
}

TEST(OptTest, IntOptReadsOnlyLenCharacters) {
  int target = 0;
  IntOpt opt("n", &target, "<n>", "");
  // Only the first len characters are read, so "123456" with 3 gives 123; a null value is refused
  // because an IntOpt needs one.
  EXPECT_EQ(0, opt.set("123456", 3));
  EXPECT_EQ(123, target);
  EXPECT_EQ(-1, opt.set(nullptr, 0));
}

TEST(OptTest, BoolOptWithoutValueIsTrueAndKnowsItsWords) {
  // Words match whole and regardless of case: "TRUE" and "On" count, while "truex" is refused.
  struct Case {
    const char* text;  // null: no value
    int ret;
    bool value;
  } cases[] = {
      {nullptr, 0, true}, {"1", 0, true},     {"TRUE", 0, true}, {"yes", 0, true},
      {"On", 0, true},    {"0", 0, false},    {"false", 0, false}, {"NO", 0, false},
      {"off", 0, false},  {"maybe", -1, false}, {"truex", -1, false},
  };
  for (const Case& c : cases) {
    // Starts opposite to the expected value, so a success must change it and a refusal must not.
    bool target = !c.value;
    bool given = false;
    BoolOpt opt('x', "flag", &target, "a flag", &given);
    int ret = opt.set(c.text, c.text != nullptr ? strlen(c.text) : 0);
    EXPECT_EQ(c.ret, ret) << (c.text ? c.text : "(null)");
    if (c.ret == 0) {
      EXPECT_EQ(c.value, target) << (c.text ? c.text : "(null)");
      EXPECT_TRUE(given);
    } else {
      EXPECT_EQ(!c.value, target);
      EXPECT_FALSE(given);
    }
  }
}

TEST(OptTest, StringOptKeepsTheValueAsGivenButNeedsOne) {
  std::string s = "old";
  bool given = false;
  StringOpt opt('o', "output", &s, "<output>", "", &given);
  // A StringOpt needs a value but copies exactly len characters, blanks and "=" included; length 0
  // gives the empty string even from a non-empty pointer, and a null value is refused.
  EXPECT_TRUE(opt.needval_);
  EXPECT_EQ(0, opt.set("a b=c", 5));
  EXPECT_EQ("a b=c", s);
  EXPECT_TRUE(given);
  EXPECT_EQ(0, opt.set("xyz", 0));
  EXPECT_EQ("", s);
  EXPECT_EQ(-1, opt.set(nullptr, 0));
}

// ---------------------------------------------------------------- Getopt

struct Targets {
  bool v = false, d = false;
  // o starts at "-", the value an empty command line must leave; the *_set fields are the given
  // flags of the seed and conf options.
  std::string o = "-", l, c;
  int s = 0;
  bool s_set = false, c_set = false;
};

// Registers six options, all with letters; the level option has no long name.
void fill(Getopt* g, Targets* t) {
  g->addopt(new BoolOpt('v', "version", &t->v, "print version information and exit"));
  g->addopt(new StringOpt('o', "output", &t->o, "<output>",
                          "file name for logging output (default - indicates stdout)"));
  g->addopt(new StringOpt('l', nullptr, &t->l, "<level>",
                          "default log level [debug|warn|info|crit]"));
  g->addopt(new IntOpt('s', "seed", &t->s, "<seed>", "random number generator seed", &t->s_set));
  g->addopt(new BoolOpt('d', "daemonize", &t->d, "run as a daemon"));
  g->addopt(new StringOpt('c', "conf", &t->c, "<conf>", "set the configuration file", &t->c_set));
}

// Takes args by value and puts a program path first, so the options start at index 1; getopt
// returns the index of the first argument it left unparsed, which is argc when it used them all.
int run_getopt(std::vector<const char*> args, Targets* t) {
  Getopt g;
  fill(&g, t);
  args.insert(args.begin(), "/usr/sbin/prog");
  return g.getopt(args[0], static_cast<int>(args.size()), const_cast<char* const*>(args.data()));
}

// With the path at index 0, {"-vdlwarn", "rest"} returns 2, the index of "rest", and {"-d", "--",
// "-v"} returns 3, just past "--".
TEST(GetoptTest, ParsesLettersLongNamesAndStops) {
  {
    Targets t;
    EXPECT_EQ(1, run_getopt({}, &t));
    EXPECT_FALSE(t.v);
    EXPECT_EQ("-", t.o);
  }
  {
    Targets t;  // value as the next argument and glued to the letter
    EXPECT_EQ(5, run_getopt({"-l", "debug", "-oout.log", "-v"}, &t));
    EXPECT_EQ("debug", t.l);
    EXPECT_EQ("out.log", t.o);
    EXPECT_TRUE(t.v);
  }
  {
    Targets t;  // long names, with "=" and as two arguments
    EXPECT_EQ(5, run_getopt({"--output", "f1", "--conf=a=b", "--daemonize"}, &t));
    EXPECT_EQ("f1", t.o);
    EXPECT_EQ("a=b", t.c);
    EXPECT_TRUE(t.c_set);
    EXPECT_TRUE(t.d);
  }
  {
    Targets t;  // grouped flags; a value letter takes the rest of the word
    EXPECT_EQ(2, run_getopt({"-vdlwarn", "rest"}, &t));
    EXPECT_TRUE(t.v);
    EXPECT_TRUE(t.d);
    EXPECT_EQ("warn", t.l);
  }
  {
    Targets t;  // "--" ends the options; what follows is left alone
    EXPECT_EQ(3, run_getopt({"-d", "--", "-v"}, &t));
    EXPECT_TRUE(t.d);
    EXPECT_FALSE(t.v);
  }
  {
    Targets t;  // the first plain word ends the options, "-" is a plain word
    EXPECT_EQ(2, run_getopt({"-d", "word", "-v"}, &t));
    EXPECT_FALSE(t.v);
    // t is reused and v is still false from the run before, so a false here shows that "-v" after
    // "-" went unread.
    EXPECT_EQ(1, run_getopt({"-", "-v"}, &t));
    EXPECT_FALSE(t.v);
  }
  {
    Targets t;  // a value may begin with "-"; a flag may be switched off
    // "-5" becomes the seed even though it starts with "-", and "--daemonize=no" clears d after
    // "-d" set it.
    EXPECT_EQ(5, run_getopt({"-d", "-s", "-5", "--daemonize=no"}, &t));
    EXPECT_EQ(-5, t.s);
    EXPECT_TRUE(t.s_set);
    EXPECT_FALSE(t.d);
    EXPECT_EQ(2, run_getopt({"--seed=+12"}, &t));
    EXPECT_EQ(12, t.s);
  }
  {
    Targets t;  // an empty value is a value
    EXPECT_EQ(3, run_getopt({"-o", ""}, &t));
    EXPECT_EQ("", t.o);
  }
}

TEST(GetoptTest, UsageListsEveryOptionAligned) {
  Getopt g;
  Targets t;
  fill(&g, &t);
  std::string bogus;
  g.addopt(new StringOpt("name", &bogus, "<n>", "a long-only option"));
  // Options show in the order added, with descriptions in one column two blanks past the widest
  // left part: "  -o, --output <output>" is 23 characters, so each description starts at 25; an
  // option with no letter keeps its "--" in the same place, and the program path is cut to its
  // last part.
  EXPECT_EQ(
      "usage: prog [options] <file>...\n"
      "options:\n"
      "  -v, --version          print version information and exit\n"
      "  -o, --output <output>  file name for logging output (default - indicates stdout)\n"
      "  -l <level>             default log level [debug|warn|info|crit]\n"
      "  -s, --seed <seed>      random number generator seed\n"
      "  -d, --daemonize        run as a daemon\n"
      "  -c, --conf <conf>      set the configuration file\n"
      "      --name <n>         a long-only option\n",
      g.usage_text("/usr/sbin/prog", "<file>..."));
  Getopt empty;
  // With no options the usage is one line, with no "options:" header and nothing after "[options]"
  // when no argument text is passed.
  EXPECT_EQ("usage: x [options]\n", empty.usage_text("x"));
}

TEST(GetoptDeathTest, BadCommandLinesPrintTheProblemAndUsageAndExit1) {
  // A letter in a group is named alone, and a long name is named without its value; Getopt takes
  // no shortened long name, and a value option that comes last has no value. Each message is a
  // regular expression matched against stderr, hence the escaped brackets.
  struct Case {
    std::vector<const char*> args;
    const char* message;
  } cases[] = {
      {{"-x"}, "prog: unknown option '-x'\nusage: prog \\[options\\]\noptions:\n  -v, --version"},
      {{"-vx"}, "prog: unknown option '-x'\nusage:"},
      {{"--nosuch=1"}, "prog: unknown option '--nosuch'\nusage:"},
      {{"--vers"}, "prog: unknown option '--vers'\n"},
      {{"-l"}, "prog: option '-l' requires a value\nusage:"},
      {{"-d", "--output"}, "prog: option '--output' requires a value\nusage:"},
      {{"-s", "12x"}, "prog: invalid value '12x' for option '-s'\nusage:"},
      {{"--seed=99999999999"}, "prog: invalid value '99999999999' for option '--seed'\n"},
      {{"--version=perhaps"}, "prog: invalid value 'perhaps' for option '--version'\n"},
  };
  for (const Case& c : cases) {
    Targets t;
    EXPECT_EXIT(run_getopt(c.args, &t), testing::ExitedWithCode(1), c.message) << c.args[0];
  }
}

TEST(GetoptDeathTest, AddingALetterTwiceIsAContractBreach) {
  Getopt g;
  bool a = false, b = false;
  g.addopt(new BoolOpt('a', "alpha", &a, ""));
  // The letter alone decides: the second option has another long name and still ends the program.
  EXPECT_DEATH(g.addopt(new BoolOpt('a', "again", &b, "")), "option -a added twice");
}

// ---------------------------------------------------------------- OptParser

// Records how set() was called.
class RecordOpt : public Opt {
 public:
  // Letter 0 and no given pointer; set() keeps the pointer and length it received and returns
  // result_, so a test sees exactly what the parser handed over.
  RecordOpt(const char* name, bool needval, int result = 0)
      : Opt(0, name, needval, "", "", nullptr), result_(result) {}
  int set(const char* val, size_t len) override {
    ++calls_;
    val_ = val;
    len_ = len;
    return result_;
  }
  int result_;
  int calls_ = 0;
  // These differ from null and 0, so a call with a null value and length 0 shows.
  const char* val_ = "unset";
  size_t len_ = 99;
};

struct Settings {
  int level = -1;
  std::string path = "none";
  bool verbose = false;
};

void fill(OptParser* p, Settings* s) {
  // Long names only; shortened names select them, so "l", "p" and "v" mean level, path and
  // verbose.
  p->addopt(new IntOpt("level", &s->level, "<n>", ""));
  p->addopt(new StringOpt("path", &s->path, "<p>", ""));
  p->addopt(new BoolOpt("verbose", &s->verbose, ""));
}

TEST(OptParserTest, OptionStrings) {
  // Blanks, tabs, CR and LF separate words, and each word splits at its first "="; on failure
  // earlier words stay applied and later ones are not, e.g. "level=3 bogus" sets level 3 and
  // points invalid at offset 8, where "bogus" starts.
  struct Case {
    const char* args;
    bool ok;
    int failing_word;  // offset of *invalidp in args, -1 when ok
    int level;
    const char* path;
    bool verbose;
  } cases[] = {
      {"level=3 path=/tmp", true, -1, 3, "/tmp", false},
      {"lev=3", true, -1, 3, "none", false},
      {"l=4 p=x v", true, -1, 4, "x", true},
      {"verbose", true, -1, -1, "none", true},
      {"verbose=no", true, -1, -1, "none", false},
      {"level=3  \t path=/x\r\n", true, -1, 3, "/x", false},
      {"path=a=b", true, -1, -1, "a=b", false},
      {" level=3", true, -1, -1, "none", false},
      {"", true, -1, -1, "none", false},
      {"level=", false, 0, -1, "none", false},
      {"level", false, 0, -1, "none", false},
      {"level=abc path=y", false, 0, -1, "none", false},
      {"bogus=1 level=3", false, 0, -1, "none", false},
      {"level=3 bogus", false, 8, 3, "none", false},
      {"level=3 levelx=4", false, 8, 3, "none", false},
      {"path=q =5", false, 7, -1, "q", false},
  };
  for (const Case& c : cases) {
    OptParser p;
    Settings s;
    fill(&p, &s);
    const char* invalid = nullptr;
    EXPECT_EQ(c.ok, p.parse(c.args, &invalid)) << "'" << c.args << "'";
    if (c.ok) {
      EXPECT_EQ(nullptr, invalid) << "'" << c.args << "'";
    } else {
      EXPECT_EQ(c.args + c.failing_word, invalid) << "'" << c.args << "'";
    }
    EXPECT_EQ(c.level, s.level) << "'" << c.args << "'";
    EXPECT_EQ(c.path, s.path) << "'" << c.args << "'";
    EXPECT_EQ(c.verbose, s.verbose) << "'" << c.args << "'";
  }
}

TEST(OptParserTest, ParseOptTellsInvalidValuesFromUnknownNames) {
  OptParser p;
  RecordOpt* flag = new RecordOpt("verbose", false);
  RecordOpt* needs = new RecordOpt("level", true);
  RecordOpt* refuses = new RecordOpt("strict", true, -1);
  p.addopt(flag);
  p.addopt(needs);
  p.addopt(refuses);
  // parse_opt returns whether the word was applied; *invalid tells a word that a known option
  // refused (true) from one that names no option (false).
  struct Case {
    const char* word;
    size_t len;
    bool ok;
    bool invalid;
  } cases[] = {
      {"verbose", 7, true, false},
      {"level=5", 7, true, false},
      {"level", 5, false, true},        // value required
      {"level=", 6, false, true},       // empty value
      {"nosuch=", 7, false, true},      // empty value counts before the lookup
      {"nosuch=1", 8, false, false},    // unknown name
      {"strict=1", 8, false, true},     // set() refused
      {"levelx", 5, false, false},      // the name runs past len
      {"", 0, false, false},
      {"=5", 2, false, false},
      {"level=5", 5, false, true},      // "=" beyond len: no value
  };
  for (const Case& c : cases) {
    // Starts opposite to the expected flag, so the call must write it; the second call shows that
    // a null pointer is accepted with the same result.
    bool invalid = !c.invalid;
    EXPECT_EQ(c.ok, p.parse_opt(c.word, c.len, &invalid)) << c.word;
    EXPECT_EQ(c.invalid, invalid) << c.word;
    EXPECT_EQ(c.ok, p.parse_opt(c.word, c.len, nullptr)) << c.word;
  }
  // A bare name passes a null value; a value is passed in place, unterminated.
  flag->calls_ = 0;
  // "x" names no option, so parse fails, but only after both words before it were applied.
  EXPECT_TRUE(p.parse("verbose level=42 x", nullptr) == false);
  EXPECT_EQ(1, flag->calls_);
  EXPECT_EQ(nullptr, flag->val_);
  EXPECT_EQ(0u, flag->len_);
  EXPECT_EQ(2u, needs->len_);
  EXPECT_EQ(0, strncmp(needs->val_, "42 x", 4));
}

TEST(OptParserTest, FirstAddedLongNameThatBeginsWithTheNameWins) {
  // Without unique prefixes the first added option whose name begins with the word's name takes
  // it, even over an exact match added later; "levelsx" begins no name.
  OptParser p;
  int levels = 0, level = 0;
  p.addopt(new IntOpt("levels", &levels, "", ""));
  p.addopt(new IntOpt("level", &level, "", ""));
  EXPECT_TRUE(p.parse("level=3"));
  EXPECT_EQ(3, levels);
  EXPECT_EQ(0, level);
  EXPECT_TRUE(p.parse("levels=4"));
  EXPECT_EQ(4, levels);
  EXPECT_FALSE(p.parse("levelsx=5"));
}

TEST(OptParserTest, ArgumentFormsTakeEachArgumentAsOneWord) {
  OptParser p;
  Settings s;
  fill(&p, &s);
  const char* argv[] = {"path=a b", "level=7", "verbose"};
  const char* invalid = nullptr;
  EXPECT_TRUE(p.parse(3, argv, &invalid));
  EXPECT_EQ("a b", s.path);
  EXPECT_EQ(7, s.level);
  EXPECT_TRUE(s.verbose);

  // "level=3 x" is refused whole, since an IntOpt cannot read "3 x"; level keeps 8 from the
  // argument before it, path never gets "z", and invalid is the failing argument itself.
  const char* bad[] = {"level=8", "level=3 x", "path=z"};
  EXPECT_FALSE(p.parse(3, bad, &invalid));
  EXPECT_EQ(bad[1], invalid);
  EXPECT_EQ(8, s.level);
  EXPECT_EQ("a b", s.path);

  std::vector<std::string> words = {"path=c d", "level=9"};
  EXPECT_TRUE(p.parse(words, &invalid));
  EXPECT_EQ("c d", s.path);
  EXPECT_EQ(9, s.level);
  words.push_back("other");
  EXPECT_FALSE(p.parse(words, &invalid));
  // Here invalid points into the failing string's own buffer.
  EXPECT_EQ(words[2].c_str(), invalid);
}

TEST(OptParserTest, ParseAndShiftMovesTheOtherWordsToTheFront) {
  // Consumed name=value arguments are counted, and the others move to the front in order: {"a",
  // "level=3", "b"} gives 1 with "a", "b" in front; on failure the result is -1 and the failing
  // argument follows the ones already moved.
  struct Case {
    std::vector<const char*> in;
    int result;
    std::vector<std::string> front;  // argv[0 .. argc - result - 1], or up to the failure
    int invalid_index;               // index into in of *invalidp, -1 for none
  } cases[] = {
      {{"a", "level=3", "b"}, 1, {"a", "b"}, -1},
      {{"level=3", "path=/x"}, 2, {}, -1},
      {{"x", "y"}, 0, {"x", "y"}, -1},
      {{"a", "level=", "b"}, -1, {"a", "level="}, 1},
      {{"a", "nosuch=", "level=1"}, -1, {"a", "nosuch="}, 1},
      {{"verbose", "a", "level=x"}, -1, {"a", "level=x"}, 2},
      {{}, 0, {}, -1},
  };
  for (const Case& c : cases) {
    OptParser p;
    Settings s;
    fill(&p, &s);
    std::vector<const char*> argv = c.in;
    // Sits past argc and must come back unchanged, so nothing is written beyond the last argument.
    argv.push_back("sentinel");
    const char* invalid = nullptr;
    int argc = static_cast<int>(c.in.size());
    int ret = p.parse_and_shift(argc, argv.data(), &invalid);
    EXPECT_EQ(c.result, ret);
    for (size_t i = 0; i < c.front.size(); ++i) EXPECT_EQ(c.front[i], argv[i]) << i;
    EXPECT_STREQ("sentinel", argv[c.in.size()]);
    if (c.invalid_index >= 0) {
      EXPECT_EQ(c.in[c.invalid_index], invalid);
    } else {
      EXPECT_EQ(nullptr, invalid);
    }
    // null invalidp is allowed
    std::vector<const char*> again = c.in;
    // again is a fresh copy, since the first call reordered argv.
    EXPECT_EQ(c.result, p.parse_and_shift(argc, again.data(), nullptr));
  }
}

class CountedOpt : public RecordOpt {
 public:
  CountedOpt(const char* name, std::vector<std::string>* deleted)
      : RecordOpt(name, false), deleted_(deleted) {}
  // Records its long name when deleted, so a test sees which options were freed and in what order.
  ~CountedOpt() override { deleted_->push_back(longopt_); }
  std::vector<std::string>* deleted_;
};

// Settings files: lines of any length, so the tail of a long commented-out
// line never takes effect and line numbers in messages stay right.
TEST(OptParserTest, SettingsFilesOfLongLines) {
  test::TempDir dir;
  std::string path = dir.file("conf");
  int level = 0;
  std::string name;
  OptParser p;
  p.addopt(new IntOpt("level", &level, "<n>", "level"));
  p.addopt(new StringOpt("name", &name, "<s>", "name"));
  std::string long_name(5000, 'n');
  // The commented-out setting stands past 4 KiB and past 8 KiB of its line.
  ASSERT_TRUE(test::write_file(path, "# " + std::string(1100, '-') + " level=9\n" +
                                         "level=3 name=" + long_name + "   # set both\n" +
                                         "\n" + "name=" + long_name + std::string(4000, ' ') +
                                         "# level=8 " + std::string(4000, ' ') + "level=7\n"));
  // error keeps its old text when parse_file succeeds and returns 0; "#" starts a comment that
  // runs to the end of its line, wherever it stands.
  std::string error = "untouched";
  EXPECT_EQ(0, p.parse_file(path.c_str(), &error));
  EXPECT_EQ(3, level);
  EXPECT_EQ(long_name, name);
  EXPECT_EQ("untouched", error);

  ASSERT_TRUE(test::write_file(path, "level=4\n# " + std::string(2000, 'x') + "\n" +
                                         "name=a bogus=1\n"));
  EXPECT_EQ(-1, p.parse_file(path.c_str(), &error));
  EXPECT_EQ(path + ":3: bad setting 'bogus=1': no such setting", error);
  EXPECT_EQ(4, level);

  EXPECT_EQ(-1, p.parse_file(dir.file("missing").c_str(), &error));
  EXPECT_EQ("cannot read " + dir.file("missing") + ": No such file or directory", error);
}

// What a settings file reader must not take silently: a directory (its
// read fails after the open succeeded), a NUL that would hide the rest of
// its line, and each kind of refused word, named with its reason.
TEST(OptParserTest, SettingsFileFailuresSayWhy) {
  test::TempDir dir;
  std::string path = dir.file("conf");
  int port = 0;
  std::string name;
  bool flag = false;
  OptParser p;
  // Unique prefixes give the "ambiguous" reason, which lists each option the name begins, in the
  // order added.
  p.set_unique_prefixes(true);
  p.addopt(new IntOpt("port", &port, "<n>", "", 1, 65535));
  p.addopt(new StringOpt("name", &name, "<s>", ""));
  p.addopt(new StringOpt("named", &name, "<s>", ""));
  p.addopt(new BoolOpt("nice", &flag, ""));
  // A ranged IntOpt adds its range to "bad value" whether the text is out of range or not a
  // number, while a BoolOpt adds none; the NUL case is built with its length, 17, so the NUL
  // reaches the file.
  struct Case {
    std::string text;
    std::string error;  // after "<path>:"
  } cases[] = {
      {"port=70000", "1: bad setting 'port=70000': bad value (1 to 65535)"},
      {"\nport=x1 name=a", "2: bad setting 'port=x1': bad value (1 to 65535)"},
      {"port", "1: bad setting 'port': needs a value"},
      {"name=", "1: bad setting 'name=': empty value"},
      {"n=x", "1: bad setting 'n=x': ambiguous (name, named, nice)"},
      {"na=x", "1: bad setting 'na=x': ambiguous (name, named)"},
      {"nice=maybe", "1: bad setting 'nice=maybe': bad value"},
      {"colour=red", "1: bad setting 'colour=red': no such setting"},
      {"port=2 =5", "1: bad setting '=5': no name"},
      {std::string("port=1\0port=99999", 17), "1: NUL byte in the line"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(test::write_file(path, c.text + "\n"));
    std::string error;
    EXPECT_EQ(-1, p.parse_file(path.c_str(), &error)) << c.text;
    EXPECT_EQ(path + ":" + c.error, error);
  }
  std::string error;
  EXPECT_EQ(-1, p.parse_file(dir.path().c_str(), &error));
  EXPECT_EQ("cannot read " + dir.path() + ": Is a directory", error);
}

// With unique prefixes a shortened name must name one option, and a whole
// name wins over longer names it begins; without, the first added wins.
TEST(OptParserTest, UniquePrefixesRefuseAmbiguousNames) {
  // "relay" is no option's whole name and begins two, so it is ambiguous; "journal" is a whole
  // name and wins over "journal_max", which was added first; "journal_" begins only "journal_max".
  struct Case {
    const char* word;
    bool ok;
    const char* set;  // the option that took the word
  } cases[] = {
      {"d=x", false, ""},
      {"r=x", false, ""},
      {"relay=x", false, ""},
      {"di=x", true, "dir"},
      {"do=x", true, "domain"},
      {"journal=x", true, "journal"},
      {"journal_=x", true, "journal_max"},
      {"relay_h=x", true, "relay_host"},
      {"relay_port=x", true, "relay_port"},
      {"x=1", false, ""},
  };
  const char* names[] = {"journal_max", "journal", "dir", "domain", "relay_host", "relay_port"};
  for (const Case& c : cases) {
    OptParser p;
    p.set_unique_prefixes(true);
    std::string values[6];
    for (int i = 0; i < 6; ++i) p.addopt(new StringOpt(names[i], &values[i], "", ""));
    bool invalid = false;
    EXPECT_EQ(c.ok, p.parse_opt(c.word, strlen(c.word), &invalid)) << c.word;
    // An ambiguous name is a refused word, not a foreign one.
    EXPECT_EQ(!c.ok && c.word[0] != 'x', invalid) << c.word;
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(strcmp(c.set, names[i]) == 0 ? "x" : "", values[i]) << c.word << " " << names[i];
    }
  }
  OptParser first_wins;
  std::string a, b;
  first_wins.addopt(new StringOpt("journal_max", &a, "", ""));
  first_wins.addopt(new StringOpt("journal", &b, "", ""));
  // Without unique prefixes both words reach "journal_max", the first added name they begin, so it
  // ends at "2" and "journal" stays empty.
  EXPECT_TRUE(first_wins.parse("journal=1 j=2"));
  EXPECT_EQ("2", a);
  EXPECT_EQ("", b);
}

// A list takes the words after it up to the next name=value word or the
// comment, split at commas and blanks; given twice, it adds.
TEST(OptParserTest, ListOptionTakesTheWordsAfterIt) {
  test::TempDir dir;
  std::vector<std::string> allow;
  bool allow_given = false;
  int port = 0;
  bool verbose = false;
  OptParser p;
  p.set_unique_prefixes(true);
  p.addopt(new IntOpt("port", &port, "<n>", ""));
  p.addopt(new StringListOpt("allow", &allow, "<list>", "", &allow_given));
  p.addopt(new BoolOpt("verbose", &verbose, ""));

  // Words split at commas, blanks and tabs, and empty pieces are dropped; the list ends at the
  // next name=value word, so "port=2" and the "verbose" after it are options, while a bare name
  // right after the list is an item. An empty list still counts as given.
  struct Case {
    const char* args;
    std::vector<std::string> allow;
    int port;
    bool verbose;
  } cases[] = {
      {"port=1 allow=a, b\tc,,d  \r\n", {"a", "b", "c", "d"}, 1, false},
      {"allow=a b port=2 verbose", {"a", "b"}, 2, true},
      {"allow=a verbose", {"a", "verbose"}, 0, false},  // a bare name is a list word
      {"allow=, ,", {}, 0, false},
      {"allow=a allow=b", {"a", "b"}, 0, false},
  };
  for (const Case& c : cases) {
    // The list adds to what it holds, so each case starts from an empty vector.
    allow.clear();
    allow_given = false;
    port = 0;
    verbose = false;
    EXPECT_TRUE(p.parse(c.args)) << c.args;
    EXPECT_EQ(c.allow, allow) << c.args;
    EXPECT_TRUE(allow_given) << c.args;
    EXPECT_EQ(c.port, port) << c.args;
    EXPECT_EQ(c.verbose, verbose) << c.args;
  }
  std::string shown;
  StringListOpt view("allow", &allow, "", "");
  // A second option over the same vector shows the last case's items joined with ", ".
  EXPECT_TRUE(view.get(&shown));
  EXPECT_EQ("a, b", shown);

  allow.clear();
  std::string path = dir.file("conf");
  // In a file "#" ends the list too, "al" selects allow as the only name it begins, and a trailing
  // comma adds nothing.
  ASSERT_TRUE(test::write_file(path, "allow=10.0.0.1 10.0.0.2 # port=3 x\nport=4\n"
                                     "al=, ,\nallow=10.0.0.3,\n"));
  std::string error;
  EXPECT_EQ(0, p.parse_file(path.c_str(), &error)) << error;
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}), allow);
  EXPECT_EQ(4, port);

  // An argument is one word anyway.
  allow.clear();
  const char* argv[] = {"allow=f g", "port=5"};
  const char* invalid = nullptr;
  // The blank inside "allow=f g" still splits list items, while "port=5" is applied as its own
  // argument.
  EXPECT_TRUE(p.parse(2, argv, &invalid));
  EXPECT_EQ((std::vector<std::string>{"f", "g"}), allow);
  EXPECT_EQ(5, port);
}

TEST(OptParserTest, DestructorDeletesTheOptionsInOrder) {
  std::vector<std::string> deleted;
  {
    // The parser deletes what addopt received when it goes out of scope, in the order the options
    // were added.
    OptParser p;
    p.addopt(new CountedOpt("one", &deleted));
    p.addopt(new CountedOpt("two", &deleted));
  }
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), deleted);
}

}  // namespace
}  // namespace nubix
