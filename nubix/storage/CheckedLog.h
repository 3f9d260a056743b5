// Checked log: an append-only file of variable-length records, each
// protected by a CRC32, so that a reader can tell a complete record from a
// damaged or half-written one. CheckedLogWriter appends records to a
// descriptor; CheckedLogReader reads them back one at a time and classifies
// each. Both work on an open FdIOClient that the caller owns; neither opens,
// closes, truncates or repairs the file. Neither locks: one thread per
// object.
//
// Record layout (integers most significant byte first; records follow each
// other with no gaps and no file header):
//
//   offset  size    field
//   0       1       flag: '*' in every record written; '!' = readers ignore
//   1       4       CRC32 of the 4 length bytes followed by the data bytes
//   5       4       data length, unsigned 32-bit
//   9       length  data
//
// The CRC does not cover the flag byte. Each record is written with one
// system call (a write of the composed record up to COMPOSE_LIMIT bytes, a
// vector write of header and data above; continued only after a short
// write, as on a full disk), so writers that share a file opened with
// O_APPEND never interleave inside a record.
#ifndef NUBIX_STORAGE_CHECKEDLOG_H
#define NUBIX_STORAGE_CHECKEDLOG_H

#include <sys/types.h>

#include <cstddef>

#include "nubix/io/FdIOClient.h"
#include "nubix/util/ExpandableBuffer.h"

namespace nubix {

// The offsets and flag bytes of the record layout above, for the reader,
// the writer and the tests.
struct CheckedLogFormat {
  static const size_t FLAG_OFFSET = 0;
  static const size_t CRC_OFFSET = 1;
  static const size_t LENGTH_OFFSET = 5;
  static const size_t DATA_OFFSET = 9;
  static const size_t HEADER_SIZE = DATA_OFFSET;
  static const char FLAG_RECORD = '*';
  static const char FLAG_IGNORE = '!';
};

class CheckedLogWriter {
 public:
  // Moves the descriptor's position to the end of the file, so that records
  // are appended. fd is not owned.
  explicit CheckedLogWriter(FdIOClient* fd);

  // Appends one record: 0 when the whole record was written, -1 with errno
  // set otherwise (a full disk, a failing device, a record too long for
  // one write). A failed write may leave a damaged record, which readers
  // see as BAD_CRC.
  int write_record(const char* buf, u_int32_t len);
  // Forces written records to disk (the client's sync()); a failure is
  // only logged. Callers that must know use sync().
  void force();
  // Makes the records written so far durable (fdatasync(2)): 0, or -1 with
  // errno set (the failure is logged under the client's log path). After
  // a failure the caller may not assume that any record since the last
  // successful sync reached the disk.
  int sync();

  // Records of at most this many bytes, header included, are composed in
  // one block on the stack.
  static const size_t COMPOSE_LIMIT = 1024;

 private:
  FdIOClient* const fd_;  // not owned
};

class CheckedLogReader {
 public:
  enum {
    NO_ERR = 0,    // a complete record with a correct CRC
    END = -1,      // exactly at the end of the file; nothing read
    BAD_CRC = -2,  // incomplete or damaged record
    IGNORE = -3,   // a complete, correct record flagged '!'
  };

  // The descriptor must stand at the start of the log. fd is not owned;
  // the end of the log is the client's file_size().
  explicit CheckedLogReader(FdIOClient* fd);

  // Reads the next record into buf, whose length is then the record's
  // length (for NO_ERR and IGNORE). Never asserts on the file's contents.
  // After BAD_CRC the reader does not resynchronise.
  int read_record(ExpandableBuffer* buf);

  // Bytes consumed from the descriptor so far.
  off_t offset() const { return cur_offset_; }

 private:
  FdIOClient* const fd_;  // not owned
  off_t cur_offset_;
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_CHECKEDLOG_H
