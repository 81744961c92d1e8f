#pragma once
// A key pair made by the minisign command in a temporary folder, and signatures made with it,
// handed over the way the page and the update manifest hand them over (base64 of the files).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/base64.h"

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
    std::string pattern = (fs::temp_directory_path() / "kl-minisign-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    folder_ = pattern;
    run("minisign -G -W -p " + (folder_ / "pub").string() + " -s " + (folder_ / "sec").string());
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
    std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                          (folder_ / "sec").string() + " -m " + message.string() + " -x " +
                          signature.string();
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
    const int status = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
    if (status != 0) ADD_FAILURE() << "failed (" << status << "): " << command;
  }

  fs::path folder_;
};

}  // namespace kl_test
