// Checked log: the record layout, torn and damaged records, and writers
// sharing one file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "nubix/io/FdIOClient.h"
#include "nubix/storage/CheckedLog.h"
#include "nubix/util/CRC32.h"
#include "tests/support/FaultyIOClient.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::TempDir;
// F abbreviates the record layout constants, the header size and the offsets of the flag, length,
// CRC and data fields, that the tests check raw file bytes against.
typedef CheckedLogFormat F;

// Decodes the four-byte field that starts at off with CRC32::from_bytes, so the length and CRC
// fields are read back the same way for every comparison below.
u_int32_t be32(const std::string& s, size_t off) {
  return CRC32::from_bytes(reinterpret_cast<const u_char*>(s.data()) + off);
}

// Builds a payload that can be regenerated from (writer, i, len) alone: byte k is writer*31 + i*7
// + k truncated to a char. For example, writer 1, i 0 and len 3 give the bytes 31, 32, 33.
std::string record_data(int writer, int i, size_t len) {
  std::string s(len, '\0');
  for (size_t k = 0; k < len; ++k) s[k] = static_cast<char>(writer * 31 + i * 7 + k);
  // With eight or more bytes, the first eight are overwritten with writer and i in host order, so
  // a reader can tell who wrote a record and its index; shorter records keep only the pattern.
  if (len >= 8) {
    memcpy(&s[0], &writer, 4);
    memcpy(&s[4], &i, 4);
  }
  return s;
}

// Opens with O_CREAT | O_APPEND, so the first call creates the file and later calls add after what
// is there. All records go through one writer and are forced before the descriptor closes. A
// failed ASSERT here only returns from this helper, not from the calling test.
void append_records(const std::string& path, const std::vector<std::string>& recs) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  FdIOClient c(fd);
  CheckedLogWriter w(&c);
  for (const std::string& r : recs) w.write_record(r.data(), static_cast<u_int32_t>(r.size()));
  w.force();
  close(fd);
}

// codes and data are parallel, one entry per record read; a BAD_CRC record has an empty data
// entry.
struct ReadResult {
  std::vector<int> codes;
  std::vector<std::string> data;
};

// Reads until END (or at most limit records).
ReadResult read_all(const std::string& path, size_t limit = 1000000) {
  ReadResult res;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  FdIOClient c(fd);
  CheckedLogReader r(&c);
  ExpandableBuffer buf;
  for (size_t n = 0; n < limit; ++n) {
    int code = r.read_record(&buf);
    // END is not recorded, so an empty or cleanly ended file gives empty vectors.
    if (code == CheckedLogReader::END) break;
    res.codes.push_back(code);
    // For an empty record the string is built from a literal instead of from the buffer's pointer.
    res.data.push_back(code == CheckedLogReader::BAD_CRC ? "" : std::string(buf.len() ? buf.raw_buf() : "", buf.len()));
    // Reading stops at the first damaged record, so BAD_CRC can only be the last code in the
    // result.
    if (code == CheckedLogReader::BAD_CRC) break;
  }
  close(fd);
  return res;
}

// One 5-byte record must take exactly HEADER_SIZE + 5 bytes: flag '*', length 5, the data, and a
// CRC taken over the 4-byte length field plus the 5 data bytes (9 bytes from LENGTH_OFFSET). The
// flag byte lies outside the checksum.
TEST(CheckedLogTest, RecordLayoutOnDisk) {
  TempDir dir;
  std::string p = dir.file("log");
  append_records(p, {"hello"});
  std::string file;
  ASSERT_TRUE(test::read_file(p, &file));
  ASSERT_EQ(F::HEADER_SIZE + 5, file.size());
  EXPECT_EQ('*', file[F::FLAG_OFFSET]);
  EXPECT_EQ(5u, be32(file, F::LENGTH_OFFSET));
  EXPECT_EQ("hello", file.substr(F::DATA_OFFSET));
  u_int32_t crc = CRC32::compute(reinterpret_cast<const u_char*>(file.data()) + F::LENGTH_OFFSET,
                                 4 + 5);
  EXPECT_EQ(crc, be32(file, F::CRC_OFFSET));
}

// A zero-length file yields END on the first read, with no error code.
TEST(CheckedLogTest, EmptyFileIsEnd) {
  TempDir dir;
  std::string p = dir.file("log");
  ASSERT_TRUE(test::write_file(p, ""));
  EXPECT_TRUE(read_all(p).codes.empty());
}

