// The shell's download and signature check of an update, alone, for bench/update_bench.py: the
// same updater, HTTP client and verifier the shell uses, on one package. Prints one JSON line:
// the time taken, the progress calls made, and the process's memory before (idle) and at its
// peak (VmHWM) during the download and check.
//
// usage: kl-update-download <package address> <signature (base64)> <update key (base64)>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/http_client.h"
#include "platform/zip_reader.h"
#include "update/updater.h"

namespace {

// A line of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <address> <signature> <key>\n", argv[0]);
    return 2;
  }
  auto address = kl::parse_url(argv[1]);
  if (!address) return 2;
  auto http = kl::make_http_client();
  auto zip = kl::make_zip_reader();
  kl::update::UpdaterSettings settings;
  settings.product_name = "Kestia Lumetra";
  settings.running = kl::update::parse_version("0.1.20").value();
  settings.update_key = argv[3];
  kl::update::Updater updater(*http, *zip, settings);
  kl::update::Update update{"0.1.20",        "0.1.21", std::nullopt,   std::nullopt,
                            address.value(), argv[2],  address.value()};

  const long idle = status_kib("VmRSS:");
  int download_calls = 0;
  int other_calls = 0;
  const auto started = std::chrono::steady_clock::now();
  auto file = updater.download_and_verify(update, {}, [&](const std::string& progress) {
    if (progress.find("\"download\"") != std::string::npos)
      ++download_calls;
    else
      ++other_calls;
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long peak = status_kib("VmHWM:");
  std::printf(
      "{\"ok\":%s,\"error\":\"%s\",\"seconds\":%.4f,\"download_calls\":%d,\"other_calls\":%d,"
      "\"idle_kib\":%ld,\"peak_kib\":%ld,\"bytes\":%zu}\n",
      file ? "true" : "false", file ? "" : file.error().c_str(), seconds, download_calls,
      other_calls, idle, peak, file ? file->size() : std::size_t{0});
  return file ? 0 : 1;
}
