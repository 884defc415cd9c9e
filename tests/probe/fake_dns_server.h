// A tiny DNS server on a loopback UDP port for resolver tests: it answers A
// and AAAA questions for the names it was given, NXDOMAIN for others, or
// nothing at all when told to stay silent. It counts the questions it saw.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace mailgauge::testing {

class FakeDnsServer {
 public:
  struct Answers {
    std::vector<std::string> a;     // dotted IPv4 addresses
    std::vector<std::string> aaaa;  // IPv6 addresses
  };

  // `silent`: receive questions but never answer.
  explicit FakeDnsServer(std::map<std::string, Answers> names, bool silent = false);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  // "127.0.0.1:<port>", the form the resolver's test hook takes.
  std::string Address() const;
  int questions() const { return questions_.load(); }

 private:
  void Serve();
  std::string Answer(const std::string& query) const;

  std::map<std::string, Answers> names_;
  bool silent_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

}  // namespace mailgauge::testing
