/*
 * Checks how a router turns a path and query into either a registered pattern or a redirect, and
 * what dispatching a request then answers. The fixture registers a fixed set of patterns whose
 * handlers answer with their own pattern, so a response body tells which handler ran. The routing
 * table calls Route to see the decision alone, while Dispatch drives the same router through a
 * coroutine to see the finished response. The tests outside the fixture build their own router, as
 * they need one without "/" or with registrations that are refused.
 */
#include "http/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace mailgauge::http {
namespace {

namespace asio = boost::asio;

// The coroutine reads `name` from the lambda object, not from its own frame, so the handler has to
// outlive the awaitable it returns.
Handler Named(std::string name) {
  return [name](const Request&, Context&) -> asio::awaitable<Response> {
    Response r;
    r.body = name;
    co_return r;
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/metrics", "/probe", "/healthz", "/", "/config", "/favicon.ico", "/stats/"}) {
      ASSERT_TRUE(router_.Handle(p, Named(p)).ok()) << p;
    }
  }

  Response Dispatch(std::string path, std::string query = "", std::string method = "GET") {
    Request request;
    request.message.method_string(method);
    request.path = std::move(path);
    request.raw_query = std::move(query);
    // A fresh loop for each call: run() returns once the coroutine has finished, so get() does not
    // block, and it rethrows what the coroutine threw. The request and context outlive the
    // coroutine because the loop is drained first.
    asio::io_context io;
    Context context{io.get_executor(), {}};
    auto future = asio::co_spawn(io, router_.Dispatch(request, context), asio::use_future);
    io.run();
    return future.get();
  }

  Router router_;
};

TEST_F(RouterTest, RoutesAndRedirects) {
  struct Case {
    const char* path;
    const char* query;
    const char* pattern;   // nullptr: a redirect
    const char* redirect;  // nullptr: no redirect
  };
  const Case cases[] = {
      {"/probe", "", "/probe", nullptr},
      {"/metrics", "x=1", "/metrics", nullptr},
      {"/", "x=1", "/", nullptr},
      {"/metricsx", "", "/", nullptr},       // no prefix matching for exact routes
      {"/healthz/", "", "/", nullptr},       // nor a subtree for them
      {"/index.html", "", "/", nullptr},
      {"/stats/", "", "/stats/", nullptr},
      {"/stats/a/b", "", "/stats/", nullptr},
      {"/stats", "q=1", nullptr, "/stats/?q=1"},  // the subtree's root without its slash
      {"//probe", "target=a", nullptr, "/probe?target=a"},
      {"/a/./b", "", nullptr, "/a/b"},
      {"/a/../probe", "module=x&target=y", nullptr, "/probe?module=x&target=y"},
      {"/..", "", nullptr, "/"},
      {"/stats//x", "", nullptr, "/stats/x"},
      {"/stats/..", "", nullptr, "/"},
      {"/a b//", "", nullptr, "/a%20b/"},
  };
  for (const auto& c : cases) {
    auto d = router_.Route(c.path, c.query);
    if (c.pattern) {
      // The message is built only when the expectation fails, which is when `redirect` holds a
      // value to dereference.
      EXPECT_FALSE(d.redirect) << c.path << " -> " << *d.redirect;
      ASSERT_TRUE(d.pattern) << c.path;
      EXPECT_EQ(*d.pattern, c.pattern) << c.path;
    } else {
      ASSERT_TRUE(d.redirect) << c.path;
      EXPECT_EQ(*d.redirect, c.redirect) << c.path;
    }
  }
}

TEST_F(RouterTest, DispatchAnswers) {
  EXPECT_EQ(Dispatch("/healthz").body, "/healthz");

  Response moved = Dispatch("/a//b", "x=1");
  EXPECT_EQ(moved.status, 301u);
  EXPECT_EQ(moved.Header("Location"), "/a/b?x=1");
  EXPECT_EQ(moved.body, "<a href=\"/a/b?x=1\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(Dispatch("/a//b", "", "POST").body, "");  // no body for other methods
}

TEST(Router, NotFoundWithoutACatchAll) {
  Router router;
  ASSERT_TRUE(router.Handle("/only", Named("only")).ok());
  // With "/" registered this path would fall to it, as "/index.html" does in the table above.
  EXPECT_FALSE(router.Route("/other", "").pattern);

  Response nf = NotFound();
  EXPECT_EQ(nf.status, 404u);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.Header("X-Content-Type-Options"), "nosniff");
}

TEST(Router, RejectsBadPatterns) {
  Router router;
  ASSERT_TRUE(router.Handle("/probe", Named("a")).ok());
  EXPECT_EQ(router.Handle("/probe", Named("b")).message(), "http: multiple registrations for /probe");
  EXPECT_FALSE(router.Handle("", Named("c")).ok());
  EXPECT_FALSE(router.Handle("metrics", Named("d")).ok());
}

}  // namespace
}  // namespace mailgauge::http
