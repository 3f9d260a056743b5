// The command framework and the log, debug and gettimeofday commands, in a
// real Tcl interpreter.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "nubix/debug/Log.h"
#include "nubix/io/Notifier.h"
#include "nubix/tclcmd/FunctionCommand.h"
#include "nubix/tclcmd/TclCommand.h"
#include "tests/support/LogWatch.h"
#include "tests/support/TestSupport.h"
#include "tests/tclcmd/TclTestSupport.h"

namespace nubix {
namespace {

using test::eval;
using test::LogWatch;
using test::tcl;

// A command with one variable of each option kind and a validate() that
// refuses negative numbers; counts its deletions.
int g_deleted = 0;

class SettingsCommand : public TclCommand {
 public:
  // The order of the bind_var calls is the order "settings info" lists the variables in, as path,
  // count, verbose in BoundVariablesReadSetAndListed.
  explicit SettingsCommand(const char* name, const char* ns = nullptr) : TclCommand(name, ns) {
    bind_var(new StringOpt("path", &path_, "file", "a path"));
    bind_var(new IntOpt("count", &count_, "n", "a count"));
    bind_var(new BoolOpt("verbose", &verbose_, "talk more"));
    // This is the command's only help entry, so help_string() is exactly "<name> ping", a newline,
    // a tab, "Answer pong" and a blank line.
    add_to_help("ping", "Answer pong");
  }
  // InterpreterOwnsCommands reads g_deleted to see when the interpreter frees a command, both on
  // replacement and on a script's rename.
  ~SettingsCommand() override { ++g_deleted; }

  // argc counts the command word too, so "settings ping" arrives as argc 2. The "set" and "info"
  // forms the tests use get results this method cannot give, so they are answered before it is
  // reached.
  int exec(int argc, const char** argv, Tcl_Interp*) override {
    if (argc == 2 && std::string(argv[1]) == "ping") {
      set_result("pong");
      return TCL_OK;
    }
    // Renaming to the empty name deletes the command while this call is still running; the test
    // expects "owned gone" and only then a raised g_deleted, so the freeing has to wait until exec
    // returns.
    if (argc == 2 && std::string(argv[1]) == "vanish") {
      // Deletes itself, then still uses its members.
      TclCommandInterp::instance()->exec_command(("rename " + full_name() + " {}").c_str());
      resultf("%s gone", name());
      return TCL_OK;
    }
    // Any other form is an error; for "settings ping pong" (argc 3) the message counts the words
    // after the command name: "takes 1 argument, got 2".
    wrong_num_args(argc, argv, 1, 2, 2);
    return TCL_ERROR;
  }

  // Returning false with a result set refuses the value, and the result becomes the error text.
  // BoundVariablesReadSetAndListed checks that a refused count stays 7.
  bool validate(const char* var, const char* val, Opt*) override {
    // Only the first character is checked, so "-2" is refused here, while "x" gets past this check
    // and is refused by the option as an invalid value.
    if (std::string(var) == "count" && val[0] == '-') {
      set_result("count must not be negative");
      return false;
    }
    return true;
  }

