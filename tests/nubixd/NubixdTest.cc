// nubixd as a real process: mail in, the console, relay with back-off,
// restarts, recovery from the journal, and bad input at each door.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MailRecord.h"
#include "NubixdProcess.h"
#include "nubix/io/FdIOClient.h"
#include "nubix/serialize/MarshalSerialize.h"
#include "nubix/storage/CheckedLog.h"
#include "nubix/util/ExpandableBuffer.h"
#include "tests/smtp/SMTPTestSupport.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {
namespace {

BasicSMTPMsg message(int n, size_t body = 64) {
  BasicSMTPMsg m;
  m.from_ = "sender@client.test";
  m.to_ = {"a@hop.test", "b@hop.test"};
  m.msg_ = "Subject: test " + std::to_string(n) + "\r\n\r\n" + std::string(body, 'x') +
           "\r\n.leading dot\r\n";
  return m;
}

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

TEST(NubixdTest, MessagesAreStoredAndShownOnTheConsole) {
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=berkeleydb");
  ASSERT_TRUE(d.start());
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(SMTPClient::SENT, d.send(message(i)));

  EXPECT_EQ("3", d.ask("mail count"));
  std::string list = d.ask("mail list 2");
  EXPECT_FALSE(contains(list, "\n1 ")) << list;  // only the newest two
  EXPECT_TRUE(contains(list, "3 ")) << list;
  EXPECT_TRUE(contains(list, "queued")) << list;

  // "mail show" is a Tcl list of names and values: Tcl itself reads it.
  BasicSMTPMsg two = message(2);
  EXPECT_EQ(std::to_string(two.msg_.size()), d.ask("string length [dict get [mail show 2] text]"));
  EXPECT_EQ(".leading dot\r", d.ask("lindex [split [dict get [mail show 2] text] \\n] 3"));
  EXPECT_EQ(nubixd::MailRecord::md5_hex(two.msg_), d.ask("dict get [mail show 2] md5"));
  EXPECT_EQ("sender@client.test", d.ask("dict get [mail show 2] from"));
  EXPECT_EQ("a@hop.test b@hop.test", d.ask("lmap {k v} [mail show 2] {if {$k ne \"rcpt\"} "
                                           "continue; dict get $v to}"));
  std::string xml = d.ask("mail xml 2");
  EXPECT_TRUE(contains(xml, "from=\"sender@client.test\"")) << xml;
  EXPECT_TRUE(contains(xml, "&#13;&#10;.leading dot")) << xml;

  std::string stats = d.ask("stats");
  EXPECT_EQ("3", d.ask("dict get [stats] messages_in")) << stats;
  // The start-up probe of the test is a connection too.
  EXPECT_LE(3, atoi(d.ask("dict get [stats] connections").c_str())) << stats;
  EXPECT_EQ("3", d.ask("dict get [stats] stored")) << stats;

  // The library's commands are there too.
  EXPECT_EQ(0, d.ctl({"gettimeofday"}).exit_code);
  EXPECT_EQ(0, d.ctl({"log", "info"}).exit_code);

  // Errors go back to the client, the daemon goes on.
  struct {
    std::vector<std::string> words;
    const char* error;
  } errors[] = {
      {{"mail", "show", "99"}, "mail show: no such message"},
      {{"mail", "show", "x1"}, "mail show: bad id \"x1\""},
      {{"mail", "show", "-1"}, "mail show: bad id \"-1\""},
      {{"mail", "frob"}, "mail: no such operation frob (count, list, show, xml, delete, hold, "
                         "release, flush)"},
      {{"mail", "list", "many"}, "mail list: bad count \"many\""},
      {{"exit"}, ""},
  };
  for (auto& e : errors) {
    ChildResult r = d.ctl(e.words);
    EXPECT_EQ(1, r.exit_code) << e.words[0] << r.out << r.err;
    EXPECT_TRUE(contains(r.err, e.error)) << r.err;
  }
  EXPECT_EQ("3", d.ask("mail count"));

  ASSERT_TRUE(d.stop());
  EXPECT_TRUE(contains(d.log(), "stopped: 3 messages taken"));
  // A clean restart finds everything, ids go on after the last one.
  ASSERT_TRUE(d.start());
  EXPECT_EQ("3", d.ask("mail count"));
  ASSERT_EQ(SMTPClient::SENT, d.send(message(4)));
  EXPECT_EQ("4", d.ask("dict get [mail show 4] id"));
  EXPECT_TRUE(d.stop());
}

// A daemon whose next hop is itself: each pass adds its trace line, and the
// copy over the hop limit is refused, which ends the loop.
TEST(NubixdTest, MailLoopEndsAtTheHopLimit) {
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=memorydb relay_retry_min=20 keep_done=3600");
  std::string conf;
  ASSERT_TRUE(read_file(dir.path() + "/nubixd.conf", &conf));
  write_file(dir.path() + "/nubixd.conf",
             conf + "relay_host=127.0.0.1\nrelay_port=" + std::to_string(d.port()) + "\n");
  ASSERT_TRUE(d.start());
  ASSERT_EQ(SMTPClient::SENT, d.send(message(1)));
  // The first copy and one per hop, up to the limit of 50 trace lines.
  // The last copy is refused by the next hop (itself), so the sender gets a
  // notification (52), which loops the same way; its last copy, from <>,
  // gets none: 102 messages in all.
  ASSERT_TRUE(eventually([&] { return d.ask("mail count") == "102"; }, 60000))
      << d.ask("mail count");
  ASSERT_TRUE(eventually([&] { return d.ask("dict get [stats] relay_queue") == "0"; }));
  usleep(300 * 1000);
  EXPECT_EQ("102", d.ask("mail count"));
  EXPECT_EQ("1", d.ask("dict get [stats] bounces"));
  auto rcpt_state = [&](int id) {
    return d.ask("dict get [dict get [mail show " + std::to_string(id) + "] rcpt] state");
  };
  EXPECT_EQ("3", rcpt_state(51));  // bounced
  EXPECT_EQ("2", rcpt_state(50));  // sent
  EXPECT_EQ("<>", d.ask("dict get [mail show 52] from"));
  EXPECT_EQ("sender@client.test", d.ask("dict get [dict get [mail show 52] rcpt] to"));
  // The trace line names the client by its HELO name and address.
  std::string text = d.ask("dict get [mail show 2] text");
  EXPECT_EQ(0u, text.find("Received: from client.test ([127.0.0.1]) by ")) << text;
  std::string log = d.log();
  EXPECT_TRUE(contains(log, "5.4.6 Too many hops")) << log;
  EXPECT_TRUE(contains(log, "message 102: no notification of its failure: the sender is <>"))
      << log;
  EXPECT_TRUE(d.stop());
}

// The next hop refuses one recipient for good and defers another twice:
// the first gets the message at once, the deferred one alone later, and
// the refused one never.
TEST(NubixdTest, RelayActsPerRecipient) {
  TempDir dir;
  NextHop hop;
  u_int16_t hop_port = free_port();
  ASSERT_TRUE(hop.start(hop_port));
  hop.defer_rcpt(2);
  NubixdProcess d(dir.path(), "store_type=memorydb relay_host=127.0.0.1 relay_port=" +
                                  std::to_string(hop_port) + " relay_retry_min=20");
  ASSERT_TRUE(d.start());
  BasicSMTPMsg m = message(1);
  // A recipient given twice (the domain in another case) is sent once.
  m.to_ = {"a@hop.test", "later@hop.test", "nobody@hop.test", "a@HOP.test"};
  ASSERT_EQ(SMTPClient::SENT, d.send(m));
  // Done: removed from the store, and the sender has its notification.
  ASSERT_TRUE(eventually([&] { return d.ask("mail count") == "0"; })) << d.ask("mail list");
  ASSERT_TRUE(eventually([&] { return hop.messages().size() == 3; }));
  std::vector<std::string> rcpts = hop.recipients();
  std::sort(rcpts.begin(), rcpts.end());
  EXPECT_EQ((std::vector<std::string>{"a@hop.test", "later@hop.test", "sender@client.test"}),
            rcpts);
  EXPECT_EQ(2, hop.taken()[nubixd::MailRecord::md5_hex(m.msg_)]);
  EXPECT_TRUE(contains(d.log(), "nobody@hop.test refused by 127.0.0.1")) << d.log();

  // The notification: from <>, a multipart/report on the refused one only.
  BasicSMTPMsg dsn;
  for (const BasicSMTPMsg& got : hop.messages()) {
    if (got.to_ == std::vector<std::string>{"sender@client.test"}) dsn = got;
  }
  EXPECT_EQ("<>", dsn.from_);
  for (const char* want : {"Content-Type: multipart/report; report-type=delivery-status",
                           "Content-Type: message/delivery-status",
                           "Final-Recipient: rfc822; nobody@hop.test", "Action: failed",
                           "Status: 5.0.0", "Diagnostic-Code: smtp; 550",
                           "Content-Type: text/rfc822-headers", "Subject: test 1"}) {
    EXPECT_TRUE(contains(dsn.msg_, want)) << want << "\n" << dsn.msg_;
  }
  EXPECT_FALSE(contains(dsn.msg_, "Final-Recipient: rfc822; a@hop.test")) << dsn.msg_;
  EXPECT_FALSE(contains(dsn.msg_, "leading dot")) << "the body went back";
  EXPECT_EQ("1", d.ask("dict get [stats] bounces"));
  EXPECT_TRUE(d.stop());
}

// One recipient deferred for good: the messages after it go on at once,
// and it waits alone, its last reply kept; once its queue lifetime is over
// it bounces, and the sender learns why. The null sender learns nothing.
TEST(NubixdTest, DeferredMailDoesNotHoldTheQueueAndExpires) {
  TempDir dir;
  NextHop hop;
  u_int16_t hop_port = free_port();
  ASSERT_TRUE(hop.start(hop_port));
  hop.defer_forever();
  NubixdProcess d(dir.path(), "store_type=berkeleydb relay_host=127.0.0.1 relay_port=" +
                                  std::to_string(hop_port) +
                                  " relay_retry_min=50 relay_retry_max=200 queue_lifetime=3");
  ASSERT_TRUE(d.start());
  BasicSMTPMsg stuck = message(1);
  stuck.to_ = {"later@hop.test"};
  ASSERT_EQ(SMTPClient::SENT, d.send(stuck));
  BasicSMTPMsg stuck_null = message(2);
  stuck_null.from_ = "<>";
  stuck_null.to_ = {"later@hop.test"};
  ASSERT_EQ(SMTPClient::SENT, d.send(stuck_null));
  for (int i = 3; i <= 12; ++i) ASSERT_EQ(SMTPClient::SENT, d.send(message(i)));
  ASSERT_TRUE(eventually([&] { return hop.total() == 10; }, 3000)) << hop.total();
  EXPECT_EQ("2", d.ask("mail count"));
  std::string queue = d.ask("queue");
  EXPECT_EQ("2", d.ask("dict get [queue] deferred")) << queue;
  EXPECT_EQ("0", d.ask("dict get [queue] queued")) << queue;
  EXPECT_EQ("450", d.ask("dict get [dict get [mail show 1] rcpt] code"));
  EXPECT_TRUE(contains(d.ask("mail list"), "deferred md5")) << d.ask("mail list");

  // Expired: both bounce; only the first sender gets a notification.
  ASSERT_TRUE(eventually([&] { return hop.total() == 11; }, 10000)) << d.ask("queue");
  ASSERT_TRUE(eventually([&] { return d.ask("mail count") == "0"; }));
  BasicSMTPMsg dsn = hop.messages().back();
  EXPECT_EQ("<>", dsn.from_);
  EXPECT_EQ(std::vector<std::string>{"sender@client.test"}, dsn.to_);
  EXPECT_TRUE(contains(dsn.msg_, "Status: 4.4.7")) << dsn.msg_;
  EXPECT_TRUE(contains(dsn.msg_, "last reply: 450")) << dsn.msg_;
  EXPECT_TRUE(contains(dsn.msg_, "Subject: test 1")) << dsn.msg_;
  usleep(300 * 1000);
  EXPECT_EQ(11u, hop.total());
  EXPECT_TRUE(contains(d.log(), "message 2: no notification of its failure: the sender is <>"))
      << d.log();
  EXPECT_TRUE(d.stop());
}

TEST(NubixdTest, RelayRetriesWithBackOffAndResumesAfterRestart) {
  TempDir dir;
  u_int16_t hop_port = free_port();
  NubixdProcess d(dir.path(), "store_type=filesysdb relay_host=127.0.0.1 relay_port=" +
                                  std::to_string(hop_port) +
                                  " relay_retry_min=50 relay_retry_max=400 keep_done=3600");
  ASSERT_TRUE(d.start());
  // The next hop is down: the messages wait, the relay keeps trying.
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(SMTPClient::SENT, d.send(message(i)));
  ASSERT_TRUE(eventually([&] { return atoi(d.ask("dict get [stats] relay_retries").c_str()) >= 3; }));
  EXPECT_EQ("3", d.ask("dict get [stats] relay_queue"));

  // Restarted while the hop is still down, the daemon knows what is left.
  ASSERT_TRUE(d.stop());
  ASSERT_TRUE(d.start());
  EXPECT_EQ("3", d.ask("dict get [stats] relay_queue"));
  NextHop hop;
  ASSERT_TRUE(hop.start(hop_port));
  ASSERT_TRUE(eventually([&] { return hop.total() == 3; }));
  ASSERT_TRUE(eventually([&] { return d.ask("dict get [stats] relay_queue") == "0"; }));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(1, hop.taken()[nubixd::MailRecord::md5_hex(message(i).msg_)]) << i;
    EXPECT_EQ("2", d.ask("dict get [dict get [mail show " + std::to_string(i) + "] rcpt] state"));
  }

