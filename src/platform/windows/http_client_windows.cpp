// The HTTP client over WinHTTP, in its asynchronous mode: the caller's thread issues each step and
// waits for its completion, so it can give up on the time limit, the stall limit or the stop flag
// while a step is pending (closing the request handle cancels it). Certificates are checked by
// the system as WinHTTP does by default; no security flag is set here. Each exchange is with one
// address: WinHTTP follows no redirect (the portable client does).
#include <windows.h>
// After windows.h:
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/text.h"
#include "core/url.h"
#include "platform/http_client.h"
#include "platform/windows/wide_text.h"

namespace kl {
namespace {

using Clock = std::chrono::steady_clock;

// The stop flag is looked at least this often while a step is pending.
constexpr auto kStopLook = std::chrono::milliseconds(1000);

struct InternetCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

// What a refused certificate was refused for, from the flags of the secure-failure notice.
std::string certificate_failure(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
    return "the server's certificate is not issued by a trusted authority";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    return "the server's certificate is for another name";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
    return "the server's certificate has expired or is not valid yet";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED)
    return "the server's certificate has been revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT)
    return "the server's certificate is not valid";
  return "the secure connection to the server failed";
}

// WinHTTP's errors in words; the system's message table has none for most of them.
std::string winhttp_error_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server's name could not be resolved";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection to the server was reset or closed";
    case ERROR_WINHTTP_TIMEOUT:
      return "the server did not answer in time";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "the secure connection to the server failed";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return certificate_failure(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA);
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return certificate_failure(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID);
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return certificate_failure(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID);
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return certificate_failure(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED);
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return certificate_failure(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT);
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's reply is not valid HTTP";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the address cannot be requested";
    default:
      break;
  }
  return "the HTTP exchange failed: " + windows::error_text(code);
}

// One step's completion, as the status callback saw it.
struct Completion {
  DWORD status = 0;  // WINHTTP_CALLBACK_STATUS_...
  DWORD value = 0;   // bytes available or read
  DWORD error = 0;   // for WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
};

// Shared by the caller's thread and WinHTTP's threads. The callback holds it through a heap
// copy of the shared pointer, released when WinHTTP says the request handle is closing, so a
// late callback after the caller has gone finds it still alive.
struct Exchange {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<Completion> completion;
  DWORD secure_failure = 0;

  void complete(const Completion& done) {
    {
      std::lock_guard<std::mutex> held(lock);
      completion = done;
    }
    changed.notify_all();
  }
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* holder = reinterpret_cast<std::shared_ptr<Exchange>*>(context);
  if (!holder) return;
  Exchange& exchange = **holder;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && length >= sizeof(DWORD)) {
        std::lock_guard<std::mutex> held(exchange.lock);
        exchange.secure_failure = *static_cast<const DWORD*>(info);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      exchange.complete({status, 0, 0});
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      exchange.complete({status, info ? *static_cast<const DWORD*>(info) : 0, 0});
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      exchange.complete({status, length, 0});
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      exchange.complete({status, 0, result ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR});
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete holder;
      break;
    default:
      break;
  }
}

// The limits of one get(), and the moment something last arrived.
struct Limits {
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> time_limit;
  std::optional<std::chrono::seconds> stall_limit;
  Clock::time_point last_activity = Clock::now();
  const std::atomic<bool>* stop = nullptr;
};

// One request handle with its exchange: issues the steps and waits for each.
class Request {
 public:
  Request(HINTERNET connection, const std::wstring& target, bool secure)
      : exchange_(std::make_shared<Exchange>()) {
    // The target is already escaped by the URL parser: sent as given.
    handle_.reset(WinHttpOpenRequest(connection, L"GET", target.c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     WINHTTP_FLAG_ESCAPE_DISABLE |
                                         WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                                         (secure ? WINHTTP_FLAG_SECURE : 0)));
    if (!handle_) {
      error_ = GetLastError();
      return;
    }
    // The callback first: once the context is set, only its closing notice frees the holder.
    if (WinHttpSetStatusCallback(handle_.get(), &on_status,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                     WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                                     WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      error_ = GetLastError();
      handle_.reset();
      return;
    }
    auto* holder = new std::shared_ptr<Exchange>(exchange_);
    DWORD_PTR pointer = reinterpret_cast<DWORD_PTR>(holder);
    if (!WinHttpSetOption(handle_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &pointer, sizeof pointer)) {
      error_ = GetLastError();
      delete holder;
      handle_.reset();
      return;
    }
    context_ = pointer;
  }

  // The context the callback knows the request by; the send step is given it again, since the
  // system takes the send's context as the request's from then on.
  DWORD_PTR context() const { return context_; }

  HINTERNET get() const { return handle_.get(); }
  explicit operator bool() const { return static_cast<bool>(handle_); }
  // Without a request: the error code of the call that failed to make it.
  DWORD error() const { return error_; }

  // Waits for the pending step's completion, looking at the limits and the stop flag meanwhile.
  // A limit reached or a stop closes the request, which cancels the step.
  Result<Completion> wait(Limits& limits) {
    std::unique_lock<std::mutex> held(exchange_->lock);
    for (;;) {
      // Worded as a stop by HttpClient::get.
      if (limits.stop && limits.stop->load()) return abandon(held, "the stop flag is set");
      if (exchange_->completion) {
        const Completion done = *exchange_->completion;
        exchange_->completion.reset();
        const DWORD secure = exchange_->secure_failure;
        held.unlock();
        limits.last_activity = Clock::now();
        if (done.status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
          if (done.error == ERROR_WINHTTP_SECURE_FAILURE && secure != 0)
            return fail(certificate_failure(secure));
          return fail(winhttp_error_text(done.error));
        }
        return done;
      }
      const auto now = Clock::now();
      if (limits.deadline && now >= *limits.deadline)
        return abandon(held, time_limit_failure(*limits.time_limit));
      if (limits.stall_limit && now - limits.last_activity >= *limits.stall_limit)
        return abandon(held, "nothing arrived from the server for " +
                                 std::to_string(limits.stall_limit->count()) + " seconds");
      auto until = now + kStopLook;
      if (limits.deadline) until = std::min(until, *limits.deadline);
      if (limits.stall_limit) until = std::min(until, limits.last_activity + *limits.stall_limit);
      exchange_->changed.wait_until(held, until);
    }
  }

 private:
  Result<Completion> abandon(std::unique_lock<std::mutex>& held, std::string text) {
    held.unlock();
    handle_.reset();
    return fail(std::move(text));
  }

  std::shared_ptr<Exchange> exchange_;
  Internet handle_;
  DWORD_PTR context_ = 0;
  DWORD error_ = ERROR_SUCCESS;
};

// The status line's reason and the headers, from the raw head WinHTTP keeps.
void read_head(HINTERNET request, HttpHead& head) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    head.status = static_cast<int>(status);
  size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return;
  raw.resize(size / sizeof(wchar_t));
  // Header text is ASCII by the protocol: each character is kept as one byte.
  std::string text;
  text.reserve(raw.size());
  for (wchar_t c : raw) text += static_cast<char>(c);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    read_head_line(rest.substr(0, end), head);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
}

