// A hostile SMTP server on a loopback port: every connection meets one
// attack, chosen when the server is made, and the attack goes on until the
// client gives up (closes or resets) or the server is destroyed.
//
//   HostileSmtpServer server(HostileSmtpServer::Attack::kEndlessLine);
//   ... probe server.Target() ...
//   server.BytesSent();  // how much of the attack the client took in
//
// Each connection is served on a thread of its own, so many probes can meet
// the attack at once. For tests only; its methods may be called from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mailgauge::testing {

class HostileSmtpServer {
 public:
  enum class Attack {
    kEndlessLine,         // "220 " and then bytes without a line feed, forever
    kEndlessReply,        // a multi-line greeting of short lines that never ends
    kTrickle,             // a greeting at one byte per second
    kResetMidReply,       // half a greeting, then a reset (RST)
    kGarbageAfterStartTls,  // a good session up to "220" to STARTTLS, then garbage, forever
    kStalledStartTls,     // "220" to STARTTLS, then silence: the handshake never ends
    kSilent,              // accepts and never sends a byte (no greeting, no TLS)
  };

  explicit HostileSmtpServer(Attack attack);
  ~HostileSmtpServer();
  HostileSmtpServer(const HostileSmtpServer&) = delete;
  HostileSmtpServer& operator=(const HostileSmtpServer&) = delete;

  std::string Target() const;
  // Bytes written to clients so far, over all connections.
  std::uint64_t BytesSent() const { return bytes_sent_.load(); }
  int connections() const { return connections_.load(); }
  // Connections whose client has gone (closed or reset).
  int closed() const { return closed_.load(); }

 private:
  void Accept();
  void Serve(int fd);
  // Sends all of `bytes` unless the client goes or the server stops first.
  bool Send(int fd, const char* bytes, std::size_t size);
  // Reads one line from the client (without its CRLF); false when it goes.
  bool ReadLine(int fd, std::string& pending, std::string& line);
  // Waits until the client goes or the server stops, reading and dropping
  // whatever it sends.
  void Drain(int fd);

  const Attack attack_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> closed_{0};
  std::mutex mutex_;
  std::vector<int> client_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace mailgauge::testing
