/*
 * Compares header names without regard to case and builds the stock answers, errors and redirects,
 * as complete Response values that no connection state enters.
 */
#include "http/message.h"

#include <algorithm>

#include <boost/beast/core/string.hpp>

#include "util/frozen_texts.h"
#include "util/quote.h"

namespace mailgauge::http {

namespace {

bool SameName(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  // The view points into message, so it lives no longer than that header; an absent header and an
  // empty one look the same.
  auto it = message.find(name);
  return it == message.end() ? std::string_view() : std::string_view(it->value());
}

void Response::SetHeader(std::string name, std::string value) {
  // Erasing before appending puts a replaced header last in the write order, wherever it stood
  // before.
  std::erase_if(headers, [&](const auto& h) { return SameName(h.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return {};
}

boost::asio::awaitable<Response> Ready(Response response) { co_return response; }

Response PlainError(unsigned status, std::string body) {
  Response response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  response.body = std::move(body);
  return response;
}

Response NotFound() { return PlainError(404, std::string(texts::kNotFoundBody)); }

Response MovedPermanently(std::string location, std::string_view method) {
  Response response;
  response.status = 301;
  if (method == "GET" || method == "HEAD") {
    response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    response.body = "<a href=\"" + util::EscapeHtml(location) + "\">Moved Permanently</a>.\n\n";
  }
  // Location goes first, ahead of any Content-Type. It is moved from only here, after the body has
  // taken its escaped copy.
  response.headers.emplace(response.headers.begin(), "Location", std::move(location));
  return response;
}

}  // namespace mailgauge::http