  // A permanent refusal bounces the message, and it is not retried; its
  // notification (message 5) is refused too, and dropped.
  hop.refuse_with(554);
  ASSERT_EQ(SMTPClient::SENT, d.send(message(4)));
  ASSERT_TRUE(eventually([&] {
    return d.ask("dict get [dict get [mail show 4] rcpt] state") == "3";
  }));
  ASSERT_TRUE(eventually([&] {
    return contains(d.log(), "message 5: a delivery status notification that failed itself: "
                             "dropped");
  })) << d.log();
  EXPECT_EQ("<>", d.ask("dict get [mail show 5] from"));
  hop.refuse_with(0);

  // Nothing goes out twice after a clean restart.
  ASSERT_TRUE(d.stop());
  ASSERT_TRUE(d.start());
  ASSERT_EQ(SMTPClient::SENT, d.send(message(5)));
  ASSERT_TRUE(eventually([&] { return hop.total() == 4; }));
  usleep(300 * 1000);
  EXPECT_EQ(4u, hop.total());
  EXPECT_TRUE(d.stop());
}

// Writes journal records as the daemon does, for the recovery tests.
class JournalFile {
 public:
  explicit JournalFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)), io_(fd_), writer_(&io_) {}
  ~JournalFile() { ::close(fd_); }

  void message(const nubixd::MailRecord& rec) {
    ExpandableBuffer buf;
    Marshal m(Serialize::CONTEXT_LOCAL, &buf);
    m.action(&rec);
    std::string data(1, nubixd::JournalFormat::JOURNAL_MESSAGE);
    data.append(buf.raw_buf(), buf.len());
    writer_.write_record(data.data(), static_cast<u_int32_t>(data.size()));
  }
  void state(u_int64_t id, u_int8_t state) {
    std::string data(1, nubixd::JournalFormat::JOURNAL_STATE);
    for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<char>(id >> shift));
    data.push_back(static_cast<char>(state));
    writer_.write_record(data.data(), static_cast<u_int32_t>(data.size()));
  }
  void raw_record(const std::string& data) {
    writer_.write_record(data.data(), static_cast<u_int32_t>(data.size()));
  }
  void raw(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd_, bytes.data(), bytes.size()));
  }
  off_t end() const { return ::lseek(fd_, 0, SEEK_CUR); }
  // Flips the bits of the byte at offset at.
  void flip(off_t at) {
    char c;
    ASSERT_EQ(1, ::pread(fd_, &c, 1, at));
    c = static_cast<char>(~c);
    ASSERT_EQ(1, ::pwrite(fd_, &c, 1, at));
  }

 private:
  int fd_;
  FdIOClient io_;
  CheckedLogWriter writer_;
};

