#pragma once
// A key pair made by the minisign command in a temporary folder, and signatures made with it,
// handed over the way the page and the update manifest hand them over (base64 of the files).
// The command runs on the host (host_command.h): under Wine too, the signer is the real one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "host_command.h"

namespace kl_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class MinisignTool {
 public:
  MinisignTool() {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("kl-minisign-" + std::to_string(random()));
    std::error_code error;
    if (!fs::create_directory(folder_, error)) {
      ADD_FAILURE() << "cannot make " << folder_.string() << ": " << error.message();
      return;
    }
    run("minisign -G -W -p '" + host_path(folder_ / "pub") + "' -s '" + host_path(folder_ / "sec") +
        "'");
    public_key_file = read_file(folder_ / "pub");
  }
  ~MinisignTool() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  MinisignTool(const MinisignTool&) = delete;
  MinisignTool& operator=(const MinisignTool&) = delete;

  // The text of the signature file the command writes for `bytes`: prehashed unless `legacy`.
  std::string sign_file(std::string_view bytes, bool legacy = false,
                        const std::string& trusted_comment = "") const {
    const fs::path message = folder_ / "message";
    const fs::path signature = folder_ / "message.minisig";
    write_file(message, bytes);
    fs::remove(signature);
    std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                          host_path(folder_ / "sec") + "' -m '" + host_path(message) + "' -x '" +
                          host_path(signature) + "'";
    if (!trusted_comment.empty()) command += " -t '" + trusted_comment + "'";
    run(command);
    return read_file(signature);
  }

  // The signature text as the page hands it over.
  std::string sign(std::string_view bytes, bool legacy = false) const {
    return kl::base64_encode(sign_file(bytes, legacy));
  }

  // The update key: base64 of the public-key file.
  std::string key_text() const { return kl::base64_encode(public_key_file); }

  std::string public_key_file;

 private:
  static void run(const std::string& command) {
    const int status = run_host_command(command + " </dev/null >/dev/null 2>&1");
    if (status != 0) ADD_FAILURE() << "failed (" << status << "): " << command;
  }

  fs::path folder_;
};

}  // namespace kl_test
