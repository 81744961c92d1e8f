// The HTTP client's rules, kept above the backends: schemes, redirects, the time limit across
// them, and the words for a stop. The backend here answers each exchange from a script.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"

namespace kl {
namespace {

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string failure;     // the backend fails with this instead, once the body is refused
  bool sets_stop = false;  // the request's stop flag is set during the exchange, which then fails
};

class ScriptedClient final : public HttpClient {
 public:
  std::map<std::string, Reply> replies;  // by address
  std::vector<std::string> asked;
  std::vector<std::optional<std::chrono::milliseconds>> time_left;
  std::chrono::milliseconds pause{0};      // spent in every exchange
  std::atomic<bool>* stop_flag = nullptr;  // what a reply with `sets_stop` sets

 protected:
  Result<HttpHead> get_impl(const HttpExchange& exchange, const HeadSeen& head_seen,
                            const BodyPiece& body) override {
    asked.push_back(exchange.address.href());
    time_left.push_back(exchange.time_left);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    const auto found = replies.find(exchange.address.href());
    if (found == replies.end()) return fail("could not connect to the server");
    const Reply& reply = found->second;
    if (reply.sets_stop && stop_flag) {
      stop_flag->store(true);
      return fail("Callback aborted");
    }
    HttpHead head{reply.status, "", reply.headers};
    if (!head_seen(head)) return head;
    if (!body(reply.body)) return fail(reply.failure.empty() ? "a write failed" : reply.failure);
    return head;
  }
};

struct Got {
  Result<HttpHead> result = fail("not asked");
  int heads = 0;
  std::string body;
};

Got get(HttpClient& client, const HttpGet& request, bool keep_reading = true) {
  Got got;
  got.result = client.get(
      request,
      [&](const HttpHead&) {
        ++got.heads;
        return true;
      },
      [&](std::string_view piece) {
        got.body += piece;
        return keep_reading;
      });
  return got;
}

HttpGet request_for(const std::string& address) {
  HttpGet request;
  request.address = address;
  return request;
}

Reply redirect(const std::string& location, int status = 302) {
  return Reply{status, {{"location", location}}, "moved", ""};
}

TEST(HttpClientRules, RedirectsAreFollowedOnlyToHttpsAndAtMostTenTimes) {
  ScriptedClient client;
  client.replies = {
      {"http://a.test/up", redirect("https://b.test/a", 301)},
      {"https://b.test/a", redirect("b?n=2", 307)},
      {"https://b.test/b?n=2", Reply{200, {}, "secure final", ""}},
      {"https://b.test/down", redirect("http://a.test/final", 308)},
      {"https://b.test/loop", redirect("/loop")},
      {"https://b.test/odd", redirect("https://b.test:99999/")},
      {"https://b.test/no-location", Reply{302, {}, "stays", ""}},
  };
  const Got up = get(client, request_for("http://a.test/up"));
  ASSERT_TRUE(up.result.ok()) << up.result.error();
  EXPECT_EQ(up.heads, 1);
  EXPECT_EQ(up.body, "secure final");
  EXPECT_EQ(client.asked, (std::vector<std::string>{"http://a.test/up", "https://b.test/a",
                                                    "https://b.test/b?n=2"}));

  const struct {
    std::string address;
    std::string failure;
    std::size_t exchanges;
  } refusals[] = {
      {"https://b.test/down",
       "a redirect to http://a.test/final was refused: only https is followed", 1},
      {"https://b.test/loop", "the server redirected more than 10 times", 11},
      {"https://b.test/odd", "the server redirected to an unusable address: invalid port number",
       1},
      {"ftp://a.test/x", "the address cannot be requested: only http and https are spoken here", 0},
      {"no address", "the address cannot be requested: relative URL without a base", 0},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.address);
    client.asked.clear();
    const Got got = get(client, request_for(c.address));
    ASSERT_FALSE(got.result.ok());
    EXPECT_EQ(got.result.error(), c.failure);
    EXPECT_EQ(got.heads, 0);
    EXPECT_EQ(client.asked.size(), c.exchanges);
  }

  // A redirect status without a Location is the reply itself.
  const Got kept = get(client, request_for("https://b.test/no-location"));
  ASSERT_TRUE(kept.result.ok()) << kept.result.error();
  EXPECT_EQ(kept.result->status, 302);
  EXPECT_EQ(kept.body, "stays");
}

TEST(HttpClientRules, TheTimeLimitBoundsTheWholeRequest) {
  ScriptedClient client;
  client.replies = {{"https://a.test/1", redirect("/2")},
                    {"https://a.test/2", redirect("/3")},
                    {"https://a.test/3", Reply{}}};
  HttpGet request = request_for("https://a.test/1");
  request.time_limit = std::chrono::milliseconds(60000);
  ASSERT_TRUE(get(client, request).result.ok());
  ASSERT_EQ(client.time_left.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.time_left[i].has_value());
    EXPECT_LE(*client.time_left[i], *request.time_limit);
    if (i > 0) {
      EXPECT_LE(*client.time_left[i], *client.time_left[i - 1]);
    }
  }

  // Spent on the way: the next exchange is not begun.
  client.asked.clear();
  client.pause = std::chrono::milliseconds(20);
  request.time_limit = std::chrono::milliseconds(5);
  const Got late = get(client, request);
  ASSERT_FALSE(late.result.ok());
  EXPECT_EQ(late.result.error(), "the request took longer than its limit of 5 milliseconds");
  EXPECT_EQ(client.asked, std::vector<std::string>{"https://a.test/1"});

  // Without a limit the backend is given none.
  client.time_left.clear();
  client.pause = std::chrono::milliseconds(0);
  request.time_limit.reset();
  ASSERT_TRUE(get(client, request).result.ok());
  for (const auto& left : client.time_left) EXPECT_FALSE(left.has_value());
}

TEST(HttpClientRules, StopsAreWordedHereWhateverTheBackendSays) {
  ScriptedClient client;
  client.replies = {{"https://a.test/pkg", Reply{200, {}, "body", "Failure writing output"}}};
  const Got refused = get(client, request_for("https://a.test/pkg"), false);
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.result.error(), "the download was stopped");

  std::atomic<bool> stop{true};
  HttpGet request = request_for("https://a.test/pkg");
  request.stop = &stop;
  client.asked.clear();
  const Got stopped = get(client, request);
  ASSERT_FALSE(stopped.result.ok());
  EXPECT_EQ(stopped.result.error(), "the request was stopped");
  EXPECT_TRUE(client.asked.empty());

  stop = false;
  client.stop_flag = &stop;
  client.replies["https://a.test/slow"] = Reply{200, {}, "", "", true};
  request.address = "https://a.test/slow";
  const Got stopped_meanwhile = get(client, request);
  ASSERT_FALSE(stopped_meanwhile.result.ok());
  EXPECT_EQ(stopped_meanwhile.result.error(), "the request was stopped");

  // A backend's own failure travels unchanged.
  stop = false;
  const Got unreachable = get(client, request_for("https://elsewhere.test/"));
  ASSERT_FALSE(unreachable.result.ok());
  EXPECT_EQ(unreachable.result.error(), "could not connect to the server");
}

}  // namespace
}  // namespace kl
