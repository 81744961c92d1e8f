/*
 * Reads minisign public-key and signature files, checks signatures with libsodium, and reports
 * failures by the step at which they arose. The entry points decode each base64 text, parse it
 * with the strict line readers, and hand the key and signature to verify_hashed. That function
 * checks the key ids, then the signature over the bytes or their BLAKE2b-512 hash, then the global
 * signature. SignedBytesReceiver follows the same path: for a prehashed signature it hashes pieces
 * as they arrive and passes the finished hash in, so verify_hashed does not hash the bytes again.
 */
#include "core/signature.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/base64.h"
#include "core/text.h"

namespace kl {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The decoded key line is two algorithm bytes, eight key-id bytes and the 32-byte key, 42 bytes in
// all; a signature line is 2 + 8 + 64 = 74.
constexpr std::size_t kKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBytes = 2 + 8 + crypto_sign_BYTES;

// The fixed array sizes in the header and the Blake2b512 type below rely on these values, so a
// libsodium with other sizes stops the build.
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);
static_assert(crypto_generichash_BYTES_MAX == 64);

// libsodium must be initialised once before use; sodium_init is safe to call from any thread.
bool sodium_ready() {
  // Initialised on the first call only; a failed sodium_init is remembered, so every later check
  // fails as well instead of retrying.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits a file into its lines. Each line ends with "\n" or "\r\n"; the last line end may be
// missing. Fails when the file does not have exactly `count` lines.
Result<std::vector<std::string_view>> split_lines(std::string_view text, std::size_t count,
                                                  std::string_view what) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  // With count 2, "a\r\nb\n" gives "a" and "b". The loop ends at the end of the text, so a final
  // line end adds no empty line, but "a\nb\n\n" gives a third, empty line and fails.
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    // With no line feed left, the rest of the text is the last line. A carriage return is stripped
    // only before a line feed, so one that ends the text stays in the line.
    std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (lines.size() > count)
      return fail(std::string(what) + " has more than " + std::to_string(count) + " lines");
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  // Empty text yields zero lines and fails here with "has 0 lines, not {count}".
  if (lines.size() < count)
    return fail(std::string(what) + " has " + std::to_string(lines.size()) + " line" +
                (lines.size() == 1 ? "" : "s") + ", not " + std::to_string(count));
  return lines;
}

// The exact size check lets the readers take fixed-width slices of the result without further
// bounds checks.
Result<std::string> decode_line(std::string_view line, std::size_t bytes, std::string_view what) {
  auto decoded = base64_decode(line);
  if (!decoded) return fail(std::string(what) + " is not base64: " + decoded.error());
  if (decoded->size() != bytes)
    return fail(std::string(what) + " holds " + std::to_string(decoded->size()) + " bytes, not " +
                std::to_string(bytes));
  return decoded;
}

// Copies exactly N bytes, so `from` must hold at least N. Callers pass slices whose lengths
// decode_line has already fixed.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

// Shows an unknown algorithm tag readably: printable ASCII stays as it is and any other byte
// becomes \xHH, so the bytes 0x00 0x64 appear as \x00d.
std::string algorithm_text(std::string_view tag) {
  std::string out;
  for (const unsigned char c : tag) {
    if (c >= 0x21 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The offset of the first byte that does not begin a well-formed UTF-8 sequence.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // A decoding error moves one byte, while a genuine U+FFFD moves three, so only a decoding
    // error counts as invalid here.
    if (next_code_point(text, pos) == 0xFFFD && pos - start != 3) return start;
  }
  return std::nullopt;
}

// Key and signature texts: white space at both ends is ignored, then strict base64, then UTF-8.
std::optional<SignatureFault> decode_file_text(std::string_view text, SignatureStep base64_step,
                                               SignatureStep text_step, std::string& out) {
  auto decoded = base64_decode(trim_unicode_white_space_view(text));
  if (!decoded) return SignatureFault{base64_step, decoded.error()};
  if (const auto bad = first_invalid_utf8(*decoded))
    return SignatureFault{text_step, "invalid UTF-8 at byte " + std::to_string(*bad)};
  // `out` is written only on success; after a fault it keeps what it held.
  out = std::move(*decoded);
  return std::nullopt;
}

}  // namespace

// Walks the id from its last byte to its first, two upper-case hex digits per byte, so bytes 01 02
// … 08 give "0807060504030201".
std::string key_id_text(const MinisignKeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0xF];
  }
  return out;
}

