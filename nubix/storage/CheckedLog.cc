#include "nubix/storage/CheckedLog.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nubix/util/BigEndian.h"
#include "nubix/util/CRC32.h"
#include "nubix/util/SysCall.h"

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
  // Small records are composed in one block and go out in one write(2),
  // which costs about what the bare write does; larger ones go as header
  // and data in one writev(2), where the copy would cost more than the
  // second vector entry. Either call continues only after a short write.
  u_char block[COMPOSE_LIMIT];
  u_char* header = block;
  header[CheckedLogFormat::FLAG_OFFSET] = CheckedLogFormat::FLAG_RECORD;
  BigEndian::encode32(header + CheckedLogFormat::LENGTH_OFFSET, len);
  u_int32_t crc = record_crc(header + CheckedLogFormat::LENGTH_OFFSET,
                             reinterpret_cast<const u_char*>(buf), len);
  CRC32::to_bytes(crc, header + CheckedLogFormat::CRC_OFFSET);

  const size_t total = CheckedLogFormat::HEADER_SIZE + static_cast<size_t>(len);
  int cc;
  if (total <= sizeof(block)) {
    if (len != 0) memcpy(block + CheckedLogFormat::DATA_OFFSET, buf, len);
    cc = fd_->writeall(reinterpret_cast<const char*>(block), total);
  } else {
    struct iovec iov[2];
    iov[0].iov_base = header;
    iov[0].iov_len = CheckedLogFormat::HEADER_SIZE;
    iov[1].iov_base = const_cast<char*>(buf);
    iov[1].iov_len = len;
    cc = fd_->writevall(iov, 2);
  }
  if (cc < 0) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  // The "all" forms end short only at end of stream: failure all the same.
  if (static_cast<size_t>(cc) != total) {
    errno = EIO;
    return -1;
  }
  return 0;
}

void CheckedLogWriter::force() { fd_->sync(); }

int CheckedLogWriter::sync() {
  int r = SysCall::retry([this] { return ::fdatasync(fd_->fd()); });
  if (r == 0) return 0;
  int err = errno;
  if (fd_->log_enabled(LOG_ERR)) {
    fd_->logf(LOG_ERR, "fdatasync of the log on descriptor %d: %s", fd_->fd(),
              SysCall::error_text(err));
  }
  errno = err;
  return -1;
}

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
