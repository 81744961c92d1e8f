// The WinHTTP client against real web servers on 127.0.0.1 (tests/support/https_server.py),
// started by run_with_web_servers.sh outside Wine: plain http, https with a certificate of the
// test authority that the system's bundle holds in the run's own mount namespace, and https
// with a certificate of an authority nobody trusts. Each is told what to answer through its
// routes file and logs every request it sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One of the servers, named by the variables KL_WEB_{NAME}_PORT, _ROUTES and _LOG (the files as
// Windows paths).
class WebServer {
 public:
  // A missing variable reads as an empty string, so atoi gives a port of 0 and running() reports
  // false; the fixture then skips instead of failing.
  explicit WebServer(const std::string& name) {
    const auto value = [&name](const char* what) {
      const char* found = std::getenv(("KL_WEB_" + name + "_" + what).c_str());
      return std::string(found ? found : "");
    };
    port_ = std::atoi(value("PORT").c_str());
    routes_ = value("ROUTES");
    log_ = value("LOG");
    // Only the server named PLAIN speaks http; TRUSTED, STRANGER and any other name are taken as
    // https.
    scheme_ = name == "PLAIN" ? "http" : "https";
  }

  bool running() const { return port_ > 0; }
  // The https servers' certificates name 127.0.0.1 and localhost; Wine's check of the name
  // matches only names, not addresses, in a certificate.
  std::string origin() const {
    return scheme_ + (scheme_ == "https" ? "://localhost:" : "://127.0.0.1:") +
           std::to_string(port_);
  }

  void set_routes(const json& routes) const {
    // The routes are written to a sibling file and then renamed over the real one. The server
    // therefore finds either the old document or the new one, never a half-written file.
    std::ofstream out(routes_ + ".new", std::ios::binary);
    out << routes.dump();
    // Closing flushes the stream before the rename, so the renamed file holds the whole document.
    out.close();
    fs::rename(routes_ + ".new", routes_);
  }

  std::vector<json> requests() const {
    std::vector<json> seen;
    // Each non-empty line of the log is one JSON object. A missing log gives an empty vector, and
    // a malformed line makes json::parse throw, which fails the test.
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) seen.push_back(json::parse(line));
    return seen;
  }

  // The paths asked for since the log was last cleared.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    // Every logged request is expected to carry a "path" string; its value is converted to
    // std::string as it is pushed.
    for (const auto& request : requests()) out.push_back(request["path"]);
    return out;
  }
  // The temporary stream, opened with trunc, empties the log (or creates it) and closes at once.
  void clear_log() const { std::ofstream(log_, std::ios::trunc); }

 private:
  std::string scheme_;
  int port_ = 0;
  std::string routes_;
  std::string log_;
};

// What one get() handed over.
struct Got {
  // Holds a failure until get() stores what the client answered.
  Result<HttpHead> result = fail("not asked");
  // Counts the head callbacks. The tests expect exactly 1 on success, and 0 when the get failed
  // before any head was handed over: a refused redirect, a refused connection, or an untrusted
  // certificate.
  int heads = 0;
  HttpHead head;
  // The body pieces in the order the client delivered them; body() joins them back together.
  std::vector<std::string> pieces;
  std::string body() const {
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return all;
  }
};

// Each call makes a fresh client, so no connection state carries from one case to the next.
// want_body is what the head callback answers: false asks for the body to be skipped, as in the
// /big case. keep_reading is what every piece callback answers: false stops the download after the
// first piece.
Got get(HttpGet request, bool want_body = true, bool keep_reading = true) {
  auto client = make_http_client();
  Got got;
  got.result = client->get(
      request,
      [&](const HttpHead& head) {
        ++got.heads;
        got.head = head;
        return want_body;
      },
      [&](std::string_view piece) {
        got.pieces.emplace_back(piece);
        return keep_reading;
      });
  return got;
}

// Only these two headers are set. The first test checks that exactly these reach the server, apart
// from Host and Connection.
HttpGet request_for(const std::string& address) {
  HttpGet request;
  request.address = address;
  request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", "kl-test/1.0"}};
  return request;
}

class HttpClientWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the plain server is required; the two https servers are optional and are checked
    // through have_https().
    if (!plain.running()) GTEST_SKIP() << "run under run_with_web_servers.sh";
    for (const WebServer* server : {&plain, &trusted, &stranger})
      if (server->running()) {
        // Every running server starts with no routes and an empty log, so paths() and requests()
        // see only this test's requests.
        server->set_routes(json::object());
        server->clear_log();
      }
  }
  bool have_https() const { return trusted.running() && stranger.running(); }

  WebServer plain{"PLAIN"};
  WebServer trusted{"TRUSTED"};
  WebServer stranger{"STRANGER"};
};

