// The HTTP client's exchanges over libcurl, one address each: libcurl follows no redirect (the
// portable client does). Certificates are checked against the system's authorities as libcurl
// does by default; no option here touches that. libcurl is loaded at the first exchange
// (curl_library.h).
#include <exception>
#include <memory>

#include "core/text.h"
#include "platform/http_client.h"
#include "platform/linux/curl_library.h"

namespace kl {
namespace {

struct EasyCloser {
  const CurlLibrary* curl;
  void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};
struct ListCloser {
  const CurlLibrary* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

// What one transfer collects. The callbacks run inside curl_easy_perform on the caller's thread;
// nothing may unwind through libcurl, so a throw is kept here and the transfer aborted.
struct Transfer {
  const CurlLibrary* curl = nullptr;
  const HeadSeen* head_seen = nullptr;
  const BodyPiece* body_piece = nullptr;
  CURL* easy = nullptr;
  HttpHead head;
  bool head_delivered = false;
  bool body_wanted = true;
  std::exception_ptr thrown;

  // Hands the head over once; answers whether the body is wanted.
  bool deliver_head() {
    if (!head_delivered) {
      head_delivered = true;
      long code = 0;
      curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      head.status = static_cast<int>(code);
      body_wanted = (*head_seen)(head);
    }
    return body_wanted;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    try {
      read_head_line(line, t->head);
    } catch (...) {
      t->thrown = std::current_exception();
      return 0;
    }
    return length;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* stop = static_cast<const std::atomic<bool>*>(self);
    return stop->load() ? 1 : 0;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t length = size * count;
    try {
      if (!t->deliver_head()) return 0;  // not wanted: ends the transfer, not a failure
      if (!(*t->body_piece)(std::string_view(data, length))) return 0;
    } catch (...) {
      t->thrown = std::current_exception();
      return 0;
    }
    return length;
  }
};

class CurlHttpClient final : public HttpClient {
 protected:
  Result<HttpHead> get_impl(const HttpExchange& exchange, const HeadSeen& head,
                            const BodyPiece& body) override {
    const HttpGet& request = exchange.request;
    auto loaded = curl_library();
    if (!loaded) return loaded.failure();
    const CurlLibrary* curl = loaded.value();
    std::unique_ptr<CURL, EasyCloser> easy(curl->easy_init(), EasyCloser{curl});
    if (!easy) return fail("the HTTP client could not make a request");
    CURL* e = easy.get();

    curl_slist* raw_list = nullptr;
    bool accept_given = false;
    for (const auto& [name, value] : request.headers) {
      accept_given = accept_given || iequals_ascii(name, "Accept");
      raw_list = curl->slist_append(raw_list, (name + ": " + value).c_str());
    }
    // libcurl adds "Accept: */*" unless told otherwise; only the caller's headers go out.
    if (!accept_given) raw_list = curl->slist_append(raw_list, "Accept:");
    std::unique_ptr<curl_slist, ListCloser> headers(raw_list, ListCloser{curl});

    Transfer transfer;
    transfer.curl = curl;
    transfer.head_seen = &head;
    transfer.body_piece = &body;
    transfer.easy = e;
    char error_text[CURL_ERROR_SIZE] = {};

    const std::string address = exchange.address.href();
    curl->easy_setopt(e, CURLOPT_URL, address.c_str());
    curl->easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl->easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl->easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl->easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl->easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl->easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    if (exchange.time_left)
      curl->easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(exchange.time_left->count()));
    if (request.stall_limit) {
      // Slower than one byte a second over the whole period: nothing arrived.
      curl->easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl->easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit->count()));
    }

    if (request.stop) {
      curl->easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
      curl->easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      curl->easy_setopt(e, CURLOPT_XFERINFODATA, request.stop);
    }

    const CURLcode code = curl->easy_perform(e);
    if (transfer.thrown) std::rethrow_exception(transfer.thrown);
    if (code == CURLE_WRITE_ERROR && transfer.head_delivered && !transfer.body_wanted)
      return std::move(transfer.head);
    if (code != CURLE_OK) {
      std::string text = error_text[0] ? std::string(error_text) : curl->easy_strerror(code);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      return fail(std::move(text));
    }
    // A reply without a body (204, or an empty one) ends here.
    transfer.deliver_head();
    return std::move(transfer.head);
  }
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() {
  return std::make_unique<CurlHttpClient>();
}

}  // namespace kl
