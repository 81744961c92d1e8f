#pragma once
// The update key's signature check, used for the access-point list and for update downloads.
//
// The key and the signatures are the text files of the minisign tool, each handed over as the
// standard base64 of the whole file. The readers are strict: a public-key file is exactly an
// "untrusted comment: " line and the key line; a signature file exactly an "untrusted comment: "
// line, the signature line, a "trusted comment: " line and the global-signature line. Lines end
// with "\n" or "\r\n"; the last line end may be missing; nothing may follow. Every cryptographic
// step is libsodium's (Ed25519, BLAKE2b-512).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kl {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};  // Ed25519 public key
};

// "Ed" signs the bytes themselves (the legacy form); "ED" signs their BLAKE2b-512 hash.
enum class MinisignAlgorithm { legacy, prehashed };

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::prehashed;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as the minisign tool prints it: 16 upper-case hex digits, last byte first.
[[nodiscard]] std::string key_id_text(const MinisignKeyId& id);

// Reads the text of a minisign public-key file. The failure text describes the fault.
[[nodiscard]] Result<MinisignPublicKey> read_minisign_public_key(std::string_view file_text);

// Reads the text of a minisign signature file. The failure text describes the fault.
[[nodiscard]] Result<MinisignSignature> read_minisign_signature(std::string_view file_text);

// Checks a signature over bytes held in memory: the key ids match, the signature holds over the
// bytes (or over their BLAKE2b-512 hash for "ED"), and the global signature holds over the
// signature followed by the trusted comment. The failure text describes the first fault.
[[nodiscard]] Result<void> verify_minisign(std::string_view bytes,
                                           const MinisignSignature& signature,
                                           const MinisignPublicKey& key);

// The step of the whole check at which it failed, for callers that sort failures into kinds
// (the installer tells an undecodable signature from a wrong one).
enum class SignatureStep {
  key_base64,        // the key text is not base64
  key_text,          // the decoded key is not UTF-8
  key,               // the decoded key is not a minisign public-key file
  signature_base64,  // the signature text is not base64
  signature_text,    // the decoded signature is not UTF-8
  signature,         // the decoded signature is not a minisign signature file
  mismatch,          // the signature does not hold for these bytes with this key
};

struct SignatureFault {
  SignatureStep step;
  std::string description;  // the decoder's, reader's or verifier's own words

  // The sentence people see:
  //   "not base64: {description}"                 key_base64, signature_base64
  //   "not text: {description}"                   key_text, signature_text
  //   "the key: {description}"                    key
  //   "the signature: {description}"              signature
  //   "the signature does not match: {description}"  mismatch
  [[nodiscard]] std::string sentence() const;
};

// The whole check, in this order: the key text (white space at both ends ignored, then strict
// base64, then UTF-8, then the public-key file), the signature text the same way, then
// verify_minisign over `bytes`. `bytes` are taken exactly as given: nothing is trimmed and a
// byte-order mark is part of what was signed. Nothing when the signature holds.
[[nodiscard]] std::optional<SignatureFault> check_signed_bytes(std::string_view bytes,
                                                               std::string_view signature_text,
                                                               std::string_view key_text);

// Bytes that arrive in pieces, kept whole for check_signed_bytes' check. When the signature they
// are to be checked with is a prehashed one, they are hashed as they arrive, so the check makes no
// second pass over them; a legacy signature signs the bytes themselves and is checked over the
// whole of them at the end. Either way nothing is accepted before check() has seen every byte.
class SignedBytesReceiver {
 public:
  // `signature_text` as check_signed_bytes takes it. A text that does not read as a prehashed
  // signature only means no hashing on the way: check() then finds what is wrong with it.
  explicit SignedBytesReceiver(std::string signature_text);
  ~SignedBytesReceiver();
  SignedBytesReceiver(const SignedBytesReceiver&) = delete;
  SignedBytesReceiver& operator=(const SignedBytesReceiver&) = delete;

  void reserve(std::size_t size) { bytes_.reserve(size); }
  void append(std::string_view piece);
  [[nodiscard]] const std::string& bytes() const { return bytes_; }
  [[nodiscard]] std::string take() && { return std::move(bytes_); }

  // check_signed_bytes over everything appended, with the same steps and faults.
  [[nodiscard]] std::optional<SignatureFault> check(std::string_view key_text) const;

 private:
  struct Hash;
  std::string signature_text_;
  std::string bytes_;
  std::unique_ptr<Hash> hash_;  // only for a prehashed signature
};

// The same check, answering with the fault's sentence.
[[nodiscard]] Result<void> verify_signed_text(std::string_view bytes,
                                              std::string_view signature_text,
                                              std::string_view key_text);

}  // namespace kl