  // These start values are what "settings info" reports before any set.
  std::string path_ = "/tmp/x";
  int count_ = 3;
  bool verbose_ = false;
};

// EXPECT_DEATH runs each statement in a child process, and the messages are regular expressions,
// so their parentheses and brackets are escaped.
TEST(TclCommandDeathTest, InterpreterMustBeCreatedOnce) {
  // Each runs in a fresh process, where no interpreter exists yet.
  EXPECT_DEATH(TclCommandInterp::instance(),
               "TclCommandInterp::instance\\(\\) called before TclCommandInterp::init\\(\\); "
               "call init\\(argv\\[0\\]\\) once on the thread that runs the interpreter first");
  // Both init calls run in the same child, so only the second one can be the one that dies.
  EXPECT_DEATH(
      {
        TclCommandInterp::init("a");
        TclCommandInterp::init("b");
      },
      "TclCommandInterp::init called twice");
}

// One word after "set" reads a variable and two words write it; either way the result is the value
// as stored.
TEST(TclCommandTest, BoundVariablesReadSetAndListed) {
  SettingsCommand* cmd = new SettingsCommand("settings");
  ASSERT_EQ(0, tcl()->reg(cmd));

  EXPECT_EQ("path /tmp/x count 3 verbose false", eval("settings info").result);
  EXPECT_EQ("3", eval("settings set count").result);
  EXPECT_EQ("7", eval("settings set count 7").result);
  EXPECT_EQ(7, cmd->count_);
  EXPECT_EQ("a b", eval("settings set path {a b}").result);
  EXPECT_EQ("a b", cmd->path_);
  // The bool option reads "on" and reports its value back as "true".
  EXPECT_EQ("true", eval("settings set verbose on").result);
  EXPECT_TRUE(cmd->verbose_);
  // The info result is a dictionary whatever the values hold.
  EXPECT_EQ("a b", eval("dict get [settings info] path").result);
  EXPECT_EQ("pong", eval("settings ping").result);

  // Each script must fail with code -1 and exactly this text; the "set" counts leave out the
  // command word and "set", so "set count 1 2" has 3.
  test::expect_errors({
      {"settings set count x", "settings: invalid value for count: x"},
      {"settings set count -2", "count must not be negative"},
      {"settings set verbose maybe", "settings: invalid value for verbose: maybe"},
      {"settings set nothing", "settings: no variable nothing"},
      {"settings set", "wrong # args: \"settings set\" takes 1 to 2 arguments, got 0"},
      {"settings set count 1 2", "wrong # args: \"settings set\" takes 1 to 2 arguments, got 3"},
      {"settings ping pong", "wrong # args: \"settings\" takes 1 argument, got 2"},
  });
  // Refused values leave the variables as they were.
  EXPECT_EQ(7, cmd->count_);
  EXPECT_TRUE(cmd->verbose_);
}

TEST(TclCommandTest, HelpHoldsExactlyTheAddedEntries) {
  SettingsCommand* cmd = new SettingsCommand("helpme");
  tcl()->reg(cmd);
  // The text from help_string() and the text from the help command are the same.
  EXPECT_STREQ("helpme ping\n\tAnswer pong\n\n", cmd->help_string());
  EXPECT_EQ("helpme ping\n\tAnswer pong\n\n", eval("help helpme").result);
  // The listing holds every command's entry, sorted by name.
  std::string all = eval("help").result;
  // find() gives the offset of each entry, so comparing the offsets checks the name order:
  // gettimeofday, then helpme, then log.
  size_t h = all.find("helpme ping\n"), l = all.find("log <path> <level> <string>\n"),
         g = all.find("gettimeofday gettimeofday\n");
  EXPECT_NE(std::string::npos, h);
  EXPECT_NE(std::string::npos, l);
  EXPECT_NE(std::string::npos, g);
  EXPECT_LT(g, h);
  EXPECT_LT(h, l);
  // An unknown name is reported in the result text; only its text is checked here.
  EXPECT_EQ("help: no command nosuch", eval("help nosuch").result);
  // More than one name after help is an error.
  EXPECT_EQ(-1, eval("help a b").code);
}

TEST(TclCommandTest, InterpreterOwnsCommands) {
  g_deleted = 0;
  // No pointer is kept; once registered, the command belongs to the interpreter.
  tcl()->reg(new SettingsCommand("owned"));
  // Registering under a taken name replaces and deletes the old command.
  SettingsCommand* second = new SettingsCommand("owned");
  tcl()->reg(second);
  EXPECT_EQ(1, g_deleted);
  EXPECT_EQ(second, tcl()->lookup("owned"));
  // A command deleted by a script, even from inside its own call, is freed
  // once the call is done.
  EXPECT_EQ("owned gone", eval("owned vanish").result);
  EXPECT_EQ(2, g_deleted);
  EXPECT_EQ(nullptr, tcl()->lookup("owned"));
  // The name is gone, so Tcl reports an invalid command.
  EXPECT_EQ(-1, eval("owned info").code);

  // With a namespace the command is reached, and found by lookup, only by its qualified name.
  tcl()->reg(new SettingsCommand("inns", "nubixtest"));
  EXPECT_EQ("pong", eval("nubixtest::inns ping").result);
  EXPECT_NE(nullptr, tcl()->lookup("nubixtest::inns"));
}

TEST(TclCommandTest, ScriptsCannotEndTheProcess) {
  test::Eval e = eval("exit 3");
  EXPECT_EQ(-1, e.code);
  EXPECT_EQ("exit is disabled in this program", e.result);
  // catch turns the refused exit into a normal result, so the script as a whole succeeds.
  EXPECT_EQ(0, eval("catch {exit}").code);
}

// Timers, idle callbacks, channel file events and pipelines all run
// through the process's notifier.
TEST(TclCommandTest, EventLoopServesTimersChannelsAndPipelines) {
  // The guard sets both ::done and ::pdone to "timeout", so neither vwait can hang for ever; if it
  // fires, the final list holds "timeout" and the check on the result fails. ::p_chan is set
  // before vwait starts serving events, so the readable handler can already see it.
  const char* script = R"TCL(
    lassign [chan pipe] ::r ::w
    fconfigure $::r -blocking 0
    fileevent $::r readable {append ::got [read $::r]; if {[eof $::r]} {set ::done 1}}
    after 30 {puts -nonewline $::w hello; close $::w}
    after idle {set ::idle 1}
    set guard [after 10000 {set ::done timeout; set ::pdone timeout}]
    vwait ::done
    close $::r
    set p [open |[list echo piped] r]
    fileevent $p readable {set ::line [gets $::p_chan]; set ::pdone 1}
    set ::p_chan $p
    vwait ::pdone
    close $p
    after cancel $guard
    list $::got $::idle $::line
  )TCL";
  test::Eval e = eval(script);
  EXPECT_EQ(0, e.code) << e.result;
  EXPECT_EQ("hello 1 piped", e.result);
}

TEST(TclCommandTest, ExecFileRunsAScriptAndReportsErrors) {
  test::TempDir dir;
  // ok.tcl leaves ::from_file at 41 + 1 = 42; bad.tcl fails on its second line.
  ASSERT_TRUE(test::write_file(dir.file("ok.tcl"), "set ::from_file 41\nincr ::from_file\n"));
  ASSERT_TRUE(test::write_file(dir.file("bad.tcl"), "set ::y 1\nno_such_command\n"));
  EXPECT_EQ(0, tcl()->exec_file(dir.file("ok.tcl").c_str()));
  EXPECT_EQ("42", eval("set ::from_file").result);
  LogWatch lw;
  // A failing script returns -1, and its Tcl error text goes to the log.
  EXPECT_EQ(-1, tcl()->exec_file(dir.file("bad.tcl").c_str()));
  EXPECT_TRUE(lw.contains("invalid command name \"no_such_command\"")) << lw.since();
  // A file that does not exist also gives -1.
  EXPECT_EQ(-1, tcl()->exec_file(dir.file("missing.tcl").c_str()));
}

TEST(LogCommandTest, FourWordFormWritesOneLine) {
  LogWatch lw;
  test::Eval e = eval("log /app/test info hello");
  EXPECT_EQ(0, e.code);
  EXPECT_EQ("", e.result);
  // The '%' in the message must appear as it was written in the logged line.
  EXPECT_EQ(0, eval("log /app/test debug 100%").code);
  std::string text = lw.since();
  // The line is counted so that "hello" is shown to be written once and no more.
  EXPECT_EQ(1, lw.count("/app/test info: hello")) << text;
  EXPECT_NE(std::string::npos, text.find("/app/test debug: 100%\n")) << text;
}

TEST(LogCommandTest, WrongWordsAreErrors) {
  // Every wrong word count ends with this list of the accepted forms.
  const std::string use =
      "; use log <path> <level> <message>, log prefix <prefix>, log rotate, log dump_rules or "
      "log reparse";
  test::expect_errors({
      {"log /app/test loud hello", "invalid log level loud"},
      {"log rotate now", "wrong # args: \"log\" takes 3 arguments, got 2" + use},
      {"log prefix", "wrong # args: \"log\" takes 3 arguments, got 1" + use},
      {"log", "wrong # args: \"log\" takes 3 arguments, got 0" + use},
      {"log Rotate", "wrong # args: \"log\" takes 3 arguments, got 1" + use},
      {"log /a info x y", "wrong # args: \"log\" takes 3 arguments, got 4" + use},
  });
}

TEST(FunctionCommandTest, CallableGetsTheWordsAndSetsResultAndCode) {
  // The callable gets every word, with the command name at argv[0], so the sum starts at 1; its
  // return value becomes the command's Tcl status and *result becomes its result.
  tcl()->reg(new FunctionCommand("sum", "adds its arguments",
                                 [](int argc, const char** argv, std::string* result) {
                                   long total = 0;
                                   for (int i = 1; i < argc; ++i) {
                                     char* end = nullptr;
                                     total += strtol(argv[i], &end, 10);
                                     // strtol stops at the first character that is not a digit, so
                                     // for "x" end still points at 'x' and the word is refused;
                                     // "39" leaves end at '\0' and adds 39.
                                     if (*end != '\0') {
                                       *result = std::string("not a number: ") + argv[i];
                                       return TCL_ERROR;
                                     }
                                   }
                                   *result = std::to_string(total);
                                   return TCL_OK;
                                 }));
  test::Eval e = eval("sum 1 2 39");
  EXPECT_EQ(0, e.code);
  EXPECT_EQ("42", e.result);
  test::expect_errors({{"sum 1 x", "not a number: x"}});
  // The help entry has nothing after the name but a space, followed by the description given to
  // the constructor.
  EXPECT_EQ("sum \n\tadds its arguments\n\n", std::string(tcl()->lookup("sum")->help_string()));
}

// The loop ends on a stop notifier that was pending before it began, and
// on one notified from another thread while it runs.
TEST(EventLoopTest, EndsWhenTheStopNotifierIsPending) {
  // The interpreter has to exist on this thread before event_loop is called.
  tcl();
  Notifier before("/test/stop", true);
  before.notify();
  // The notifier is already pending, so this call returns without waiting.
  tcl()->event_loop(&before);
  EXPECT_TRUE(before.pending());  // not consumed: other loops see it too

  Notifier later("/test/stop", true);
  // The notify comes from another thread about 50 ms after the loop has started waiting.
  std::thread stopper([&later] {
    usleep(50000);
    later.notify();
  });
  tcl()->event_loop(&later);
  stopper.join();
  EXPECT_TRUE(later.pending());
}

TEST(LogCommandTest, HelpTextIsExact) {
  // The entries appear in the order the log command added them, each one followed by a
  // tab-indented line and a blank line.
  EXPECT_EQ(
      "log <path> <level> <string>\n\tLog message string with path, level\n\n"
      "log prefix <prefix>\n\tSet logging prefix\n\n"
      "log rotate\n\tRotate the log file\n\n"
      "log dump_rules\n\tShow log filter rules\n\n"
      "log reparse\n\tReparse the rules file\n\n",
      eval("help log").result);
}

TEST(LogCommandTest, PrefixRotateRulesAndBoundFiles) {
  test::TempDir dir;
  Log* log = Log::instance();
  const std::string orig_file = log->logfile();
  const std::string orig_rules = log->debug_path();

  LogWatch lw;
  EXPECT_EQ(0, eval("log prefix abc").code);
  eval("log /app/test info after-prefix");
  EXPECT_TRUE(lw.contains("set logging prefix to 'abc'")) << lw.since();
  // The prefix appears at the start of logged lines, ahead of a '['.
  EXPECT_TRUE(lw.contains("abc[")) << lw.since();
  EXPECT_TRUE(lw.contains("/app/test info: after-prefix")) << lw.since();
  // Braces pass an empty prefix as one word, which clears the prefix for later tests.
  eval("log prefix {}");

  // The variables are the log's own fields.
  EXPECT_EQ(orig_file, eval("log set logfile").result);
  // The info dictionary shows the same rules path as the log object itself.
  EXPECT_EQ(orig_rules, eval("dict get [log info] debug_file").result);

  // A new log file name takes effect at the rotation.
  std::string moved = dir.file("moved.log");
  EXPECT_EQ(moved, eval("log set logfile " + moved).result);
  // The field changes at once, but writing to the new file only starts at the next rotation.
  EXPECT_EQ(moved, log->logfile());
  EXPECT_EQ(0, eval("log rotate").code);
  eval("log /app/test warn in-the-new-file");
  std::string text;
  ASSERT_TRUE(test::read_file(moved, &text));
  EXPECT_NE(std::string::npos, text.find("/app/test warn: in-the-new-file")) << text;
  // The original file and rules are put back so that later tests log where they did before.
  eval("log set logfile " + orig_file);
  eval("log rotate");

  // Rules: a new rules file, re-read by either spelling, then shown.
  std::string rules = dir.file("rules");
  ASSERT_TRUE(test::write_file(rules, "/app/quiet crit\n"));
  eval("log set debug_file " + rules);
  EXPECT_EQ(0, eval("log reparse").code);
  std::string dumped = eval("log dump_rules").result;
  EXPECT_NE(std::string::npos, dumped.find("/app/quiet crit")) << dumped;
  lw.mark();
  // The rule on /app/quiet lets only crit through, so an info line on that path is not written.
  eval("log /app/quiet info filtered-out");
  EXPECT_FALSE(lw.contains("filtered-out"));
  ASSERT_TRUE(test::write_file(rules, "/app/other crit\n"));
  // This form re-reads the rules just as "reparse" does, and it replaces the old rules rather than
  // adding to them.
  EXPECT_EQ(0, eval("log reparse_debug_file").code);
  dumped = eval("log dump_rules").result;
  EXPECT_NE(std::string::npos, dumped.find("/app/other crit")) << dumped;
  EXPECT_EQ(std::string::npos, dumped.find("/app/quiet")) << dumped;

  // Braces keep the path as one word even if it is empty or holds spaces.
  eval("log set debug_file {" + orig_rules + "}");
  eval("log reparse");
}

TEST(DebugCommandTest, EveryUseIsAnError) {
  test::expect_errors({
      {"debug", "need a subcommand"},
      {"debug foo bar", "unimplemented debug subcommand: foo"},
      {"debug info", "unimplemented debug subcommand: info"},
  });
  // The debug command adds no help entries.
  EXPECT_STREQ("", tcl()->lookup("debug")->help_string());
}

TEST(GettimeofdayCommandTest, TimeOfDayAsSecondsDotMicroseconds) {
  timeval before, after;
  gettimeofday(&before, nullptr);
  test::Eval e = eval("gettimeofday");
  gettimeofday(&after, nullptr);
  ASSERT_EQ(0, e.code);
  size_t dot = e.result.find('.');
  ASSERT_NE(std::string::npos, dot) << e.result;
  std::string secs = e.result.substr(0, dot), usecs = e.result.substr(dot + 1);
  ASSERT_FALSE(secs.empty());
  ASSERT_FALSE(usecs.empty());
  EXPECT_EQ(std::string::npos, e.result.find_first_not_of("0123456789.")) << e.result;
  // Microseconds are written without leading zeros, so 5 s and 123 µs comes out as "5.123"; atoll
  // then reads 123, and the bounds below still hold.
  EXPECT_TRUE(usecs == "0" || usecs[0] != '0') << "padded: " << e.result;
  // Both parts are put together into microseconds, so they can be compared with the two
  // gettimeofday readings taken around the call.
  long long us = atoll(secs.c_str()) * 1000000LL + atoll(usecs.c_str());
  EXPECT_GE(us, before.tv_sec * 1000000LL + before.tv_usec);
  EXPECT_LE(us, after.tv_sec * 1000000LL + after.tv_usec);

  e = eval("gettimeofday x");
  EXPECT_EQ(-1, e.code);
  EXPECT_EQ("wrong # args: \"gettimeofday\" takes no arguments, got 1", e.result);
  // The usage part of the entry repeats the command name.
  EXPECT_EQ("gettimeofday gettimeofday\n\tPrint the result of gettimeofday() in secs.usecs format\n\n",
            eval("help gettimeofday").result);
}

}  // namespace
}  // namespace nubix