nubixd::MailRecord record(u_int64_t id) {
  nubixd::MailRecord rec;
  rec.id_ = id;
  rec.from_ = "old@client.test";
  rec.add_recipient("x@hop.test");
  rec.arrival_us_ = 1000000u * id;
  rec.text_ = "journal message " + std::to_string(id) + "\r\n";
  rec.compute_md5();
  return rec;
}

TEST(NubixdTest, JournalRestoresWhatTheStoreLacksAndIgnoresATornRecord) {
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=berkeleydb");
  ASSERT_TRUE(d.start());
  ASSERT_EQ(SMTPClient::SENT, d.send(message(1)));
  // Killed: the store has no clean-shutdown marker. The journal then holds
  // two messages the store never saw, and a torn third.
  d.kill(SIGKILL);
  {
    JournalFile j(d.state() + "/journal");
    j.message(record(7));
    j.message(record(8));
    std::string torn(CheckedLogFormat::HEADER_SIZE + 40, '\0');
    torn[0] = CheckedLogFormat::FLAG_RECORD;
    torn[8] = 100;  // says 100 data bytes, has 40
    j.raw(torn);
  }
  ASSERT_TRUE(d.start());
  EXPECT_EQ("3", d.ask("mail count"));
  EXPECT_EQ(record(8).md5_, d.ask("dict get [mail show 8] md5"));
  std::string log = d.log();
  EXPECT_TRUE(contains(log, "unclean start")) << log;
  EXPECT_TRUE(contains(log, "torn or damaged record at offset")) << log;
  EXPECT_TRUE(contains(log, "2 messages and 0 relay states restored")) << log;
  // New ids follow the restored ones; the journal was emptied after the
  // restore, so a second start restores nothing.
  ASSERT_EQ(SMTPClient::SENT, d.send(message(2)));
  EXPECT_EQ("9", d.ask("lindex [lindex [split [mail list 1] \\n] 0] 0"));
  ASSERT_TRUE(d.stop());
  ASSERT_TRUE(d.start());
  EXPECT_EQ("4", d.ask("mail count"));
  EXPECT_TRUE(d.stop());
}

