// The setup program's download of the web engine runtime's bootstrapper (packaging/windows/
// setup.nsi): `kl-setup-fetch ADDRESS FILE` fetches ADDRESS into the new file FILE with the
// system's HTTP client (WinHTTP, src/platform/windows/http_client_windows.cpp), the same client
// and rules as the updater's downloads: the system's certificate check, redirects followed to
// https only, a time limit, a stall limit and a size limit. NSIS's own download plug-in speaks
// plain http only, so the setup carries this small program instead.
//
// Ends with status 0 when FILE holds the whole reply; otherwise writes one line saying why to
// standard output (the setup's details list shows it) and ends with status 1, leaving no file.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/url.h"
#include "platform/http_client.h"
#include "platform/installer_launch.h"
#include "platform/windows/wide_text.h"

namespace {

// The bootstrapper is a few megabytes; the limits leave room and still end a stalled or endless
// reply.
constexpr std::uint64_t kLargestDownload = std::uint64_t{64} << 20;
constexpr std::chrono::minutes kTimeLimit{5};
constexpr std::chrono::seconds kStallLimit{30};

int fail_with(const std::string& text) {
  std::fputs(("the runtime's installer was not downloaded: " + text + "\n").c_str(), stdout);
  std::fflush(stdout);
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  if (argc != 3) return fail_with("usage: kl-setup-fetch ADDRESS FILE");
  const std::string address = kl::windows::narrow(argv[1]);
  const std::filesystem::path file(argv[2]);
  const auto url = kl::parse_url(address);
  if (!url) return fail_with("the address is not usable: " + url.error());
  if (url->scheme != "https") return fail_with("only https is used: " + kl::loggable_href(*url));

  kl::HttpGet request;
  request.address = address;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.time_limit = kTimeLimit;
  request.stall_limit = kStallLimit;
  request.body_limit = kLargestDownload;
  std::string body;
  int status = 0;
  auto client = kl::make_http_client();
  auto head = client->get(
      request,
      [&](const kl::HttpHead& seen) {
        status = seen.status;
        return seen.status >= 200 && seen.status <= 299;
      },
      [&](std::string_view piece) {
        body.append(piece);
        return true;
      });
  if (!head) return fail_with(head.error());
  if (status < 200 || status > 299) {
    return fail_with("the server answered " + std::to_string(status) + " " + head->reason);
  }
  // Only a Windows program is ever run: a page in its place (a portal's, a proxy's) is not.
  if (body.rfind("MZ", 0) != 0) return fail_with("the reply is not a Windows program");
  if (auto written = kl::installer::write_new_file(file, body); !written) {
    return fail_with("could not write " + kl::windows::narrow(file.wstring()) + ": " +
                     written.error());
  }
  return 0;
}
