/*
 * Runs a loopback TCP listener that misbehaves as an SMTP server in one fixed way per object. An
 * acceptor thread hands each connection to a thread of its own, which plays the attack, then
 * unlists and closes its socket. Waits are polled in slices of up to 100 ms so that the shared
 * stop flag is noticed soon. The mutex guards the list of open sockets, which the destructor uses
 * to cut clients off before it joins the serving threads.
 */
#include "hostile/smtp_hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace mailgauge::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kChunk = 64 * 1024;

// Waits up to 100 ms for `events` on `fd`; the revents, 0 on a time-out.
short PollOnce(int fd, short events) {
  pollfd p{fd, events, 0};
  // poll reports POLLERR and POLLHUP even when not asked for, so a non-zero result may mean a dead
  // peer; the caller's next send or recv tells.
  return poll(&p, 1, 100) > 0 ? p.revents : 0;
}

// Appends whole units, so the result may run past at_least: 76-byte lines up to 65536 bytes give
// 863 lines, 65588 bytes.
std::string Repeat(const std::string& unit, std::size_t at_least) {
  std::string out;
  while (out.size() < at_least) out += unit;
  return out;
}

}  // namespace

HostileSmtpServer::HostileSmtpServer(Attack attack) : attack_(attack) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero here, so bind picks a free one and getsockname writes it back into
  // address.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listen_fd_, 256) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("hostile SMTP server");
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

HostileSmtpServer::~HostileSmtpServer() {
  // The acceptor goes first: once it is joined, nothing adds to threads_, which can then be walked
  // without the lock.
  stop_ = true;
  acceptor_.join();
  {
    // Shutting the sockets down ends pending sends and reads. The lock must be released before the
    // joins, since Serve takes it to finish.
    std::lock_guard lock(mutex_);
    for (const int fd : client_fds_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  close(listen_fd_);
}

std::string HostileSmtpServer::Target() const { return "127.0.0.1:" + std::to_string(port_); }

void HostileSmtpServer::Accept() {
  while (!stop_) {
    if (PollOnce(listen_fd_, POLLIN) == 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    client_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool HostileSmtpServer::Send(int fd, const char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size && !stop_) {
    // Errors and hang-ups go on to send, which can report them; a time-out loops back to look at
    // stop_.
    if ((PollOnce(fd, POLLOUT) & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
    const ssize_t n = send(fd, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
    bytes_sent_ += static_cast<std::uint64_t>(n);
  }
  return done == size;
}

bool HostileSmtpServer::ReadLine(int fd, std::string& pending, std::string& line) {
  while (!stop_) {
    // Looks in pending before reading, since one recv may bring several lines: from "EHLO a",
    // CRLF, "QUIT", CRLF the first call returns "EHLO a" and leaves the rest for the next.
    if (const std::size_t lf = pending.find('\n'); lf != std::string::npos) {
      line = pending.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, lf + 1);
      return true;
    }
    if (PollOnce(fd, POLLIN) == 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  return false;
}

void HostileSmtpServer::Drain(int fd) {
  char buffer[4096];
  while (!stop_) {
    if (PollOnce(fd, POLLIN) == 0) continue;
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) return;
  }
}

void HostileSmtpServer::Serve(int fd) {
  bool reset = false;
  switch (attack_) {
    case Attack::kEndlessLine: {
      const std::string chunk(kChunk, 'x');
      if (Send(fd, "220 ", 4)) {
        while (Send(fd, chunk.data(), chunk.size())) {
        }
      }
      break;
    }
    case Attack::kEndlessReply: {
      // Every line is short and well formed; only the reply never ends.
      const std::string chunk = Repeat("220-" + std::string(70, 'm') + "\r\n", kChunk);
      while (Send(fd, chunk.data(), chunk.size())) {
      }
      break;
    }
    case Attack::kTrickle: {
      const std::string greeting = "220 " + std::string(200, 's') + "\r\n";
      for (const char c : greeting) {
        if (!Send(fd, &c, 1)) break;
        // Ten naps of 100 ms make the second between bytes, and stop_ can cut it short; all 206
        // bytes would take 206 seconds.
        for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(100ms);
      }
      Drain(fd);
      break;
    }
    case Attack::kResetMidReply: {
      const std::string half = "220-hostile.test first line\r\n220 and the sec";
      Send(fd, half.data(), half.size());
      // Gives the client time to read the half reply, as a reset can discard bytes still waiting
      // on its side.
      std::this_thread::sleep_for(50ms);
      reset = true;
      break;
    }
    case Attack::kGarbageAfterStartTls:
    case Attack::kStalledStartTls: {
      const std::string greeting = "220 hostile.test ESMTP\r\n";
      if (!Send(fd, greeting.data(), greeting.size())) break;
      std::string pending, line;
      while (ReadLine(fd, pending, line)) {
        std::string verb = line.substr(0, line.find(' '));
        std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
        if (verb == "STARTTLS") {
          const std::string ready = "220 2.0.0 go ahead\r\n";
          if (attack_ == Attack::kStalledStartTls) {
            if (Send(fd, ready.data(), ready.size())) Drain(fd);
            break;
          }
          // The first garbage rides with the reply, the rest follows it.
          const std::string garbage = Repeat("garbage, not a TLS record\r\n", kChunk);
          const std::string first = ready + garbage.substr(0, 100);
          if (Send(fd, first.data(), first.size())) {
            while (Send(fd, garbage.data(), garbage.size())) {
            }
          }
          break;
        }
        const std::string reply = verb == "EHLO"   ? "250-hostile.test\r\n250 STARTTLS\r\n"
                                  : verb == "QUIT" ? "221 bye\r\n"
                                                   : "250 ok\r\n";
        if (!Send(fd, reply.data(), reply.size()) || verb == "QUIT") break;
      }
      break;
    }
    case Attack::kSilent:
      Drain(fd);
      break;
  }
  // Unlisting and closing share one lock: otherwise the destructor could shut down a descriptor
  // number already reused for something else.
  std::lock_guard lock(mutex_);
  client_fds_.erase(std::find(client_fds_.begin(), client_fds_.end(), fd));
  if (reset) {
    // Linger on with a zero time makes close send RST in place of the orderly FIN.
    const linger abort_on_close{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  close(fd);
  ++closed_;
}

}  // namespace mailgauge::testing
