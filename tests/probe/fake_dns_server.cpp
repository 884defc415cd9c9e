/*
 * Runs a one-socket UDP responder on its own thread. The constructor binds the socket and learns
 * its port before starting the thread; the thread then waits for packets, counts them and passes
 * each to a function that builds the reply as raw DNS bytes. Only the stop flag and the question
 * counter change once the thread runs, and both are atomic. The destructor stops the thread before
 * it closes the socket.
 */
#include "fake_dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace mailgauge::testing {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;

// DNS numbers go high byte first: 0x8180 is appended as 81 80.
void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

}  // namespace

FakeDnsServer::FakeDnsServer(std::map<std::string, Answers> names, bool silent)
    : names_(std::move(names)), silent_(silent) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so the system picks a free one and getsockname reads it back. Servers
  // in parallel tests therefore do not collide.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("fake DNS server");
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  // Started last, because Serve uses the socket and the other members from its first moment.
  thread_ = std::thread([this] { Serve(); });
}

FakeDnsServer::~FakeDnsServer() {
  stop_ = true;
  // Serve looks at the stop flag at least every 100 ms while idle, so the join is short. Closing
  // the socket earlier could pull it away from a poll in progress.
  thread_.join();
  close(fd_);
}

std::string FakeDnsServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeDnsServer::Serve() {
  char buffer[1500];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    // A DNS header is 12 bytes; anything shorter is dropped and not counted. Longer packets count
    // even when the server stays silent.
    if (n < 12) continue;
    ++questions_;
    if (silent_) continue;
    const std::string reply = Answer(std::string(buffer, static_cast<std::size_t>(n)));
    if (!reply.empty()) {
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
    }
  }
}

// Builds the whole reply to one query, or returns an empty string for a truncated question, which
// the caller leaves unanswered.
std::string FakeDnsServer::Answer(const std::string& query) const {
  // One question: QNAME labels from byte 12, then QTYPE and QCLASS.
  std::size_t pos = 12;
  std::string name;
  while (pos < query.size() && query[pos] != 0) {
    // The unsigned cast keeps a length byte above 127 from turning into a huge size.
    const auto label = static_cast<std::size_t>(static_cast<unsigned char>(query[pos]));
    if (pos + 1 + label > query.size()) return {};
    if (!name.empty()) name += '.';
    name += query.substr(pos + 1, label);
    pos += 1 + label;
  }
  // pos stands on the zero byte that ends the name; that byte, the type and the class make five.
  // For "mx.test" the labels take 3 + 5 bytes, so pos is 20 and the question ends at 25.
  if (pos + 5 > query.size()) return {};
  const std::size_t question_end = pos + 5;
  const auto type = static_cast<std::uint16_t>(static_cast<unsigned char>(query[pos + 1]) << 8 |
                                               static_cast<unsigned char>(query[pos + 2]));
  // An exact match: the names given to the server need the query's letter case and no trailing
  // dot.
  const auto it = names_.find(name);

  // Stays empty for a known name without records of the requested type, which gives a reply with
  // no error and no answers, unlike an unknown name.
  std::vector<std::string> rdata;
  if (it != names_.end()) {
    if (type == kTypeA) {
      for (const std::string& a : it->second.a) {
        in_addr v4{};
        inet_pton(AF_INET, a.c_str(), &v4);
        // inet_pton already stores network byte order, so the bytes are copied as they are.
        rdata.emplace_back(reinterpret_cast<const char*>(&v4), 4);
      }
    } else if (type == kTypeAaaa) {
      for (const std::string& a : it->second.aaaa) {
        in6_addr v6{};
        inet_pton(AF_INET6, a.c_str(), &v6);
        rdata.emplace_back(reinterpret_cast<const char*>(&v6), 16);
      }
    }
  }
  std::string out = query.substr(0, 2);                // ID
  Put16(out, it == names_.end() ? 0x8183 : 0x8180);    // response, RD, RA; NXDOMAIN or no error
  Put16(out, 1);                                       // QDCOUNT
  Put16(out, static_cast<std::uint16_t>(rdata.size()));  // ANCOUNT
  Put16(out, 0);
  Put16(out, 0);
  // Repeats only the question. Additional records in the query are left out, in line with the two
  // zero counts above.
  out += query.substr(12, question_end - 12);
  for (const std::string& data : rdata) {
    // The two top bits mark a pointer and the rest is offset 12, where the question's name starts
    // right after the header.
    Put16(out, 0xc00c);  // the name: a pointer to the question's
    Put16(out, type);
    Put16(out, 1);  // IN
    // The upper half of the 32-bit TTL; the next line adds the lower half.
    Put16(out, 0);
    Put16(out, 60);  // TTL
    Put16(out, static_cast<std::uint16_t>(data.size()));
    out += data;
  }
  return out;
}

}  // namespace mailgauge::testing