TEST_F(HttpClientWindows, HandsOverTheHeadAndTheBodyAsItArrives) {
  std::string body;
  for (int i = 0; body.size() < 300000; ++i) body += "line " + std::to_string(i) + "\n";
  plain.set_routes({{"/pkg",
                     {{"status", 203},
                      {"reason", "Fine Here"},
                      {"headers", {{"X-Kind", "two words"}, {"Cache-Control", "no-store"}}},
                      {"body", body},
                      {"pieces", 8192}}}});
  const Got got = get(request_for(plain.origin() + "/pkg?x=1%20y"));
  ASSERT_TRUE(got.result.ok()) << got.result.error();
  EXPECT_EQ(got.heads, 1);
  EXPECT_EQ(got.head.status, 203);
  EXPECT_EQ(got.head.reason, "Fine Here");
  const auto& headers = got.head.headers;
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      std::pair<std::string, std::string>("X-Kind", "two words")),
            headers.end());
  // The Content-Length must match the body's size exactly, which also shows that the headers are
  // handed over as the server sent them.
  EXPECT_NE(
      std::find(headers.begin(), headers.end(),
                std::pair<std::string, std::string>("Content-Length", std::to_string(body.size()))),
      headers.end());
  EXPECT_EQ(got.result->status, 203);
  EXPECT_EQ(got.body(), body);
  EXPECT_GT(got.pieces.size(), 1u) << "the body arrived in one piece";

  // One GET with the path as given, the caller's headers, and nothing of the client's own but
  // the connection's.
  const auto seen = plain.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "/pkg?x=1%20y");
  std::vector<std::pair<std::string, std::string>> sent;
  // The log keeps each header as a [name, value] pair. Host and Connection are dropped, and the
  // rest are sorted so that header order does not matter; the expected list is already in sorted
  // order.
  for (const auto& header : seen[0]["headers"]) {
    const std::string name = header[0];
    if (name != "Host" && name != "Connection") sent.emplace_back(name, header[1]);
  }
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Accept", "application/octet-stream"}, {"User-Agent", "kl-test/1.0"}};
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, expected) << seen[0].dump();
}

TEST_F(HttpClientWindows, RepliesWithoutABodyAndBodiesNotWanted) {
  plain.set_routes({{"/none", {{"status", 204}}},
                    {"/missing", {{"status", 404}, {"body", "not here"}}},
                    {"/big", {{"body", std::string(100000, 'b')}}}});
  struct Case {
    std::string path;
    bool want_body;
    int status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{"/none", true, 204, ""},
                                         {"/missing", true, 404, "not here"},
                                         {"/big", false, 200, ""}}) {
    SCOPED_TRACE(c.path);
    // Only the /big case passes want_body = false. It must still succeed with status 200 and no
    // pieces.
    const Got got = get(request_for(plain.origin() + c.path), c.want_body);
    ASSERT_TRUE(got.result.ok()) << got.result.error();
    EXPECT_EQ(got.heads, 1);
    EXPECT_EQ(got.head.status, c.status);
    EXPECT_EQ(got.result->status, c.status);
    EXPECT_EQ(got.body(), c.body);
  }
}

TEST_F(HttpClientWindows, FailsWhenTheExchangeBreaksOrALimitIsReached) {
  const std::string body(1000, 'x');
  // /cut and /stall share a 1000-byte body with stall_after 10. The "closed mid-body" case expects
  // the connection to close after 10 of its 1000 bytes.
  plain.set_routes({
      {"/hang", {{"hang", 8}}},
      {"/stall", {{"body", body}, {"stall_after", 10}, {"stall_seconds", 8}}},
      {"/cut", {{"body", body}, {"stall_after", 10}, {"stall_seconds", 0}}},
      {"/pkg", {{"body", body}}},
  });
  std::atomic<bool> stop{false};
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::chrono::milliseconds> time_limit;
    std::optional<std::chrono::seconds> stall_limit;
    bool set_stop;
    bool keep_reading;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"time limit",
       "/hang",
       std::chrono::milliseconds(700),
       {},
       false,
       true,
       "the request took longer than its limit of 700 milliseconds"},
      {"stall",
       "/stall",
       {},
       std::chrono::seconds(1),
       false,
       true,
       "nothing arrived from the server for 1 seconds"},
      {"stop flag", "/hang", {}, {}, true, true, "the request was stopped"},
      {"closed mid-body",
       "/cut",
       {},
       {},
       false,
       true,
       "the connection closed after 10 of 1000 bytes"},
      {"body refused by the caller", "/pkg", {}, {}, false, false, "the download was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpGet request = request_for(plain.origin() + c.path);
    request.time_limit = c.time_limit;
    request.stall_limit = c.stall_limit;
    // The stop flag is reset on every pass and handed to every case, not only to the one that sets
    // it, so an earlier case cannot leave it raised.
    stop = false;
    request.stop = &stop;
    std::thread stopper;
    // After 500 ms the stopper raises the flag, while /hang is still holding back its answer.
    if (c.set_stop)
      stopper = std::thread([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop = true;
      });
    const Got got = get(request, true, c.keep_reading);
    // The join comes before the assertions. A failed ASSERT returns from the test, and destroying
    // a joinable std::thread would call std::terminate.
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(got.result.ok());
    EXPECT_EQ(got.result.error(), c.failure);
  }
  // Nothing listens here.
  const Got refused = get(request_for("http://127.0.0.1:1/x"));
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.result.error(), "could not connect to the server");
  EXPECT_EQ(refused.heads, 0);
}