TEST(NubixdTest, JournalRestoresRelayStatesAndStopsAtADamagedRecord) {
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=filesysdb");
  ASSERT_TRUE(d.start());
  ASSERT_EQ(SMTPClient::SENT, d.send(message(1)));
  d.kill(SIGKILL);
  off_t damaged;
  {
    JournalFile j(d.state() + "/journal");
    j.message(record(7));
    j.state(7, nubixd::MailRecord::OLD_RELAYED);
    damaged = j.end();
    j.message(record(8));
    j.message(record(9));
    j.flip(damaged + static_cast<off_t>(CheckedLogFormat::DATA_OFFSET) + 5);
  }
  ASSERT_TRUE(d.start());
  EXPECT_EQ("2", d.ask("mail count"));
  EXPECT_EQ("2", d.ask("dict get [dict get [mail show 7] rcpt] state"));
  EXPECT_NE(0, d.ctl({"mail", "show", "9"}).exit_code);  // after the damage: not trusted
  std::string log = d.log();
  EXPECT_TRUE(contains(log, "torn or damaged record at offset " + std::to_string(damaged)))
      << log;
  EXPECT_TRUE(contains(log, "1 messages and 1 relay states restored")) << log;
  EXPECT_TRUE(d.stop());
}

TEST(NubixdTest, BadInputAtTheSMTPDoorIsAnsweredAndNothingIsStored) {
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=memorydb max_message=2000");
  ASSERT_TRUE(d.start());
  const std::string over_size = std::string(3000, 'x') + "\r\n.\r\n";
  const std::string too_long = "NOOP " + std::string(1100, 'y') + "\r\n";
  struct Step {
    std::string send;
    int code;
  };
  struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"mail before helo", {{"MAIL FROM:<a@x.test>\r\n", 503}}},
      {"rcpt before mail", {{"HELO c.test\r\n", 250}, {"RCPT TO:<b@y.test>\r\n", 503}}},
      {"data without rcpt", {{"HELO c.test\r\n", 250}, {"MAIL FROM:<a@x.test>\r\n", 250},
                             {"DATA\r\n", 503}}},
      {"bad paths", {{"HELO c.test\r\n", 250}, {"MAIL a@x.test\r\n", 501},
                     {"MAIL FROM:<a@x.test\r\n", 501}}},
      {"unknown and unimplemented", {{"FOO\r\n", 500}, {"STARTTLS\r\n", 502}}},
      {"line too long", {{too_long, 500}}},
      {"bare LF", {{"NOOP\n", 500}}},
      {"NUL in a command", {{std::string("NOOP a\0b\r\n", 10), 500}}},
      {"message over the limit", {{"HELO c.test\r\n", 250}, {"MAIL FROM:<a@x.test>\r\n", 250},
                                  {"RCPT TO:<b@y.test>\r\n", 250}, {"DATA\r\n", 354},
                                  {over_size, 552}}},
      {"bare LF cannot end the data", {{"HELO c.test\r\n", 250}, {"MAIL FROM:<a@x.test>\r\n", 250},
                                       {"RCPT TO:<b@y.test>\r\n", 250}, {"DATA\r\n", 354},
                                       {"a\r\n.\nb\r\n.\r\n", 554}}},
      {"empty message", {{"HELO c.test\r\n", 250}, {"MAIL FROM:<a@x.test>\r\n", 250},
                         {"RCPT TO:<b@y.test>\r\n", 250}, {"DATA\r\n", 354}, {".\r\n", 554}}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(d.port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(220, c.code());
    for (const Step& s : k.steps) {
      ASSERT_TRUE(c.send(s.send));
      EXPECT_EQ(s.code, c.code());
    }
    c.send("NOOP\r\n");
    EXPECT_EQ(250, c.code()) << "connection did not survive";
  }
  {
    // A client gone in the middle of a message leaves nothing behind.
    RawClient c(d.port());
    EXPECT_EQ(220, c.code());
    c.send("HELO c.test\r\nMAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\nhalf a mess");
  }
  usleep(100 * 1000);
  EXPECT_EQ("0", d.ask("mail count"));
  ASSERT_EQ(SMTPClient::SENT, d.send(message(1)));
  EXPECT_EQ("1", d.ask("mail count"));
  EXPECT_TRUE(d.stop());
}