Result<MinisignPublicKey> read_minisign_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text, 2, "the public-key file");
  if (!lines) return lines.failure();
  if (!(*lines)[0].starts_with(kUntrustedPrefix))
    return fail("the first line does not begin with \"untrusted comment: \"");
  auto decoded = decode_line((*lines)[1], kKeyBytes, "the key line");
  if (!decoded) return decoded.failure();
  const std::string_view raw = *decoded;
  // Only "Ed" is accepted for a key; a key line tagged "ED" is refused here.
  if (raw.substr(0, 2) != "Ed")
    return fail("unsupported key algorithm " + algorithm_text(raw.substr(0, 2)));
  MinisignPublicKey key;
  // Bytes 2 to 9 are the key id, and the 32 bytes from byte 10 on are the key.
  copy_bytes(key.key_id, raw.substr(2, 8));
  copy_bytes(key.key, raw.substr(10));
  return key;
}

Result<MinisignSignature> read_minisign_signature(std::string_view file_text) {
  auto lines = split_lines(file_text, 4, "the signature file");
  if (!lines) return lines.failure();
  const auto& l = *lines;
  if (!l[0].starts_with(kUntrustedPrefix))
    return fail("the first line does not begin with \"untrusted comment: \"");
  auto decoded = decode_line(l[1], kSignatureBytes, "the signature line");
  if (!decoded) return decoded.failure();
  const std::string_view raw = *decoded;
  MinisignSignature sig;
  // The tag decides how verify_hashed checks the signature: "ED" over the BLAKE2b-512 hash, "Ed"
  // over the bytes themselves. The comparison is case-sensitive.
  if (raw.substr(0, 2) == "ED") {
    sig.algorithm = MinisignAlgorithm::prehashed;
  } else if (raw.substr(0, 2) == "Ed") {
    sig.algorithm = MinisignAlgorithm::legacy;
  } else {
    return fail("unsupported signature algorithm " + algorithm_text(raw.substr(0, 2)));
  }
  copy_bytes(sig.key_id, raw.substr(2, 8));
  copy_bytes(sig.signature, raw.substr(10));
  if (!l[2].starts_with(kTrustedPrefix))
    return fail("the third line does not begin with \"trusted comment: \"");
  // Keeps everything after the prefix untrimmed, since the global signature covers these exact
  // bytes.
  sig.trusted_comment = std::string(l[2].substr(kTrustedPrefix.size()));
  // The global-signature line is a bare 64-byte signature, with no algorithm tag and no key id.
  auto global = decode_line(l[3], crypto_sign_BYTES, "the global signature line");
  if (!global) return global.failure();
  copy_bytes(sig.global_signature, *global);
  return sig;
}

namespace {

using Blake2b512 = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// verify_minisign, with the BLAKE2b-512 hash of `bytes` given when it was already made.
Result<void> verify_hashed(std::string_view bytes, const Blake2b512* hashed,
                           const MinisignSignature& signature, const MinisignPublicKey& key) {
  if (!sodium_ready()) return fail("the cryptography library could not be started");
  // A different key id fails before any cryptography is done, and the failure names both ids in
  // minisign's printed form.
  if (signature.key_id != key.key_id)
    return fail("it was made with the key " + key_id_text(signature.key_id) + ", not with " +
                key_id_text(key.key_id));

  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int verdict = -1;
  if (signature.algorithm == MinisignAlgorithm::prehashed) {
    Blake2b512 hash{};
    // A hash given by the caller is used as it is; otherwise all of `bytes` is hashed here in one
    // unkeyed pass.
    if (hashed) {
      hash = *hashed;
    } else if (crypto_generichash(hash.data(), hash.size(), data, bytes.size(), nullptr, 0) != 0) {
      return fail("the bytes could not be hashed");
    }
    verdict = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                          key.key.data());
  } else {
    verdict =
        crypto_sign_verify_detached(signature.signature.data(), data, bytes.size(), key.key.data());
  }
  if (verdict != 0) return fail("the signature is not valid for these bytes");

  // The global signature covers the 64 signature bytes followed by the trusted comment, which ties
  // the comment to this signature. It is checked only after the main signature holds.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return fail("the global signature is not valid for the trusted comment");
  return {};
}