TEST(CheckedLogTest, RecordsOfManyLengthsReadBackExactly) {
  TempDir dir;
  std::string p = dir.file("log");
  // Around the composed / vector write boundary too.
  const size_t C = CheckedLogWriter::COMPOSE_LIMIT - F::HEADER_SIZE;
  // Lengths cover empty, single-byte, byte-boundary sizes (255/256), both sides of the compose
  // limit (C, C+1) and large records up to 1 MiB.
  const size_t lens[] = {0, 1, 100, 128, 200, 255, 256, C, C + 1, 40000, 65537, 1 << 20};
  std::vector<std::string> recs;
  for (size_t i = 0; i < sizeof(lens) / sizeof(lens[0]); ++i) {
    recs.push_back(record_data(1, static_cast<int>(i), lens[i]));
  }
  append_records(p, recs);
  struct stat st;
  ASSERT_EQ(0, stat(p.c_str(), &st));
  size_t total = 0;
  for (const std::string& r : recs) total += F::HEADER_SIZE + r.size();
  // The file size must equal the sum of header plus payload for every record, so the writer adds
  // no padding or extra bytes between records.
  EXPECT_EQ(total, static_cast<size_t>(st.st_size));
  ReadResult res = read_all(p);
  ASSERT_EQ(recs.size(), res.codes.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(CheckedLogReader::NO_ERR, res.codes[i]) << i;
    EXPECT_TRUE(recs[i] == res.data[i]) << "record " << i << " length " << recs[i].size();
  }
}

TEST(CheckedLogTest, FileCutInsideTheLastRecordReadsAsBadCrcAtTheEnd) {
  TempDir dir;
  std::string p = dir.file("log");
  std::vector<std::string> recs = {"first", std::string(300, 'x'), "third record"};
  append_records(p, recs);
  std::string full;
  ASSERT_TRUE(test::read_file(p, &full));
  // last is the offset where the third record's header starts.
  const size_t last = full.size() - (F::HEADER_SIZE + recs[2].size());
  // Every cut from one byte past that start to one byte short of the end leaves a partial third
  // record. Cut at last + 1 keeps only its flag byte; cut at size - 1 drops only its final data
  // byte. Each must read as BAD_CRC after two good records.
  for (size_t cut = last + 1; cut < full.size(); ++cut) {
    std::string cp = dir.file("cut");
    ASSERT_TRUE(test::write_file(cp, full.substr(0, cut)));
    ReadResult res = read_all(cp);
    ASSERT_EQ(3u, res.codes.size()) << "cut at " << cut;
    EXPECT_EQ(CheckedLogReader::NO_ERR, res.codes[0]);
    EXPECT_EQ(CheckedLogReader::NO_ERR, res.codes[1]);
    EXPECT_EQ(recs[1], res.data[1]);
    EXPECT_EQ(CheckedLogReader::BAD_CRC, res.codes[2]) << "cut at " << cut;
  }
}

// Each byte from CRC_OFFSET to the end is changed with three masks: low bit, high bit and all
// bits. Any change there must give BAD_CRC. The flag is then varied separately, showing it is not
// under the checksum.
TEST(CheckedLogTest, EveryFlippedByteIsDetectedAndTheFlagIsNotCovered) {
  TempDir dir;
  std::string p = dir.file("log");
  append_records(p, {"payload of a record"});
  std::string good;
  ASSERT_TRUE(test::read_file(p, &good));
  // The bytes before CRC_OFFSET are left out of the flip loop; the flag is exercised by the table
  // below instead.
  for (size_t i = F::CRC_OFFSET; i < good.size(); ++i) {
    for (u_char mask : {0x01, 0x80, 0xff}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ mask);
      ASSERT_TRUE(test::write_file(p, bad));
      ReadResult res = read_all(p);
      ASSERT_EQ(1u, res.codes.size());
      EXPECT_EQ(CheckedLogReader::BAD_CRC, res.codes[0]) << "byte " << i << " mask " << int(mask);
    }
  }
  // '!' marks a record the reader returns as IGNORE; '*' and '#' both read as NO_ERR. In every
  // case the payload still comes back intact because the CRC does not cover the flag.
  struct {
    char flag;
    int code;
  } flags[] = {{'!', CheckedLogReader::IGNORE}, {'*', CheckedLogReader::NO_ERR},
               {'#', CheckedLogReader::NO_ERR}};
  for (const auto& f : flags) {
    std::string s = good;
    s[F::FLAG_OFFSET] = f.flag;
    ASSERT_TRUE(test::write_file(p, s));
    ReadResult res = read_all(p);
    ASSERT_EQ(1u, res.codes.size());
    EXPECT_EQ(f.code, res.codes[0]) << f.flag;
    EXPECT_EQ("payload of a record", res.data[0]);
  }
}

