// The update's HTTP exchange on Windows is not built yet (it is to use WinHTTP): every request
// fails with that sentence, so an update check reports it instead of pretending to look.
#include "platform/http_client.h"

namespace kl {
namespace {

class UnavailableHttpClient final : public HttpClient {
 public:
  Result<HttpHead> get(const HttpGet&, const HeadSeen&, const BodyPiece&) override {
    return fail("this build has no HTTP client for updates");
  }
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() {
  return std::make_unique<UnavailableHttpClient>();
}

}  // namespace kl