// check_signed_bytes, with the hash of `bytes` given when it was already made.
std::optional<SignatureFault> check_hashed(std::string_view bytes, const Blake2b512* hashed,
                                           std::string_view signature_text,
                                           std::string_view key_text) {
  // The order decides which step a fault reports. The key is decoded and read in full before the
  // signature text is examined, so when both have faults, the key's fault is reported.
  std::string key_file;
  if (auto fault =
          decode_file_text(key_text, SignatureStep::key_base64, SignatureStep::key_text, key_file))
    return fault;
  const auto key = read_minisign_public_key(key_file);
  if (!key) return SignatureFault{SignatureStep::key, key.error()};

  std::string signature_file;
  if (auto fault = decode_file_text(signature_text, SignatureStep::signature_base64,
                                    SignatureStep::signature_text, signature_file))
    return fault;
  const auto signature = read_minisign_signature(signature_file);
  if (!signature) return SignatureFault{SignatureStep::signature, signature.error()};

  const auto verdict = verify_hashed(bytes, hashed, *signature, *key);
  if (!verdict) return SignatureFault{SignatureStep::mismatch, verdict.error()};
  return std::nullopt;
}

}  // namespace

Result<void> verify_minisign(std::string_view bytes, const MinisignSignature& signature,
                             const MinisignPublicKey& key) {
  return verify_hashed(bytes, nullptr, signature, key);
}

// Maps each step to its prefix; mismatch, and any value outside the listed steps, falls through to
// the last sentence.
std::string SignatureFault::sentence() const {
  switch (step) {
    case SignatureStep::key_base64:
    case SignatureStep::signature_base64:
      return "not base64: " + description;
    case SignatureStep::key_text:
    case SignatureStep::signature_text:
      return "not text: " + description;
    case SignatureStep::key:
      return "the key: " + description;
    case SignatureStep::signature:
      return "the signature: " + description;
    case SignatureStep::mismatch:
      break;
  }
  return "the signature does not match: " + description;
}

std::optional<SignatureFault> check_signed_bytes(std::string_view bytes,
                                                 std::string_view signature_text,
                                                 std::string_view key_text) {
  return check_hashed(bytes, nullptr, signature_text, key_text);
}

// Wraps libsodium's streaming hash state so that the header need not include sodium.h; copying a
// Hash copies the whole state.
struct SignedBytesReceiver::Hash {
  crypto_generichash_state state;
};

// Reads the signature only to learn its algorithm. Any failure here just leaves hash_ empty;
// check() parses the signature text again and reports the fault.
SignedBytesReceiver::SignedBytesReceiver(std::string signature_text)
    : signature_text_(std::move(signature_text)) {
  std::string file;
  if (decode_file_text(signature_text_, SignatureStep::signature_base64,
                       SignatureStep::signature_text, file))
    return;
  const auto signature = read_minisign_signature(file);
  // A legacy signature needs the bytes themselves, so nothing is hashed; the same holds when
  // libsodium could not start.
  if (!signature || signature->algorithm != MinisignAlgorithm::prehashed || !sodium_ready()) return;
  auto hash = std::make_unique<Hash>();
  // The 64-byte output length matches the Blake2b512 array that check() finishes the hash into.
  if (crypto_generichash_init(&hash->state, nullptr, 0, crypto_generichash_BYTES_MAX) != 0) return;
  hash_ = std::move(hash);
}

SignedBytesReceiver::~SignedBytesReceiver() = default;

void SignedBytesReceiver::append(std::string_view piece) {
  // The bytes are always kept whole, because a legacy signature or a failed hash needs them at the
  // end, and bytes() and take() return them.
  bytes_.append(piece);
  // Should the hash ever fail, the check hashes the whole bytes itself at the end.
  if (hash_ &&
      crypto_generichash_update(&hash_->state, reinterpret_cast<const unsigned char*>(piece.data()),
                                piece.size()) != 0)
    hash_.reset();
}

std::optional<SignatureFault> SignedBytesReceiver::check(std::string_view key_text) const {
  if (!hash_) return check_hashed(bytes_, nullptr, signature_text_, key_text);
  // The state is finished on a copy, so a second check gives the same answer.
  Hash finishing = *hash_;
  Blake2b512 hashed{};
  // If finishing the hash fails, the check falls back to hashing bytes_ itself.
  if (crypto_generichash_final(&finishing.state, hashed.data(), hashed.size()) != 0)
    return check_hashed(bytes_, nullptr, signature_text_, key_text);
  return check_hashed(bytes_, &hashed, signature_text_, key_text);
}

// Turns a fault into a Failure whose text is the fault's sentence, such as "the key:
// {description}".
Result<void> verify_signed_text(std::string_view bytes, std::string_view signature_text,
                                std::string_view key_text) {
  if (const auto fault = check_signed_bytes(bytes, signature_text, key_text))
    return fail(fault->sentence());
  return {};
}

}  // namespace kl
