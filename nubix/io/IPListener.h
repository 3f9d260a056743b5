// A listening TCP socket on IPv4: listen() binds (with SO_REUSEADDR from
// params_, on by default) and listens with a backlog; accept() waits for
// the next connection, within a time limit and woken through the notifier,
// and hands it over as a new IPClient made by the adopting constructor.
//
// The listener owns its descriptor and its notifier; each accepted IPClient
// belongs to the caller. One thread accepts at a time; any other thread may
// end a waiting accept() through interrupt_from_io() (it returns IOINTR),
// which is how a program stops its accepting loop.
#ifndef NUBIX_IO_IPLISTENER_H
#define NUBIX_IO_IPLISTENER_H

#include <string>

#include "nubix/io/IPClient.h"
#include "nubix/io/IPSocket.h"

namespace nubix {

class IPListener : public IPSocket {
 public:
  static constexpr int DEFAULT_BACKLOG = 128;

  // intr (may be null) passes to the object; without one, accept() can
  // only be ended by its time limit.
  explicit IPListener(const char* logbase, Notifier* intr = nullptr);
  ~IPListener() override;

  // Binds addr:port (port 0: a free port, then read local_port()) and
  // listens; the state becomes LISTENING. 0, or -1 with errno set and an
  // error line naming the address.
  int listen(in_addr_t addr, u_int16_t port, int backlog = DEFAULT_BACKLOG);

  // Waits up to timeout_ms (negative: no limit, 0: only what is pending)
  // for a connection. On success *client is a new connected IPClient
  // (blocking, close-on-exec) that owns client_intr, and the result is 0.
  // Otherwise *client is untouched, client_intr is deleted, and the result
  // is IOTIMEOUT, IOINTR, or IOERROR with errno set. A connection that the
  // peer reset before it was accepted is skipped, not reported.
  int accept(IPClient** client, int timeout_ms = -1, Notifier* client_intr = nullptr);

 private:
  const std::string logbase_;  // log base of the accepted clients
};

}  // namespace nubix

#endif  // NUBIX_IO_IPLISTENER_H
