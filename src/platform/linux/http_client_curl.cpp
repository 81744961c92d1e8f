// The HTTP client over libcurl. Certificates are checked against the system's authorities as
// libcurl does by default; no option here touches that.
#include <curl/curl.h>

#include <exception>
#include <memory>

#include "core/text.h"
#include "platform/http_client.h"

namespace kl {
namespace {

struct EasyCloser {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListCloser {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool global_ready() {
  // Once per process, before any thread makes a handle.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// What one transfer collects. The callbacks run inside curl_easy_perform on the caller's thread;
// nothing may unwind through libcurl, so a throw is kept here and the transfer aborted.
struct Transfer {
  const HeadSeen* head_seen = nullptr;
  const BodyPiece* body_piece = nullptr;
  CURL* easy = nullptr;
  HttpHead head;
  bool head_delivered = false;
  bool body_wanted = true;
  bool stopped_by_caller = false;
  std::exception_ptr thrown;

  // Hands the head over once; answers whether the body is wanted.
  bool deliver_head() {
    if (!head_delivered) {
      head_delivered = true;
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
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
      if (!(*t->body_piece)(std::string_view(data, length))) {
        t->stopped_by_caller = true;
        return 0;
      }
    } catch (...) {
      t->thrown = std::current_exception();
      return 0;
    }
    return length;
  }
};

class CurlHttpClient final : public HttpClient {
 protected:
  Result<HttpHead> get_impl(const HttpGet& request, const HeadSeen& head,
                            const BodyPiece& body) override {
    if (!global_ready()) return fail("the HTTP client could not be initialised");
    std::unique_ptr<CURL, EasyCloser> easy(curl_easy_init());
    if (!easy) return fail("the HTTP client could not make a request");
    CURL* e = easy.get();

    curl_slist* raw_list = nullptr;
    bool accept_given = false;
    for (const auto& [name, value] : request.headers) {
      accept_given = accept_given || iequals_ascii(name, "Accept");
      raw_list = curl_slist_append(raw_list, (name + ": " + value).c_str());
    }
    // libcurl adds "Accept: */*" unless told otherwise; only the caller's headers go out.
    if (!accept_given) raw_list = curl_slist_append(raw_list, "Accept:");
    std::unique_ptr<curl_slist, ListCloser> headers(raw_list);

    Transfer transfer;
    transfer.head_seen = &head;
    transfer.body_piece = &body;
    transfer.easy = e;
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(e, CURLOPT_URL, request.address.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed, a few, and never from https down to http.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    if (request.time_limit)
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit->count()));
    if (request.stall_limit) {
      // Slower than one byte a second over the whole period: nothing arrived.
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit->count()));
    }

    if (request.stop) {
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, request.stop);
    }

    const CURLcode code = curl_easy_perform(e);
    if (transfer.thrown) std::rethrow_exception(transfer.thrown);
    if (code == CURLE_WRITE_ERROR && transfer.head_delivered && !transfer.body_wanted)
      return std::move(transfer.head);
    if (transfer.stopped_by_caller) return fail("the download was stopped");
    if (code == CURLE_ABORTED_BY_CALLBACK) return fail("the request was stopped");
    if (code != CURLE_OK) {
      std::string text = error_text[0] ? std::string(error_text) : curl_easy_strerror(code);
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
