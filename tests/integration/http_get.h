// A blocking HTTP/1.1 client for process tests: one request per connection
// to 127.0.0.1, with a receive time-out so a hung server fails the test.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace mailgauge::testing {

struct HttpAnswer {
  int status = 0;  // 0: no answer (connection failed or closed)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

HttpAnswer Fetch(std::uint16_t port, const std::string& target, const std::string& method = "GET",
                 const std::map<std::string, std::string>& headers = {});

}  // namespace mailgauge::testing