// The size limit counts the text as sent, each line with its CRLF, up to
// the end mark: exactly the limit is taken, one byte more is refused, in
// the data and in MAIL's SIZE parameter alike.
TEST(NubixdTest, MessageOfExactlyTheLimitIsTakenAndOneByteMoreIsNot) {
  const size_t LIMIT = 1000;
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=memorydb max_message=" + std::to_string(LIMIT));
  ASSERT_TRUE(d.start());
  // size bytes of text in lines of at most 100 bytes, CRLF included.
  auto text_of = [](size_t size) {
    std::string t = "Subject: limit\r\n";
    while (t.size() < size) {
      size_t line = std::min<size_t>(100, size - t.size());
      t += std::string(line - 2, 'x') + "\r\n";
    }
    return t;
  };
  ASSERT_EQ(LIMIT, text_of(LIMIT).size());
  ASSERT_EQ(LIMIT + 1, text_of(LIMIT + 1).size());
  struct {
    const char* name;
    std::string mail;
    std::string text;
    int mail_code, data_code;
  } cases[] = {
      {"text of the limit", "MAIL FROM:<a@x.test>\r\n", text_of(LIMIT), 250, 250},
      {"one byte over", "MAIL FROM:<a@x.test>\r\n", text_of(LIMIT + 1), 250, 552},
      {"SIZE of the limit", "MAIL FROM:<a@x.test> SIZE=" + std::to_string(LIMIT) + "\r\n",
       text_of(LIMIT), 250, 250},
      {"SIZE one over", "MAIL FROM:<a@x.test> SIZE=" + std::to_string(LIMIT + 1) + "\r\n", "",
       552, 0},
  };
  size_t taken = 0;
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(d.port());
    ASSERT_EQ(220, c.code());
    c.send("HELO c.test\r\n");
    ASSERT_EQ(250, c.code());
    c.send(k.mail);
    ASSERT_EQ(k.mail_code, c.code());
    if (k.mail_code != 250) continue;
    c.send("RCPT TO:<b@y.test>\r\n");
    ASSERT_EQ(250, c.code());
    c.send("DATA\r\n");
    ASSERT_EQ(354, c.code());
    c.send(k.text + ".\r\n");
    EXPECT_EQ(k.data_code, c.code());
    if (k.data_code == 250) ++taken;
    c.send("NOOP\r\n");
    EXPECT_EQ(250, c.code()) << "the session did not go on";
  }
  EXPECT_EQ(std::to_string(taken), d.ask("mail count"));
  EXPECT_TRUE(d.stop());
}