class WinHttpClient final : public HttpClient {
 protected:
  Result<HttpHead> get_impl(const HttpExchange& exchange, const HeadSeen& head_seen,
                            const BodyPiece& body) override {
    const HttpGet& request = exchange.request;
    Limits limits;
    limits.time_limit = request.time_limit;
    if (exchange.time_left) limits.deadline = Clock::now() + *exchange.time_left;
    limits.stall_limit = request.stall_limit;
    limits.stop = request.stop;

    // The user's proxy settings where the system offers them (Windows 8.1 and later), else
    // those set for WinHTTP.
    Internet session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                 WINHTTP_FLAG_ASYNC));
    if (!session)
      session.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session) return fail("the HTTP client could not be initialised");
    // The limits are kept here; WinHTTP's own would end a wait the caller allows.
    WinHttpSetTimeouts(session.get(), 0, 0, 0, 0);

    const Url& address = exchange.address;
    const std::string host = address.connect_host();
    const auto port = address.port_or_default();
    const std::wstring wide_host = windows::widen(host);
    Internet connection(
        WinHttpConnect(session.get(), wide_host.c_str(), port ? *port : INTERNET_DEFAULT_PORT, 0));
    if (!connection) {
      const DWORD error = GetLastError();
      return fail(winhttp_error_text(error));
    }
    Request call(connection.get(), windows::widen(address.pathname() + address.search()),
                 address.scheme == "https");
    if (!call) return fail(winhttp_error_text(call.error()));

    // No cookies, no redirects of WinHTTP's own, no credentials offered to anyone.
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    if (!WinHttpSetOption(call.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features) ||
        !WinHttpSetOption(call.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon))
      return fail(winhttp_error_text(GetLastError()));

    for (const auto& [name, value] : request.headers) {
      const std::wstring line = windows::widen(name + ": " + value);
      if (!WinHttpAddRequestHeaders(call.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        const DWORD error = GetLastError();
        return fail("the header " + name + " cannot be sent: " + winhttp_error_text(error));
      }
    }

    if (!WinHttpSendRequest(call.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                            0, 0, call.context()))
      return fail(winhttp_error_text(GetLastError()));
    if (auto sent = call.wait(limits); !sent) return sent.failure();
    if (!WinHttpReceiveResponse(call.get(), nullptr))
      return fail(winhttp_error_text(GetLastError()));
    if (auto headers = call.wait(limits); !headers) return headers.failure();

    HttpHead head;
    read_head(call.get(), head);
    if (!head_seen(head)) return head;

    // A reply that has no body by its status, or comes in chunks, announces no length to keep.
    const bool sized = head.status != 204 && head.status != 304 && (head.status / 100) != 1 &&
                       !header_value(head, "Transfer-Encoding");
    const std::uint64_t announced = sized ? announced_length(head).value_or(0) : 0;
    std::uint64_t received = 0;
    std::string buffer;
    for (;;) {
      if (!WinHttpQueryDataAvailable(call.get(), nullptr))
        return fail(winhttp_error_text(GetLastError()));
      auto available = call.wait(limits);
      if (!available) return available.failure();
      if (available->value == 0) break;
      buffer.resize(std::min<DWORD>(available->value, 1 << 20));
      if (!WinHttpReadData(call.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr))
        return fail(winhttp_error_text(GetLastError()));
      auto read = call.wait(limits);
      if (!read) return read.failure();
      if (read->value == 0) break;
      received += read->value;
      // Worded as the caller's stop by HttpClient::get.
      if (!body(std::string_view(buffer.data(), read->value))) return fail("the body was refused");
    }
    // A connection closed before the announced end is a broken download, not a short one.
    if (received < announced)
      return fail("the connection closed after " + std::to_string(received) + " of " +
                  std::to_string(announced) + " bytes");
    return head;
  }
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() {
  return std::make_unique<WinHttpClient>();
}

}  // namespace kl
