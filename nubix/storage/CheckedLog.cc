#include "nubix/storage/CheckedLog.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "nubix/util/BigEndian.h"
#include "nubix/util/CRC32.h"

namespace nubix {

namespace {

u_int32_t record_crc(const u_char* len_bytes, const u_char* data, size_t len) {
  CRC32 crc;
  crc.update(len_bytes, BigEndian::SIZE32);
  if (len != 0) crc.update(data, len);
  return crc.value();
}

}  // namespace

CheckedLogWriter::CheckedLogWriter(FdIOClient* fd) : fd_(fd) {
  ::lseek(fd_->fd(), 0, SEEK_END);
}

int CheckedLogWriter::write_record(const char* buf, u_int32_t len) {
  // Flag, CRC and length in one header block, the data after it; one
  // writev(2) for the whole record (more only after a short write).
  u_char header[CheckedLogFormat::HEADER_SIZE];
  header[CheckedLogFormat::FLAG_OFFSET] = CheckedLogFormat::FLAG_RECORD;
  BigEndian::encode32(header + CheckedLogFormat::LENGTH_OFFSET, len);
  u_int32_t crc = record_crc(header + CheckedLogFormat::LENGTH_OFFSET,
                             reinterpret_cast<const u_char*>(buf), len);
  CRC32::to_bytes(crc, header + CheckedLogFormat::CRC_OFFSET);

  struct iovec iov[2];
  iov[0].iov_base = header;
  iov[0].iov_len = sizeof(header);
  iov[1].iov_base = const_cast<char*>(buf);
  iov[1].iov_len = len;
  const size_t total = sizeof(header) + len;
  int cc = fd_->writevall(iov, len != 0 ? 2 : 1);
  if (cc < 0) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  // The "all" form ends short only at end of stream: failure all the same.
  if (static_cast<size_t>(cc) != total) {
    errno = EIO;
    return -1;
  }
  return 0;
}

void CheckedLogWriter::force() { fd_->sync(); }

CheckedLogReader::CheckedLogReader(FdIOClient* fd) : fd_(fd), cur_offset_(0) {}

int CheckedLogReader::read_record(ExpandableBuffer* buf) {
  const off_t size = fd_->file_size();
  if (size < 0) return BAD_CRC;
  if (cur_offset_ == size) return END;

  // The flag, CRC and length fields in one read; a short read means a torn
  // record whatever field it ends in.
  u_char header[CheckedLogFormat::HEADER_SIZE];
  int cc = fd_->read(reinterpret_cast<char*>(header), sizeof(header));
  if (cc > 0) cur_offset_ += cc;
  if (cc != static_cast<int>(sizeof(header))) return BAD_CRC;

  const u_char* len_bytes = header + CheckedLogFormat::LENGTH_OFFSET;
  u_int32_t length = BigEndian::decode32(len_bytes);
  if (static_cast<off_t>(length) > size - cur_offset_) return BAD_CRC;

  u_char* data = nullptr;
  if (length != 0) {
    buf->reserve(length);
    data = reinterpret_cast<u_char*>(buf->raw_buf());
    size_t got = 0;
    while (got < length) {
      size_t want = length - got;
      if (want > (1u << 30)) want = 1u << 30;
      cc = fd_->read(reinterpret_cast<char*>(data + got), want);
      if (cc <= 0) break;
      got += static_cast<size_t>(cc);
      cur_offset_ += cc;
    }
    if (got != length) return BAD_CRC;
  }
  if (record_crc(len_bytes, data, length) !=
      CRC32::from_bytes(header + CheckedLogFormat::CRC_OFFSET)) {
    return BAD_CRC;
  }
  buf->set_len(length);
  return header[CheckedLogFormat::FLAG_OFFSET] == CheckedLogFormat::FLAG_IGNORE ? IGNORE : NO_ERR;
}

}  // namespace nubix
