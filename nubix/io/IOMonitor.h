// An observer that an application attaches to an I/O object to be told about
// each completed operation (for statistics or tracing). Implementations are
// the application's; the I/O object keeps the monitor by pointer without
// owning it, and calls it on the thread that performed the operation.
#ifndef NUBIX_IO_IOMONITOR_H
#define NUBIX_IO_IOMONITOR_H

#include "nubix/io/IO.h"

namespace nubix {

class IOMonitor {
 public:
  // Details of one operation: its time limit and its result code.
  struct info_t {
    int timeout_ms_;
    int err_code_;
  };

  virtual ~IOMonitor() {}

  // info may be null.
  virtual void monitor(IO::IO_Op_t op, const info_t* info) = 0;
};

}  // namespace nubix

#endif  // NUBIX_IO_IOMONITOR_H