TEST_F(HttpClientWindows, RedirectsAreFollowedOnlyToHttps) {
  plain.set_routes({{"/to-plain", {{"status", 302}, {"headers", {{"Location", "/final"}}}}},
                    {"/final", {{"body", "plain final"}}}});
  const Got down = get(request_for(plain.origin() + "/to-plain"));
  ASSERT_FALSE(down.result.ok());
  EXPECT_EQ(down.result.error(),
            "a redirect to " + plain.origin() + "/final was refused: only https is followed");
  EXPECT_EQ(down.heads, 0);
  // The server logged only the first request, so the refused redirect was never fetched.
  EXPECT_EQ(plain.paths(), std::vector<std::string>{"/to-plain"});

  if (!have_https()) GTEST_SKIP() << "no https servers: run inside tests/support/with-test-ca.sh";
  plain.clear_log();
  // This is a chain across both servers. Plain /up answers 301 to trusted /a. /a answers 307 with
  // the relative "b?n=2", which resolves against /a to /b?n=2. Only the final answer's head
  // reaches the caller.
  plain.set_routes(
      {{"/up", {{"status", 301}, {"headers", {{"Location", trusted.origin() + "/a"}}}}},
       {"/final", {{"body", "plain final"}}}});
  trusted.set_routes({
      {"/a", {{"status", 307}, {"headers", {{"Location", "b?n=2"}}}}},
      {"/b", {{"status", 200}, {"reason", "OK"}, {"body", "secure final"}}},
      {"/down", {{"status", 308}, {"headers", {{"Location", plain.origin() + "/final"}}}}},
      {"/loop", {{"status", 302}, {"headers", {{"Location", "/loop"}}}}},
  });
  const Got up = get(request_for(plain.origin() + "/up"));
  ASSERT_TRUE(up.result.ok()) << up.result.error();
  EXPECT_EQ(up.heads, 1);
  EXPECT_EQ(up.head.status, 200);
  EXPECT_EQ(up.body(), "secure final");
  EXPECT_EQ(trusted.paths(), (std::vector<std::string>{"/a", "/b?n=2"}));

  // A redirect from https back down to http is refused just the same. Plain's log still holds only
  // /up from the chain above, which shows that /final was never asked for.
  const Got refused = get(request_for(trusted.origin() + "/down"));
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.result.error(),
            "a redirect to " + plain.origin() + "/final was refused: only https is followed");
  EXPECT_TRUE(plain.paths() == std::vector<std::string>{"/up"});

  // /loop redirects to itself; the client gives up once it has followed more than 10 redirects.
  const Got loop = get(request_for(trusted.origin() + "/loop"));
  ASSERT_FALSE(loop.result.ok());
  EXPECT_EQ(loop.result.error(), "the server redirected more than 10 times");
}

TEST_F(HttpClientWindows, HttpsTrustsTheSystemsAuthoritiesOnly) {
  if (!have_https()) GTEST_SKIP() << "no https servers: run inside tests/support/with-test-ca.sh";
  // Both https servers get the same route, so the only difference between them is the authority
  // that issued their certificate.
  for (const WebServer* server : {&trusted, &stranger})
    server->set_routes({{"/latest.json", {{"body", "{\"version\":\"1.0.0\"}"}}}});
  const Got good = get(request_for(trusted.origin() + "/latest.json"));
  ASSERT_TRUE(good.result.ok()) << good.result.error();
  EXPECT_EQ(good.body(), "{\"version\":\"1.0.0\"}");

  const Got bad = get(request_for(stranger.origin() + "/latest.json"));
  ASSERT_FALSE(bad.result.ok());
  // Windows says why in the secure-failure notice; Wine reports only that the channel failed.
  const std::vector<std::string> refusals = {
      "the server's certificate is not issued by a trusted authority",
      "the secure connection to the server failed"};
  EXPECT_NE(std::find(refusals.begin(), refusals.end(), bad.result.error()), refusals.end())
      << bad.result.error();
  EXPECT_EQ(bad.heads, 0);
  // The stranger logged nothing, because the secure handshake failed before any request was sent.
  EXPECT_TRUE(stranger.requests().empty());
}

}  // namespace
}  // namespace kl
