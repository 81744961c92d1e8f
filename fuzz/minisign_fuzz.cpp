// clang-format off
// Run: bash fuzz/signature_seeds.sh build-fuzz/minisign-seeds build-fuzz/list-seeds && cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DKL_FUZZ=ON -DKL_SANITIZE=ON -DKL_TESTS=OFF && cmake --build build-fuzz --target minisign_fuzz && mkdir -p build-fuzz/minisign-corpus && build-fuzz/minisign_fuzz -max_total_time=180 -dict=fuzz/minisign.dict build-fuzz/minisign-corpus build-fuzz/minisign-seeds
// clang-format on
//
// Any input, read as a public-key file and as a signature file: reading never crashes, every
// description is valid UTF-8, and whatever reads back is the same when written out in the
// command's own layout and read again. The whole check over the input as bytes, signature text
// and key text never crashes and answers one of its sentences.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/signature.h"
#include "core/text.h"

namespace {

template <std::size_t N>
std::string bytes_of(const std::array<std::uint8_t, N>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string key_file(const kl::MinisignPublicKey& key) {
  return "untrusted comment: key\n" +
         kl::base64_encode("Ed" + bytes_of(key.key_id) + bytes_of(key.key)) + "\n";
}

std::string signature_file(const kl::MinisignSignature& sig) {
  const std::string tag = sig.algorithm == kl::MinisignAlgorithm::prehashed ? "ED" : "Ed";
  return "untrusted comment: signature\n" +
         kl::base64_encode(tag + bytes_of(sig.key_id) + bytes_of(sig.signature)) +
         "\ntrusted comment: " + sig.trusted_comment + "\n" +
         kl::base64_encode(bytes_of(sig.global_signature)) + "\n";
}

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto key = kl::read_minisign_public_key(input);
  if (key) {
    const auto again = kl::read_minisign_public_key(key_file(*key));
    if (!again || again->key_id != key->key_id || again->key != key->key)
      fault("a key does not read back");
  } else if (!kl::is_valid_utf8(key.error())) {
    fault("a key description is not UTF-8");
  }

  const auto sig = kl::read_minisign_signature(input);
  if (sig) {
    const auto again = kl::read_minisign_signature(signature_file(*sig));
    if (!again || again->algorithm != sig->algorithm || again->key_id != sig->key_id ||
        again->signature != sig->signature || again->trusted_comment != sig->trusted_comment ||
        again->global_signature != sig->global_signature)
      fault("a signature does not read back");
    if (key) (void)kl::verify_minisign(input, *sig, *key);
  } else if (!kl::is_valid_utf8(sig.error())) {
    fault("a signature description is not UTF-8");
  }

  // The whole check, the input split in three at its first two NUL bytes.
  const std::size_t a = input.find('\0');
  const std::size_t b = a == std::string_view::npos ? a : input.find('\0', a + 1);
  const std::string_view bytes = input.substr(0, a);
  const std::string_view signature_text =
      a == std::string_view::npos ? input : input.substr(a + 1, b - a - 1);
  const std::string_view key_text = b == std::string_view::npos ? input : input.substr(b + 1);
  const auto verdict = kl::verify_signed_text(bytes, signature_text, key_text);
  if (!verdict) {
    const std::string& text = verdict.error();
    if (!text.starts_with("not base64: ") && !text.starts_with("not text: ") &&
        !text.starts_with("the key: ") && !text.starts_with("the signature: ") &&
        !text.starts_with("the signature does not match: "))
      fault("an unknown sentence");
    if (!kl::is_valid_utf8(text)) fault("a sentence is not UTF-8");
  }
  return 0;
}