// Lines of the log that hold what.
size_t count_lines(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(NubixdTest, PeersOutsideAllowFromAreDeniedAtTheGreeting) {
  TempDir dir;
  NextHop hop;
  u_int16_t hop_port = free_port();
  ASSERT_TRUE(hop.start(hop_port));
  NubixdProcess d(dir.path(), "store_type=memorydb allow_from=10.0.0.0/8\nrelay_host=127.0.0.1 "
                              "relay_port=" + std::to_string(hop_port));
  ASSERT_TRUE(d.start());
  {
    RawClient c(d.port());
    ASSERT_TRUE(c.connected());
    std::string greeting = c.reply();
    EXPECT_EQ(0u, greeting.find("554 ")) << greeting;
    EXPECT_TRUE(contains(greeting, "Access denied")) << greeting;
    // Closed at once: nothing more is read, whatever the client sends.
    c.send("HELO c.test\r\nMAIL FROM:<a@x.test>\r\n");
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ("", c.reply(100));
  }
  // The start-up probes were denied too, as many as it took: all of them
  // were accepted before the connection above.
  int before = atoi(d.ask("dict get [stats] denied_connections").c_str());
  EXPECT_LE(2, before);
  int code = 0;
  EXPECT_NE(SMTPClient::SENT, d.send(message(1), &code));
  EXPECT_EQ(554, code);

  EXPECT_EQ("0", d.ask("mail count"));
  EXPECT_EQ("0", d.ask("dict get [stats] connections"));
  EXPECT_EQ("0", d.ask("dict get [stats] messages_in"));
  // Each denial is logged once.
  EXPECT_EQ(std::to_string(before + 1), d.ask("dict get [stats] denied_connections"));
  ASSERT_TRUE(d.stop());
  std::string log = d.log();
  EXPECT_EQ(static_cast<size_t>(before + 1), count_lines(log, "denied: not in allow_from"))
      << log;
  EXPECT_TRUE(contains(log, "connection from 127.0.0.1:")) << log;
  EXPECT_EQ(0u, hop.total());
}

TEST(NubixdTest, AllowFromListsMatchByNetwork) {
  struct {
    const char* settings;
    bool allowed;
  } cases[] = {
      {"allow_from=10.0.0.0/8,127.0.0.1", true},
      {"allow_from=10.0.0.0/8, 192.168.0.0/16 127.0.0.1 store_type=memorydb", true},
      {"allow_from=10.0.0.0/8\nallow_from=127.0.0.0/24", true},  // a later line adds
      {"allow_from=126.0.0.0/7", true},
      {"allow_from=0.0.0.0/0", true},
      {"allow_from=127.0.0.2", false},
      {"allow_from=127.0.0.0/32", false},
      {"allow_from=128.0.0.0/1", false},
      {"allow_from=126.0.0.0/8", false},
      {"allow=10.0.0.0/8 192.168.1.1", false},  // a shortened name
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.settings);
    TempDir dir;
    NubixdProcess d(dir.path(), std::string("store_type=memorydb\n") + k.settings);
    ASSERT_TRUE(d.start());
    int code = 0;
    int r = d.send(message(1), &code);
    if (k.allowed) {
      EXPECT_EQ(SMTPClient::SENT, r);
      EXPECT_EQ("1", d.ask("mail count"));
    } else {
      EXPECT_EQ(554, code);
      EXPECT_EQ("0", d.ask("mail count"));
    }
    EXPECT_TRUE(d.stop());
  }
}

TEST(NubixdTest, JunkOnTheConsoleHurtsOnlyThatClient) {
  TempDir dir;
  NubixdProcess d(dir.path(), "store_type=memorydb");
  ASSERT_TRUE(d.start());
  const std::vector<std::string> junk = {
      std::string("\0\0\0\xff\xfe garbage\n", 15), "{ unbalanced [ brace\n}\n]\n",
      "mail show [string repeat 9 30]\n", std::string(2 << 20, 'j'),  // over the command limit
      "set x \"open quote\n",
  };
  for (const std::string& j : junk) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    strncpy(sun.sun_path, d.console().c_str(), sizeof(sun.sun_path) - 1);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)));
    ::send(fd, j.data(), j.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  EXPECT_EQ("0", d.ask("mail count"));
  ASSERT_EQ(SMTPClient::SENT, d.send(message(1)));
  EXPECT_EQ("1", d.ask("mail count"));
  EXPECT_TRUE(d.stop());
}

// The state directory on a small tmpfs: when it fills up the daemon
// answers 451 and keeps nothing; once space returns it takes mail again.
TEST(NubixdTest, FullDiskAnswers451AndServiceResumes) {
  TempDir dir;
  std::string mnt = dir.file("small");
  ASSERT_EQ(0, ::mkdir(mnt.c_str(), 0700));
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  NubixdProcess d(mnt, "store_type=filesysdb");
  ASSERT_TRUE(d.start());
  ASSERT_EQ(SMTPClient::SENT, d.send(message(1)));

  // Fill the file system.
  std::string filler = mnt + "/filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
  std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
  int code = 0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(SMTPClient::TEMPFAIL, d.send(message(100 + i, 8000), &code));
    EXPECT_EQ(451, code);
  }
  EXPECT_EQ("1", d.ask("mail count"));

  ::unlink(filler.c_str());
  ASSERT_EQ(SMTPClient::SENT, d.send(message(2, 8000)));
  EXPECT_EQ("2", d.ask("mail count"));
  // Killed, not stopped: the journal is not emptied, and the restart
  // replays it. Nothing of the refused messages may come back from it.
  int status = d.kill(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_TRUE(d.start());
  EXPECT_EQ("2", d.ask("mail count"));
  EXPECT_TRUE(d.stop());
}