// The header claims a length that the three following bytes cannot hold. The reader must report
// BAD_CRC without growing the buffer (buf_len stays 0), leaving its offset just past the header.
TEST(CheckedLogTest, ImpossibleLengthIsRejectedWithoutAllocating) {
  TempDir dir;
  std::string p = dir.file("log");
  const std::string rec("*\x01\x02\x03\x04\xff\xff\xff\xf0" "abc", 12);
  ASSERT_TRUE(test::write_file(p, rec));
  int fd = open(p.c_str(), O_RDONLY);
  FdIOClient c(fd);
  CheckedLogReader r(&c);
  ExpandableBuffer buf;
  EXPECT_EQ(CheckedLogReader::BAD_CRC, r.read_record(&buf));
  EXPECT_EQ(0u, buf.buf_len());
  EXPECT_EQ(static_cast<off_t>(F::HEADER_SIZE), r.offset());
  close(fd);
}

// Both descriptors use O_APPEND, so each write_record lands at the file's current end whichever
// writer makes it. Alternating calls therefore read back as a1, b1, a2, b2.
TEST(CheckedLogTest, TwoWritersInTurnReadBackInFileOrder) {
  TempDir dir;
  std::string p = dir.file("log");
  int fa = open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int fb = open(p.c_str(), O_WRONLY | O_APPEND);
  FdIOClient ca(fa), cb(fb);
  CheckedLogWriter wa(&ca), wb(&cb);
  wa.write_record("a1", 2);
  wb.write_record("b1", 2);
  wa.write_record("a2", 2);
  wb.write_record("b2", 2);
  close(fa);
  close(fb);
  ReadResult res = read_all(p);
  EXPECT_EQ((std::vector<std::string>{"a1", "b1", "a2", "b2"}), res.data);
}

// Two processes append at the same time through their own O_APPEND
// descriptors: every record arrives whole, each writer's in its order.
TEST(CheckedLogTest, ConcurrentAppendingWritersNeverInterleaveInsideARecord) {
  TempDir dir;
  std::string p = dir.file("log");
  const int per_writer = 3000;
  std::vector<pid_t> kids;
  for (int w = 0; w < 2; ++w) {
    // Each child opens its own descriptor and leaves with _exit, so it never returns into the test
    // framework in the forked copy.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd < 0) _exit(2);
      FdIOClient c(fd);
      CheckedLogWriter wr(&c);
      for (int i = 0; i < per_writer; ++i) {
        // Lengths run from 8 to 3007 bytes. This keeps room for the writer/index prefix and mixes
        // record sizes so that appends of different lengths race.
        std::string d = record_data(w, i, 8 + (i * 37) % 3000);
        wr.write_record(d.data(), static_cast<u_int32_t>(d.size()));
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(k, waitpid(k, &st, 0));
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  ReadResult res = read_all(p);
  ASSERT_EQ(2u * per_writer, res.codes.size());
  // next[w] is the index expected next from writer w. Each writer's records must appear in order
  // with no gap, and each must match its regenerated payload, so no record was split or mixed with
  // another. For example, after writer 0's records 0 to 4 and writer 1's record 0, next is {5, 1}.
  int next[2] = {0, 0};
  for (size_t i = 0; i < res.codes.size(); ++i) {
    ASSERT_EQ(CheckedLogReader::NO_ERR, res.codes[i]) << i;
    int w, n;
    memcpy(&w, res.data[i].data(), 4);
    memcpy(&n, res.data[i].data() + 4, 4);
    ASSERT_TRUE(w == 0 || w == 1);
    ASSERT_EQ(next[w], n);
    ASSERT_EQ(record_data(w, n, 8 + (n * 37) % 3000), res.data[i]);
    ++next[w];
  }
}

TEST(CheckedLogTest, WriterAppendsAfterExistingRecords) {
  TempDir dir;
  std::string p = dir.file("log");
  append_records(p, {"one"});
  // This descriptor starts at offset 0. Unless the writer moves to the end, "two" would overwrite
  // the first record's header.
  int fd = open(p.c_str(), O_RDWR);  // no O_APPEND: the writer seeks to the end
  FdIOClient c(fd);
  CheckedLogWriter w(&c);
  w.write_record("two", 3);
  close(fd);
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), read_all(p).data);
}

