// SMTP both ways: an SMTPServer on a loopback port hands each message to a
// BasicSMTPHandler that keeps it (refusing mail for one recipient), and an
// SMTPClient sends two messages to it.
#include <arpa/inet.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "nubix/debug/Log.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/SMTPClient.h"
#include "nubix/smtp/SMTPServer.h"

namespace {

// What the handlers of every connection share: they run at the same time,
// each on its connection's thread, so the inbox takes a lock.
struct Inbox {
  std::mutex mu_;
  std::vector<nubix::BasicSMTPMsg> msgs_;
};

class KeepHandler : public nubix::BasicSMTPHandler {
 public:
  explicit KeepHandler(Inbox* inbox) : inbox_(inbox) {}

  // The client gets 250 only after this returns 0: a real program makes
  // the message durable first. 451 asks the client to try again later, a
  // 5xx code refuses for good. msg is valid only during the call.
  int message_recvd(const nubix::BasicSMTPMsg& msg) override {
    for (const std::string& to : msg.to_) {
      if (to == "nobody@example.net") return 550;
    }
    std::lock_guard<std::mutex> l(inbox_->mu_);
    inbox_->msgs_.push_back(msg);
    return 0;
  }

 private:
  Inbox* const inbox_;
};

// One handler per connection, owned by the server, which deletes it when
// the connection ends.
class KeepFactory : public nubix::SMTPHandlerFactory {
 public:
  explicit KeepFactory(Inbox* inbox) : inbox_(inbox) {}
  nubix::SMTPHandler* new_handler(in_addr_t, u_int16_t) override {
    return new KeepHandler(inbox_);
  }

 private:
  Inbox* const inbox_;
};

int send(const char* to, u_int16_t port, nubix::SMTPClient* client) {
  nubix::BasicSMTPMsg msg("alice@example.org", to,
                          "Subject: hello\r\n\r\nA line.\r\n.A line that starts with a dot.\r\n");
  nubix::BasicSMTPSender sender("client.example.org", &msg);
  return client->send(&sender, htonl(INADDR_LOOPBACK), port);
}

}  // namespace

int main() {
  nubix::Log::init("-", nubix::LOG_WARN, "", "/nonexistent");
  Inbox inbox;
  KeepFactory factory(&inbox);
  nubix::SMTPServerParams params;
  params.domain_ = "mx.example.org";
  params.max_message_ = 1 << 20;
  // The factory must outlive the server.
  nubix::SMTPServer server(&factory, params);
  if (server.start(htonl(INADDR_LOOPBACK), 0) != 0) return 1;  // port 0: any free port
  printf("listening on 127.0.0.1:%u\n", server.port());

  nubix::SMTPClient client;
  int r1 = send("bob@example.net", server.port(), &client);
  printf("to bob: %d (%d %s)\n", r1, client.last_code(), client.last_text().c_str());
  int r2 = send("nobody@example.net", server.port(), &client);
  printf("to nobody: %d (%d %s)\n", r2, client.last_code(), client.last_text().c_str());

  server.stop();  // closes open connections with 421 and waits for them
  if (r1 != nubix::SMTPClient::SENT || r2 != nubix::SMTPClient::PERMFAIL) return 1;
  std::lock_guard<std::mutex> l(inbox.mu_);
  if (inbox.msgs_.size() != 1) return 1;
  // The handler sees the text with the dots unstuffed.
  const std::string& text = inbox.msgs_[0].msg_;
  printf("%s", text.c_str());
  return text.find("\n.A line that starts with a dot.") != std::string::npos ? 0 : 1;
}