// The console's queue operations, and what it shows of hostile input.
TEST(NubixdTest, ConsoleHoldsReleasesDeletesAndFlushesAndEscapesWhatItShows) {
  TempDir dir;
  NextHop hop;
  u_int16_t hop_port = free_port();
  NubixdProcess d(dir.path(), "store_type=filesysdb relay_host=127.0.0.1 relay_port=" +
                                  std::to_string(hop_port) +
                                  " relay_retry_min=60000 relay_retry_max=60000");
  ASSERT_TRUE(d.start());
  // The next hop is down: each message is deferred, next try in a minute.
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(SMTPClient::SENT, d.send(message(i)));
  {
    RawClient c(d.port());
    ASSERT_EQ(220, c.code());
    c.send("HELO c.test\r\n");
    ASSERT_EQ(250, c.code());
    c.send("MAIL FROM:<e@x.test>\r\n");
    ASSERT_EQ(250, c.code());
    c.send("RCPT TO:<a@hop.test>\r\n");
    ASSERT_EQ(250, c.code());
    c.send("DATA\r\n");
    ASSERT_EQ(354, c.code());
    c.send("Subject: \x1b]0;owned\x07\x1b[2J\xe9t\xe9\r\n\r\nbody \x01\r\n.\r\n");
    ASSERT_EQ(250, c.code());
  }
  ASSERT_TRUE(eventually([&] { return d.ask("dict get [queue] deferred") == "7"; }))
      << d.ask("queue");
  EXPECT_EQ("4", d.ask("dict get [queue] messages"));

  std::string list = d.ask("mail list");
  EXPECT_EQ(std::string::npos, list.find('\x1b')) << list;
  EXPECT_TRUE(contains(list, "subject \\x1b]0;owned\\x07\\x1b[2J\\xe9t\\xe9")) << list;
  // XML carries the Latin-1 and control bytes as base64, and says so.
  std::string xml = d.ask("mail xml 4");
  EXPECT_TRUE(contains(xml, "text_encoding=\"base64\"")) << xml;
  EXPECT_TRUE(contains(xml, "from=\"e@x.test\"")) << xml;

  EXPECT_EQ(0, d.ctl({"mail", "hold", "2"}).exit_code);
  EXPECT_EQ(0, d.ctl({"mail", "delete", "3"}).exit_code);
  EXPECT_EQ(0, d.ctl({"mail", "delete", "4"}).exit_code);
  EXPECT_TRUE(contains(d.ctl({"mail", "delete", "3"}).err, "mail delete: no such message"));
  EXPECT_TRUE(contains(d.ctl({"mail", "hold", "9"}).err, "mail hold: no such message"));
  EXPECT_EQ("1", d.ask("dict get [queue] held"));
  EXPECT_EQ("2", d.ask("mail count"));
  EXPECT_TRUE(contains(d.ask("mail list"), "held md5")) << d.ask("mail list");

  // The hop is back: flush sends the deferred one now, the held one stays.
  ASSERT_TRUE(hop.start(hop_port));
  EXPECT_EQ(0, d.ctl({"mail", "flush"}).exit_code);
  ASSERT_TRUE(eventually([&] { return hop.total() == 1; }, 5000)) << d.ask("queue");
  EXPECT_EQ(1, hop.taken()[nubixd::MailRecord::md5_hex(message(1).msg_)]);
  EXPECT_EQ("1", d.ask("mail count"));
  usleep(200 * 1000);
  EXPECT_EQ(1u, hop.total());
  // Held across a restart too; released, it goes.
  ASSERT_TRUE(d.stop());
  ASSERT_TRUE(d.start());
  EXPECT_EQ("1", d.ask("dict get [queue] held"));
  EXPECT_EQ(0, d.ctl({"mail", "release", "2"}).exit_code);
  ASSERT_TRUE(eventually([&] { return hop.total() == 2; }, 5000)) << d.ask("queue");
  ASSERT_TRUE(eventually([&] { return d.ask("mail count") == "0"; }));
  EXPECT_EQ("0", d.ask("dict get [queue] oldest_age"));
  ASSERT_TRUE(d.stop());

  // An entry the store cannot read is listed as such.
  hop.stop();
  ASSERT_TRUE(d.start());
  ASSERT_EQ(SMTPClient::SENT, d.send(message(5)));
  ASSERT_TRUE(d.stop());
  ChildResult found = run_child({"/usr/bin/find", d.state() + "/store", "-type", "f"}, 10000);
  std::string out = found.out;
  bool damaged = false;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    std::string path = out.substr(at, nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    std::string text;
    if (read_file(path, &text) && contains(text, "Subject: test 5")) {
      write_file(path, "not a record");
      damaged = true;
    }
  }
  ASSERT_TRUE(damaged) << out << d.log();
  ASSERT_TRUE(d.start());
  std::string after = d.ask("mail list");
  EXPECT_EQ(0u, after.find("1 unreadable (store result ")) << after;  // ids start again
  EXPECT_EQ("1", d.ask("dict get [queue] unreadable"));
  EXPECT_TRUE(d.stop());
}

