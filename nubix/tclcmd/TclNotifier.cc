/*
 * Replaces Tcl's notifier with a per-thread, poll()-based one. Each thread keeps a map of file
 * handlers and an alert pipe; wait_for_event polls the pipe and every handler's descriptor, adds
 * the conditions seen to each handler's ready set, and queues at most one FileEvent per
 * descriptor. file_event_proc runs later, when Tcl services its event queue, and delivers the
 * ready conditions that the handler's current mask still wants.
 */
#include "nubix/tclcmd/TclNotifier.h"

#include <fcntl.h>
#include <poll.h>
#include <tcl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <vector>

#include "nubix/debug/Assert.h"

namespace nubix {

namespace {

// ready accumulates conditions between a poll and delivery; queued keeps a descriptor to one
// pending event.
struct Handler {
  int mask;
  int ready;  // conditions seen but not yet delivered
  bool queued;
  Tcl_FileProc* proc;
  ClientData data;
};

// One waiting thread's state.
struct ThreadState {
  // Both ends are non-blocking, so a full pipe cannot block a writer and draining stops at empty.
  int alert[2];  // Tcl_AlertNotifier() from other threads writes here
  std::map<int, Handler> handlers;
  std::vector<pollfd> fds;  // scratch of wait_for_event()
};

thread_local ThreadState* t_state = nullptr;

// Tcl_Event with the descriptor whose handler is to run. Tcl frees it.
struct FileEvent {
  Tcl_Event header;
  int fd;
};

// Idempotent per thread: a second call returns the existing state.
ClientData init_notifier() {
  if (t_state != nullptr) return t_state;
  ThreadState* st = new ThreadState();
  if (pipe2(st->alert, O_CLOEXEC | O_NONBLOCK) != 0) PANIC("pipe for the Tcl notifier failed");
  t_state = st;
  return st;
}

// Creates the state on first use, so a handler registered before the notifier is initialised on
// this thread still has a map to go in.
ThreadState* state() { return static_cast<ThreadState*>(init_notifier()); }

void finalize_notifier(ClientData data) {
  ThreadState* st = static_cast<ThreadState*>(data);
  if (st == nullptr) return;
  close(st->alert[0]);
  close(st->alert[1]);
  if (t_state == st) t_state = nullptr;
  delete st;
}

void alert_notifier(ClientData data) {
  ThreadState* st = static_cast<ThreadState*>(data);
  if (st == nullptr) return;
  char c = 1;
  // A full pipe already holds a wake-up.
  while (write(st->alert[1], &c, 1) < 0 && errno == EINTR) {
  }
}

// Timers need no work here: the wait bound arrives as wait_for_event's time argument.
void set_timer(const Tcl_Time*) {}

void service_mode_hook(int) {}

// Updating in place keeps ready and queued, so an event already queued is still delivered,
// filtered through the new mask.
void create_file_handler(int fd, int mask, Tcl_FileProc* proc, ClientData data) {
  ThreadState* st = state();
  auto it = st->handlers.find(fd);
  if (it == st->handlers.end()) {
    st->handlers[fd] = Handler{mask, 0, false, proc, data};
  } else {
    it->second.mask = mask;
    it->second.proc = proc;
    it->second.data = data;
  }
}

void delete_file_handler(int fd) {
  ThreadState* st = t_state;
  if (st != nullptr) st->handlers.erase(fd);
}

// Returning 0 leaves the event queued until file events are serviced; 1 lets Tcl free it.
int file_event_proc(Tcl_Event* ev, int flags) {
  if ((flags & TCL_FILE_EVENTS) == 0) return 0;
  int fd = reinterpret_cast<FileEvent*>(ev)->fd;
  ThreadState* st = t_state;
  if (st == nullptr) return 1;
  auto it = st->handlers.find(fd);
  if (it == st->handlers.end()) return 1;  // deleted meanwhile
  Handler& h = it->second;
  // Conditions the mask no longer wants are dropped: ready READABLE|WRITABLE with mask READABLE
  // delivers only READABLE.
  int mask = h.ready & h.mask;
  h.ready = 0;
  h.queued = false;
  // The handler may delete or replace itself: call through copies.
  Tcl_FileProc* proc = h.proc;
  ClientData data = h.data;
  if (mask != 0) proc(data, mask);
  return 1;
}

int wait_for_event(const Tcl_Time* time) {
  ThreadState* st = state();
  int timeout = -1;
  if (time != nullptr) {
    // Rounds up, so {0 s, 1500 us} gives 2 ms rather than a shorter wait; negative times become 0
    // and a null time waits indefinitely.
    long long ms = static_cast<long long>(time->sec) * 1000 + (time->usec + 999) / 1000;
    timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms < 0 ? 0 : ms);
  }
  st->fds.clear();
  st->fds.push_back(pollfd{st->alert[0], POLLIN, 0});
  for (const auto& h : st->handlers) {
    short events = 0;
    if ((h.second.mask & TCL_READABLE) != 0) events |= POLLIN;
    if ((h.second.mask & TCL_WRITABLE) != 0) events |= POLLOUT;
    if ((h.second.mask & TCL_EXCEPTION) != 0) events |= POLLPRI;
    st->fds.push_back(pollfd{h.first, events, 0});
  }
  int n = poll(st->fds.data(), st->fds.size(), timeout);
  // An interrupted poll counts as no event.
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (n == 0) return 0;
  if (st->fds[0].revents != 0) {
    char buf[64];
    while (read(st->alert[0], buf, sizeof(buf)) > 0) {
    }
  }
  for (size_t i = 1; i < st->fds.size(); ++i) {
    const pollfd& p = st->fds[i];
    if (p.revents == 0) continue;
    auto it = st->handlers.find(p.fd);
    if (it == st->handlers.end()) continue;
    if ((p.revents & POLLNVAL) != 0) {
      // Closed without its handler deleted: it could only spin.
      st->handlers.erase(it);
      continue;
    }
    Handler& h = it->second;
    int mask = 0;
    // A hangup or error wakes both readers and writers, so the handler's next read or write meets
    // it.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) mask |= TCL_READABLE;
    if ((p.revents & (POLLOUT | POLLHUP | POLLERR)) != 0) mask |= TCL_WRITABLE;
    if ((p.revents & POLLPRI) != 0) mask |= TCL_EXCEPTION;
    mask &= h.mask;
    if (mask == 0) continue;
    h.ready |= mask;
    // While an event is pending, later conditions only merge into ready.
    if (!h.queued) {
      FileEvent* ev = reinterpret_cast<FileEvent*>(Tcl_Alloc(sizeof(FileEvent)));
      ev->header.proc = file_event_proc;
      ev->header.nextPtr = nullptr;
      ev->fd = p.fd;
      Tcl_QueueEvent(&ev->header, TCL_QUEUE_TAIL);
      h.queued = true;
    }
  }
  return 1;
}

}  // namespace

void TclNotifier::install() {
  Tcl_NotifierProcs procs;
  procs.setTimerProc = set_timer;
  procs.waitForEventProc = wait_for_event;
  procs.createFileHandlerProc = create_file_handler;
  procs.deleteFileHandlerProc = delete_file_handler;
  procs.initNotifierProc = init_notifier;
  procs.finalizeNotifierProc = finalize_notifier;
  procs.alertNotifierProc = alert_notifier;
  procs.serviceModeHookProc = service_mode_hook;
  Tcl_SetNotifier(&procs);
}

}  // namespace nubix