// write_record tells a failed write from success: the fault hits the first
// record's write, or a disk that fills before or inside the second record.
TEST(CheckedLogTest, WriteRecordReportsAFailedWrite) {
  struct Case {
    const char* what;
    int fail_nth;        // the nth write call fails (0: none)
    long room;           // the disk fills after this many bytes (-1: never)
    int expect_second;   // write_record's result for the second record
    int expect_errno;
    std::vector<int> expect_codes;  // what a reader then finds
  };
  const std::string one = "first record", two(300, 'x');
  // first_size is the byte count of the first record. A room of first_size fills the disk exactly
  // where the second record begins; +4 stops inside its header and +100 stops inside its 300-byte
  // data. A torn second record then reads as BAD_CRC after the first.
  const long first_size = static_cast<long>(F::HEADER_SIZE + one.size());
  const Case cases[] = {
      {"no fault", 0, -1, 0, 0, {CheckedLogReader::NO_ERR, CheckedLogReader::NO_ERR}},
      {"second write fails", 2, -1, -1, EIO, {CheckedLogReader::NO_ERR}},
      {"disk full before the record", 0, first_size, -1, ENOSPC, {CheckedLogReader::NO_ERR}},
      {"disk full inside the header", 0, first_size + 4, -1, ENOSPC,
       {CheckedLogReader::NO_ERR, CheckedLogReader::BAD_CRC}},
      {"disk full inside the data", 0, first_size + 100, -1, ENOSPC,
       {CheckedLogReader::NO_ERR, CheckedLogReader::BAD_CRC}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string p = dir.file("log");
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    test::FaultyIOClient client(fd);
    if (c.fail_nth != 0) client.fail_write(c.fail_nth);
    if (c.room >= 0) client.fill_disk_after(static_cast<size_t>(c.room));
    CheckedLogWriter w(&client);
    EXPECT_EQ(0, w.write_record(one.data(), static_cast<u_int32_t>(one.size())));
    // errno is cleared so the check below sees only what the second write_record left.
    errno = 0;
    EXPECT_EQ(c.expect_second, w.write_record(two.data(), static_cast<u_int32_t>(two.size())));
    if (c.expect_second != 0) {
      EXPECT_EQ(c.expect_errno, errno);
    }
    close(fd);
    EXPECT_EQ(c.expect_codes, read_all(p).codes);
  }
}

// Every write to /dev/full fails with ENOSPC, so write_record must return -1 with that errno. The
// test is skipped where the device is absent.
TEST(CheckedLogTest, WriteRecordOnARealFullDevice) {
  int fd = open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  FdIOClient c(fd);
  CheckedLogWriter w(&c);
  errno = 0;
  EXPECT_EQ(-1, w.write_record("data", 4));
  EXPECT_EQ(ENOSPC, errno);
  close(fd);
}

TEST(CheckedLogTest, SyncReportsWhatForceOnlyLogs) {
  TempDir dir;
  int fd = open(dir.file("log").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  FdIOClient file(fd);
  CheckedLogWriter w(&file);
  ASSERT_EQ(0, w.write_record("data", 4));
  // Syncing a regular file after a write succeeds.
  EXPECT_EQ(0, w.sync());
  close(fd);
  // A pipe cannot be synced: the caller hears of it.
  int p[2];
  ASSERT_EQ(0, pipe(p));
  FdIOClient pipe_client(p[1]);
  CheckedLogWriter pw(&pipe_client);
  errno = 0;
  EXPECT_EQ(-1, pw.sync());
  EXPECT_EQ(EINVAL, errno);
  close(p[0]);
  close(p[1]);
}

// The reader takes the end of the log from its client, not from the
// descriptor: a client that reports a shorter size ends the log there.
TEST(CheckedLogTest, ReaderTakesTheEndOfTheLogFromItsClient) {
  // report_size caps the size the reader sees at the end of the first record, so the second read
  // returns END. Lifting the cap with -1 lets the same reader continue from its offset and return
  // "two" without rereading "one".
  TempDir dir;
  std::string p = dir.file("log");
  append_records(p, {"one", "two"});
  int fd = open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  test::FaultyIOClient client(fd);
  client.report_size(static_cast<off_t>(F::HEADER_SIZE + 3));
  CheckedLogReader r(&client);
  ExpandableBuffer buf;
  EXPECT_EQ(CheckedLogReader::NO_ERR, r.read_record(&buf));
  EXPECT_EQ(CheckedLogReader::END, r.read_record(&buf));
  client.report_size(-1);
  EXPECT_EQ(CheckedLogReader::NO_ERR, r.read_record(&buf));
  EXPECT_EQ("two", std::string(buf.raw_buf(), buf.len()));
  EXPECT_EQ(CheckedLogReader::END, r.read_record(&buf));
  close(fd);
}

}  // namespace
}  // namespace nubix