// A full disk with a relay: the messages answered 451 are never listed,
// never relayed, and do not come back after a kill and restart; the one
// taken before goes out once. With berkeleydb this also catches the
// environment's sparse region files: a page first touched on the full disk
// ended the daemon with SIGBUS, and the message came back after restart.
class NubixdFullDiskTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NubixdFullDiskTest, MailAnswered451IsNeverRelayed) {
  TempDir dir;
  std::string mnt = dir.file("small");
  ASSERT_EQ(0, ::mkdir(mnt.c_str(), 0700));
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=24m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};
  NextHop hop;
  u_int16_t hop_port = free_port();
  ASSERT_TRUE(hop.start(hop_port));
  hop.refuse_with(451);  // nothing leaves until the restart
  NubixdProcess d(mnt, std::string("store_type=") + GetParam() +
                           " relay_retry_min=20 relay_retry_max=50 relay_host=127.0.0.1 "
                           "relay_port=" + std::to_string(hop_port));
  ASSERT_TRUE(d.start()) << d.log();
  ASSERT_EQ(SMTPClient::SENT, d.send(message(1)));

  std::string filler = mnt + "/filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
  std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
  std::vector<std::string> refused;
  for (int i = 0; i < 40; ++i) {
    BasicSMTPMsg m = message(100 + i, 2000 + 500 * static_cast<size_t>(i));
    int code = 0;
    if (d.send(m, &code) != SMTPClient::SENT) {
      EXPECT_EQ(451, code) << d.log().substr(d.log().size() > 3000 ? d.log().size() - 3000 : 0);
      refused.push_back(nubixd::MailRecord::md5_hex(m.msg_));
    }
  }
  ASSERT_FALSE(refused.empty());
  std::string list = d.ask("mail list 100");
  for (const std::string& md5 : refused) EXPECT_FALSE(contains(list, md5)) << list;
  int status = d.kill(SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ::unlink(filler.c_str());

  hop.refuse_with(0);
  ASSERT_TRUE(d.start()) << d.log();
  list = d.ask("mail list 100");
  for (const std::string& md5 : refused) EXPECT_FALSE(contains(list, md5)) << list;
  ASSERT_TRUE(eventually([&] { return d.ask("mail count") == "0"; }, 20000)) << d.ask("queue");
  EXPECT_EQ(1, hop.taken()[nubixd::MailRecord::md5_hex(message(1).msg_)]);
  for (const std::string& md5 : refused) EXPECT_EQ(0u, hop.taken().count(md5)) << md5;
  EXPECT_TRUE(d.stop());
}

INSTANTIATE_TEST_SUITE_P(Stores, NubixdFullDiskTest, ::testing::Values("filesysdb", "berkeleydb"));

// Records written by the daemon before the per-recipient state, in the
// store and in the journal, are read and converted: a queued one is
// relayed, a relayed one removed as done.
class OldRecord : public SerializableObject {
 public:
  void serialize(SerializeAction* a) override {
    a->process("id", &id);
    a->process("from", &from);
    u_int32_t count = static_cast<u_int32_t>(to.size());
    a->process("rcpt_count", &count);
    for (std::string& t : to) a->process("to", &t);
    a->process("arrival_us", &arrival_us);
    a->process("md5", &md5);
    a->process("state", &state);
    a->process("text", &text);
  }
  u_int64_t id = 0;
  std::string from = "old@client.test";
  std::vector<std::string> to = {"x@hop.test", "y@hop.test"};
  u_int64_t arrival_us = static_cast<u_int64_t>(time(nullptr)) * 1000000u;
  std::string md5;
  u_int8_t state = 0;
  std::string text;
};

TEST(NubixdTest, OldRecordsAreConvertedOnRead) {
  TempDir dir;
  NextHop hop;
  u_int16_t hop_port = free_port();
  ASSERT_TRUE(hop.start(hop_port));
  NubixdProcess d(dir.path(), "store_type=filesysdb");
  ASSERT_TRUE(d.start());
  d.kill(SIGKILL);
  OldRecord queued, relayed;
  queued.id = 7;
  queued.text = "Subject: old queued\r\n\r\nbody\r\n";
  queued.md5 = nubixd::MailRecord::md5_hex(queued.text);
  relayed.id = 8;
  relayed.state = nubixd::MailRecord::OLD_RELAYED;
  relayed.text = "Subject: old relayed\r\n\r\nbody\r\n";
  relayed.md5 = nubixd::MailRecord::md5_hex(relayed.text);
  {
    JournalFile j(d.state() + "/journal");
    for (OldRecord* r : {&queued, &relayed}) {
      ExpandableBuffer buf;
      Marshal m(Serialize::CONTEXT_LOCAL, &buf);
      m.action(r);
      std::string data(1, nubixd::JournalFormat::JOURNAL_MESSAGE);
      data.append(buf.raw_buf(), buf.len());
      j.raw_record(data);
    }
  }
  ASSERT_TRUE(d.start()) << d.log();
  EXPECT_EQ("2", d.ask("mail count"));
  EXPECT_EQ("old@client.test", d.ask("dict get [mail show 7] from"));
  EXPECT_EQ(queued.md5, d.ask("dict get [mail show 7] md5"));
  std::string list = d.ask("mail list");
  EXPECT_TRUE(contains(list, "x@hop.test:queued y@hop.test:queued subject old queued")) << list;
  EXPECT_TRUE(contains(list, "x@hop.test:sent y@hop.test:sent subject old relayed")) << list;
  ASSERT_TRUE(d.stop());

  // With a relay: the queued one goes out, the relayed one is removed.
  std::string conf;
  ASSERT_TRUE(read_file(dir.path() + "/nubixd.conf", &conf));
  write_file(dir.path() + "/nubixd.conf",
             conf + "relay_host=127.0.0.1\nrelay_port=" + std::to_string(hop_port) + "\n");
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(eventually([&] { return d.ask("mail count") == "0"; })) << d.ask("mail list");
  EXPECT_EQ(1, hop.taken()[queued.md5]);
  EXPECT_EQ(0u, hop.taken().count(relayed.md5));
  EXPECT_TRUE(d.stop());
}

}  // namespace
}  // namespace test
}  // namespace nubix
