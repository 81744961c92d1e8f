// The signature check against keys and signatures made by the minisign command: both signature
// algorithms, every flipped bit refused with its sentence, the byte-order mark, the decoding
// sentences, and the strictness of the two file readers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/config.h"
#include "core/signature.h"
#include "server/access_list.h"
#include "server/minisign_tool.h"

namespace {

using kl_test::MinisignTool;

// The signed text used throughout: a one-point access list ending in a line break, small enough to
// flip each of its bits and readable by read_signed_access_list.
const std::string kList =
    "{\"points\": [{\"name\": \"Frankfurt\", \"url\": \"https://fra.example\", \"region\": "
    "\"EU\"}]}\n";

// Reduces a check to "ok" or its exact failure sentence so tests compare wording; the signature
// and key are the base64 text of whole minisign files, as the tests' base64_encode(file) calls
// show.
std::string verdict(std::string_view bytes, std::string_view signature, std::string_view key) {
  const auto result = kl::verify_signed_text(bytes, signature, key);
  return result ? "ok" : result.error();
}

// The lines of a signature file.
std::vector<std::string> lines_of(const std::string& file) {
  // Cuts at '\n' only and drops the break, so a file ending in one gives no empty last entry:
  // "a\nb\n" gives {"a", "b"}.
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < file.size()) {
    const std::size_t end = file.find('\n', pos);
    lines.push_back(file.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Puts a line break after every line, so join_lines(lines_of(f)) rebuilds a file that ended in
// one; tests change one line and rejoin.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Two key pairs shared by the whole suite: tool_ signs and supplies the key checked against,
// other_ supplies signatures made with a different key.
class Signature : public ::testing::Test {
 protected:
  // Made once before the suite's first test and deleted after its last, so every test sees the
  // same two key pairs and the same key ids.
  static void SetUpTestSuite() {
    tool_ = new MinisignTool();
    other_ = new MinisignTool();
  }
  static void TearDownTestSuite() {
    delete tool_;
    delete other_;
  }
  static MinisignTool* tool_;
  static MinisignTool* other_;
};
// Static members need a definition outside the class; they stay null until SetUpTestSuite runs.
MinisignTool* Signature::tool_ = nullptr;
MinisignTool* Signature::other_ = nullptr;

TEST_F(Signature, BothAlgorithmsOfTheCommandAreAccepted) {
  // A binary buffer held in memory, as an update download is, with NUL bytes and a 0xFF.
  std::string download(300000, '\0');
  // Byte i is i*131 mod 256; 131 is odd, so every 256 consecutive bytes take each value once, NUL
  // and 0xFF included (i=1 gives 131, i=2 gives 6).
  for (std::size_t i = 0; i < download.size(); ++i) download[i] = static_cast<char>(i * 131 % 256);

  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // sign_file gives the whole signature file as plain text with the given trusted comment;
    // read_minisign_signature reads it without base64.
    const std::string file = tool_->sign_file(kList, legacy, "timestamp:1 file:list");
    const auto signature = kl::read_minisign_signature(file);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->algorithm,
              legacy ? kl::MinisignAlgorithm::legacy : kl::MinisignAlgorithm::prehashed);
    EXPECT_EQ(signature->trusted_comment, "timestamp:1 file:list");

    EXPECT_EQ(verdict(kList, kl::base64_encode(file), tool_->key_text()), "ok");
    // sign() already returns the signature in the form verdict takes, so unlike the line above it
    // is passed without encoding.
    EXPECT_EQ(verdict(download, tool_->sign(download, legacy), tool_->key_text()), "ok");
  }

  // The key id is the one the command prints in the key's comment.
  const auto key = kl::read_minisign_public_key(tool_->public_key_file);
  ASSERT_TRUE(key) << key.error();
  // The first line of the public-key file is its untrusted comment.
  const std::string comment = lines_of(tool_->public_key_file)[0];
  // The command prints the id as a number, without leading zeros.
  std::string printed = kl::key_id_text(key->key_id);
  // Leading zeros are erased but at least one character is kept: "00AB" loses 2 and gives "AB",
  // while "0000" gives npos, which min caps at 3, leaving "0".
  printed.erase(0, std::min(printed.find_first_not_of('0'), printed.size() - 1));
  EXPECT_EQ(comment, "untrusted comment: minisign public key " + printed);
}

// Bytes received in pieces get the same answer as the whole check over the same bytes, for both
// algorithms (a prehashed signature is hashed on the way, a legacy one over the whole at the end),
// however the bytes are cut, including a piece of nothing.
TEST_F(Signature, BytesReceivedInPiecesGetTheWholeCheck) {
  // 200003 bytes is a multiple of neither piece size, so the last piece is short: 12 pieces of
  // 16384 leave 3395 bytes, and 200 pieces of 997 leave 603.
  std::string download(200003, '\0');
  for (std::size_t i = 0; i < download.size(); ++i) download[i] = static_cast<char>(i * 131 % 256);
  std::string flipped = download;
  // Only the lowest bit of the middle byte changes, so the length stays the same and only the
  // signature check can catch it.
  flipped[download.size() / 2] ^= 0x01;
  const std::string key = tool_->key_text();
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string signature = tool_->sign(download, legacy);
    const struct {
      const char* what;
      std::string bytes;
      std::string signature;
      bool holds;
    } cases[] = {
        {"as signed", download, signature, true},
        {"one bit flipped", flipped, signature, false},
        {"one byte short", download.substr(0, download.size() - 1), signature, false},
        {"one byte more", download + "x", signature, false},
        {"another key's signature", download, other_->sign(download, legacy), false},
        {"a signature that is not base64", download, "%%%", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // check_signed_bytes returns an empty optional when the bytes hold and a fault otherwise, so
      // !whole must equal holds.
      const auto whole = kl::check_signed_bytes(c.bytes, c.signature, key);
      EXPECT_EQ(!whole, c.holds);
      // Three ways to cut: all at once, 16384-byte pieces, and 997-byte pieces that cross every
      // boundary of the other cut.
      for (const std::size_t piece : {c.bytes.size(), std::size_t{1} << 14, std::size_t{997}}) {
        kl::SignedBytesReceiver received(c.signature);
        // A piece of nothing, given before any data, must change neither the bytes kept nor the
        // verdict.
        received.append("");
        // substr clamps at the end of the string, so the last piece is whatever remains.
        for (std::size_t at = 0; at < c.bytes.size(); at += piece)
          received.append(std::string_view(c.bytes).substr(at, piece));
        // The receiver keeps every byte it was given, joined in order, which is what the caller
        // reads once the check holds.
        EXPECT_EQ(received.bytes(), c.bytes);
        const auto fault = received.check(key);
        // ASSERT rather than EXPECT, because the lines after it read through both faults.
        ASSERT_EQ(fault.has_value(), whole.has_value()) << piece;
        if (fault) {
          EXPECT_EQ(fault->step, whole->step);
          EXPECT_EQ(fault->description, whole->description);
        }
        // Asked again, the answer is the same.
        EXPECT_EQ(received.check(key).has_value(), whole.has_value());
      }
    }
  }
}

TEST_F(Signature, TheBuildsUpdateKeyIsAPublicKeyFile) {
  ASSERT_TRUE(kl::app_config().update_key.has_value());
  // The configured update key is the base64 text of a whole public-key file, so it decodes to
  // something read_minisign_public_key takes.
  const auto file = kl::base64_decode(*kl::app_config().update_key);
  ASSERT_TRUE(file) << file.error();
  const auto key = kl::read_minisign_public_key(*file);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(kl::key_id_text(key->key_id), "24BE7BC6317D7E4E");
  // A list signed by another key fails at the key id, before any signature is checked.
  EXPECT_EQ(verdict(kList, tool_->sign(kList), *kl::app_config().update_key),
            "the signature does not match: it was made with the key " +
                kl::key_id_text(kl::read_minisign_public_key(tool_->public_key_file)->key_id) +
                ", not with 24BE7BC6317D7E4E");
}

TEST_F(Signature, EveryFlippedBitIsRefusedWithItsSentence) {
  const std::string not_valid =
      "the signature does not match: the signature is not valid for these bytes";
  const std::string global =
      "the signature does not match: the global signature is not valid for the trusted comment";
  const std::string key = tool_->key_text();
  const std::string key_id =
      kl::key_id_text(kl::read_minisign_public_key(tool_->public_key_file)->key_id);

  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // Both algorithms get every flip below; each file holds the untrusted comment, the signature
    // line, the trusted comment and the global signature line, in that order.
    const std::vector<std::string> lines = lines_of(tool_->sign_file(kList, legacy, "file:list"));
    ASSERT_EQ(lines.size(), 4u);
    // value() throws on a decoding failure; these lines are exactly as the tool wrote them, so
    // both decode.
    const std::string raw = kl::base64_decode(lines[1]).value();
    const std::string raw_global = kl::base64_decode(lines[3]).value();

    // The signature line: the key id (bytes 2 to 9) and the signature (bytes 10 to 73).
    for (std::size_t bit = 16; bit < raw.size() * 8; ++bit) {
      // Bits from 16 on leave the two algorithm bytes alone; the tag is changed separately further
      // down.
      std::string flipped = raw;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      auto changed = lines;
      changed[1] = kl::base64_encode(flipped);
      std::string expected = not_valid;
      // Bits 16 to 79 are bytes 2 to 9, the key id, so the refusal names the flipped id (bit 16
      // flips the low bit of byte 2). From bit 80 the id matches and the signature check itself
      // fails.
      if (bit < 80) {
        kl::MinisignKeyId id{};
        // The id is rebuilt from the 8 flipped bytes at offset 2, the way the refusal will print
        // it.
        std::memcpy(id.data(), flipped.data() + 2, 8);
        expected = "the signature does not match: it was made with the key " + kl::key_id_text(id) +
                   ", not with " + key_id;
      }
      ASSERT_EQ(verdict(kList, kl::base64_encode(join_lines(changed)), key), expected) << bit;
    }

    // The trusted comment: any bit of its ASCII text (a line break would split the file).
    const std::string comment = lines[2];
    // Starts after the prefix: flipping a prefix character makes the file unreadable rather than
    // giving a signature mismatch.
    for (std::size_t at = std::string("trusted comment: ").size(); at < comment.size(); ++at) {
      // Only bits 0 to 6 are flipped, so each character stays below 0x80 and the line stays ASCII
      // text.
      for (int bit = 0; bit < 7; ++bit) {
        auto changed = lines;
        changed[2][at] = static_cast<char>(changed[2][at] ^ (1 << bit));
        // A flip that makes a line break is skipped, because the file would then have five lines.
        if (changed[2][at] == '\n') continue;
        // The trusted comment is covered only by the global signature, so each change gives the
        // global sentence, never the one for the bytes.
        ASSERT_EQ(verdict(kList, kl::base64_encode(join_lines(changed)), key), global)
            << at << " " << bit;
      }
    }

    // The global signature.
    for (std::size_t bit = 0; bit < raw_global.size() * 8; ++bit) {
      std::string flipped = raw_global;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      auto changed = lines;
      changed[3] = kl::base64_encode(flipped);
      // Every bit of the 64-byte global signature gives the global sentence, since the signature
      // over the list is untouched.
      ASSERT_EQ(verdict(kList, kl::base64_encode(join_lines(changed)), key), global) << bit;
    }

    // The list.
    const std::string signature = kl::base64_encode(join_lines(lines));
    ASSERT_EQ(verdict(kList, signature, key), "ok");
    // Every bit of the list itself gives the sentence for the bytes, as do one byte added and one
    // removed below.
    for (std::size_t bit = 0; bit < kList.size() * 8; ++bit) {
      std::string flipped = kList;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      ASSERT_EQ(verdict(flipped, signature, key), not_valid) << bit;
    }
    EXPECT_EQ(verdict(kList + " ", signature, key), not_valid);
    EXPECT_EQ(verdict(kList.substr(0, kList.size() - 1), signature, key), not_valid);
  }

  // The algorithm tag read the other way round: the signature is checked the other way and
  // fails.
  for (const bool legacy : {false, true}) {
    auto lines = lines_of(tool_->sign_file(kList, legacy));
    std::string raw = kl::base64_decode(lines[1]).value();
    // Only the second tag byte is set, so the file still reads but is checked under the other
    // algorithm; the check fails with the sentence for the bytes, not a read error.
    raw[1] = legacy ? 'D' : 'd';
    lines[1] = kl::base64_encode(raw);
    EXPECT_EQ(verdict(kList, kl::base64_encode(join_lines(lines)), key), not_valid);
  }

  // The key: its id, then its Ed25519 bytes.
  const auto key_lines = lines_of(tool_->public_key_file);
  // The raw key line: 2 algorithm bytes, 8 key-id bytes and then the Ed25519 key, 42 bytes in all.
  const std::string raw_key = kl::base64_decode(key_lines[1]).value();
  const std::string signature = tool_->sign(kList);
  // Same split as the signature line, with the roles reversed: for an id flip the sentence names
  // the signature's real id first and the flipped key id second.
  for (std::size_t bit = 16; bit < raw_key.size() * 8; ++bit) {
    std::string flipped = raw_key;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    const std::string changed =
        kl::base64_encode(key_lines[0] + "\n" + kl::base64_encode(flipped) + "\n");
    std::string expected = not_valid;
    if (bit < 80) {
      kl::MinisignKeyId id{};
      std::memcpy(id.data(), flipped.data() + 2, 8);
      expected = "the signature does not match: it was made with the key " + key_id +
                 ", not with " + kl::key_id_text(id);
    }
    // From bit 80 on the ids agree but the key bytes differ, so the check fails for the bytes.
    ASSERT_EQ(verdict(kList, signature, changed), expected) << bit;
  }
}

TEST_F(Signature, AnotherKeyPairIsRefused) {
  const std::string their_id =
      kl::key_id_text(kl::read_minisign_public_key(other_->public_key_file)->key_id);
  const std::string our_id =
      kl::key_id_text(kl::read_minisign_public_key(tool_->public_key_file)->key_id);
  // The refusal names the id the signature carries first and the id of the key given second.
  EXPECT_EQ(verdict(kList, other_->sign(kList), tool_->key_text()),
            "the signature does not match: it was made with the key " + their_id + ", not with " +
                our_id);
}

TEST_F(Signature, AByteOrderMarkAddedAfterSigningIsRefused) {
  const std::string signature = tool_->sign(kList);
  // A UTF-8 byte order mark put before the text that was signed.
  const std::string marked = "\xEF\xBB\xBF" + kList;
  EXPECT_EQ(verdict(kList, signature, tool_->key_text()), "ok");
  EXPECT_EQ(verdict(marked, signature, tool_->key_text()),
            "the signature does not match: the signature is not valid for these bytes");
  // The reader alone would take it.
  EXPECT_TRUE(kl::parse_access_list(marked));
  // Signed with its mark, the same text verifies and reads.
  const auto points = kl::read_signed_access_list(marked, tool_->sign(marked), tool_->key_text());
  ASSERT_TRUE(points) << points.error();
  ASSERT_EQ(points->size(), 1u);
  // The point's URL comes back normalised, with the path slash added.
  EXPECT_EQ((*points)[0].url.href(), "https://fra.example/");
}

TEST_F(Signature, DecodingSentences) {
  const std::string key = tool_->key_text();
  const std::string signature = tool_->sign(kList);
  // Symbol numbers are character codes at an offset in the trimmed text: '!' is 33 at offset 0,
  // and the line break put after 40 key characters is 10 at offset 40.
  const struct {
    const char* what;
    std::string signature;
    std::string key;
    std::string result;
  } cases[] = {
      {"white space around both", " \t\n" + signature + "\r\n ", "\n" + key + " \u3000", "ok"},
      {"key not base64", signature, "!" + key, "not base64: Invalid symbol 33, offset 0."},
      {"key with a line break inside", signature, key.substr(0, 40) + "\n" + key.substr(40),
       "not base64: Invalid symbol 10, offset 40."},
      {"key not text", signature, kl::base64_encode("untrusted comment: \xFF\n"),
       "not text: invalid UTF-8 at byte 19"},
      {"key not a key file", signature, kl::base64_encode("hello"),
       "the key: the public-key file has 1 line, not 2"},
      {"empty key", signature, "", "the key: the public-key file has 0 lines, not 2"},
      {"signature not base64", signature.substr(1), key, "not base64: Invalid padding"},
      {"signature not text", kl::base64_encode("\xC0\x80"), key,
       "not text: invalid UTF-8 at byte 0"},
      {"signature not a signature file", kl::base64_encode(tool_->public_key_file), key,
       "the signature: the signature file has 2 lines, not 4"},
      {"key given as the signature", key, key,
       "the signature: the signature file has 2 lines, not 4"},
      // The key is read first: a broken key is reported even when the signature is broken too.
      {"both broken", "!", "!", "not base64: Invalid symbol 33, offset 0."},
  };
  // The case "key not text" fails at byte 19 because "untrusted comment: " takes bytes 0 to 18.
  // "\xC0\x80" is refused at byte 0, an overlong form that is not UTF-8.
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(kList, c.signature, c.key), c.result) << c.what;
  }
}

TEST_F(Signature, FaultsCarryTheirStep) {
  const std::string key = tool_->key_text();
  const std::string signature = tool_->sign(kList);
  // Maps no fault to -1, so the passing check can be compared like the failing ones.
  const auto step = [](const std::optional<kl::SignatureFault>& fault) {
    return fault ? static_cast<int>(fault->step) : -1;
  };
  EXPECT_EQ(step(kl::check_signed_bytes(kList, signature, key)), -1);
  EXPECT_EQ(step(kl::check_signed_bytes(kList, signature, "*")),
            static_cast<int>(kl::SignatureStep::key_base64));
  EXPECT_EQ(step(kl::check_signed_bytes(kList, "*", key)),
            static_cast<int>(kl::SignatureStep::signature_base64));
  // "\xFF" is valid base64 once encoded, but the decoded byte is not UTF-8, so the fault is at the
  // text step.
  EXPECT_EQ(step(kl::check_signed_bytes(kList, kl::base64_encode("\xFF"), key)),
            static_cast<int>(kl::SignatureStep::signature_text));
  // "x" is text but not a four-line signature file, so the fault is at the signature-reading step.
  EXPECT_EQ(step(kl::check_signed_bytes(kList, kl::base64_encode("x"), key)),
            static_cast<int>(kl::SignatureStep::signature));
  // Well-formed key and signature over other bytes give the mismatch step.
  EXPECT_EQ(step(kl::check_signed_bytes("other", signature, key)),
            static_cast<int>(kl::SignatureStep::mismatch));
}

// The readers take exactly the files the command writes, with either line end, and nothing
// else.
TEST_F(Signature, ReadersAreStrict) {
  const auto key_lines = lines_of(tool_->public_key_file);
  const auto sig_lines = lines_of(tool_->sign_file(kList));
  const std::string& k0 = key_lines[0];
  const std::string& k1 = key_lines[1];
  const std::string& s0 = sig_lines[0];
  const std::string& s1 = sig_lines[1];
  const std::string& s2 = sig_lines[2];
  const std::string& s3 = sig_lines[3];
  // The raw signature line, cut and retagged in the cases below.
  const std::string raw_sig = kl::base64_decode(s1).value();

  // The key line is 42 bytes, written as 56 base64 characters (42 / 3 * 4), so a trailing space
  // sits at offset 56. Only '\n' ends a line, so a lone CR leaves one line.
  const struct {
    const char* what;
    std::string text;
    std::string result;
  } keys[] = {
      {"as written", k0 + "\n" + k1 + "\n", "ok"},
      {"CR LF", k0 + "\r\n" + k1 + "\r\n", "ok"},
      {"no final line end", k0 + "\n" + k1, "ok"},
      {"a blank line after", k0 + "\n" + k1 + "\n\n", "the public-key file has more than 2 lines"},
      {"key line alone", k1 + "\n", "the public-key file has 1 line, not 2"},
      {"comment without its prefix", "comment: x\n" + k1 + "\n",
       "the first line does not begin with \"untrusted comment: \""},
      {"trailing space on the key line", k0 + "\n" + k1 + " \n",
       "the key line is not base64: Invalid symbol 32, offset 56."},
      {"CR alone", k0 + "\r" + k1 + "\n", "the public-key file has 1 line, not 2"},
      {"key line too short", k0 + "\n" + kl::base64_encode(kl::base64_decode(k1)->substr(0, 41)),
       "the key line holds 41 bytes, not 42"},
      {"another algorithm", k0 + "\n" + kl::base64_encode("XY" + kl::base64_decode(k1)->substr(2)),
       "unsupported key algorithm XY"},
      {"the prehash tag on a key",
       k0 + "\n" + kl::base64_encode("ED" + kl::base64_decode(k1)->substr(2)),
       "unsupported key algorithm ED"},
  };
  // Every key text goes through read_minisign_public_key directly, without the base64 wrapping
  // that verdict uses.
  for (const auto& c : keys) {
    const auto key = kl::read_minisign_public_key(c.text);
    EXPECT_EQ(key ? "ok" : key.error(), c.result) << c.what;
  }

  // The signature line is 74 bytes. 84 base64 characters of the global line decode to 63 bytes (84
  // / 4 * 3). A tag byte that is not printable is shown escaped, as "\x01".
  const struct {
    const char* what;
    std::string text;
    std::string result;
  } signatures[] = {
      {"as written", s0 + "\n" + s1 + "\n" + s2 + "\n" + s3 + "\n", "ok"},
      {"CR LF", s0 + "\r\n" + s1 + "\r\n" + s2 + "\r\n" + s3 + "\r\n", "ok"},
      {"no final line end", s0 + "\n" + s1 + "\n" + s2 + "\n" + s3, "ok"},
      {"empty trusted comment", s0 + "\n" + s1 + "\ntrusted comment: \n" + s3, "ok"},
      {"a fifth line", s0 + "\n" + s1 + "\n" + s2 + "\n" + s3 + "\nx",
       "the signature file has more than 4 lines"},
      {"three lines", s0 + "\n" + s1 + "\n" + s2 + "\n", "the signature file has 3 lines, not 4"},
      {"untrusted prefix missing", "x\n" + s1 + "\n" + s2 + "\n" + s3,
       "the first line does not begin with \"untrusted comment: \""},
      {"trusted prefix missing", s0 + "\n" + s1 + "\ntrusted comment:x\n" + s3,
       "the third line does not begin with \"trusted comment: \""},
      {"signature line cut",
       s0 + "\n" + kl::base64_encode(raw_sig.substr(0, 73)) + "\n" + s2 + "\n" + s3,
       "the signature line holds 73 bytes, not 74"},
      {"signature line not base64", s0 + "\n" + s1.substr(1) + "\n" + s2 + "\n" + s3,
       "the signature line is not base64: Invalid padding"},
      {"unknown algorithm",
       s0 + "\n" +
           kl::base64_encode("\x01"
                             "d" +
                             raw_sig.substr(2)) +
           "\n" + s2 + "\n" + s3,
       "unsupported signature algorithm \\x01d"},
      {"global signature cut", s0 + "\n" + s1 + "\n" + s2 + "\n" + s3.substr(0, 84),
       "the global signature line holds 63 bytes, not 64"},
  };
  // Each case is read from plain text by read_minisign_signature, and the exact sentence or "ok"
  // must come back.
  for (const auto& c : signatures) {
    const auto signature = kl::read_minisign_signature(c.text);
    EXPECT_EQ(signature ? "ok" : signature.error(), c.result) << c.what;
  }
}

// The URL-safe alphabet ("-" and "_" for "+" and "/") is not taken for the texts nor for the
// lines inside the files. Each text below is made to hold "+" and "/" in its standard form, which
// is accepted; its URL-safe form is refused.
TEST_F(Signature, OnlyTheStandardAlphabet) {
  // Swaps '+' for '-' and '/' for '_', leaving every other character as it is.
  const auto url_safe = [](std::string text) {
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
  };
  // "xx~~~???" after "untrusted comment: " is written "fn5+Pz8/" in base64, in a group of its own.
  const auto with_comment = [](const std::string& file) {
    return "untrusted comment: xx~~~???" + file.substr(file.find('\n'));
  };
  const std::string key = kl::base64_encode(with_comment(tool_->public_key_file));
  const std::string signature = kl::base64_encode(with_comment(tool_->sign_file(kList)));
  ASSERT_EQ(verdict(kList, signature, key), "ok");

  const auto key_lines = lines_of(tool_->public_key_file);
  const auto sig_lines = lines_of(tool_->sign_file(kList));
  // The line's bytes from `at` on replaced with `bytes`: "\xFB\xFF\xBF" is written "+/+/". The
  // key and signature lines keep their algorithm, and the byte after it is fixed, so nothing
  // before the "+" can be one.
  const auto with_slashes = [](const std::string& line, std::size_t at, const std::string& bytes) {
    std::string raw = kl::base64_decode(line).value();
    raw.replace(at, bytes.size(), bytes);
    return kl::base64_encode(raw);
  };
  // Byte 2 is set to 'A', so bytes 0 to 2 form the first base64 group. The three bytes after it
  // then begin at character 4, matching "offset 4" below. The global line is replaced from byte 0,
  // so its refusal is at offset 0.
  const std::string key_line = with_slashes(key_lines[1], 2, "A\xFB\xFF\xBF");
  const std::string sig_line = with_slashes(sig_lines[1], 2, "A\xFB\xFF\xBF");
  const std::string global_line = with_slashes(sig_lines[3], 0, "\xFB\xFF\xBF");
  const auto read_key = [&](const std::string& line) {
    const auto read = kl::read_minisign_public_key(key_lines[0] + "\n" + line + "\n");
    return read ? "ok" : read.error();
  };
  const auto read_signature = [&](const std::string& line, const std::string& global) {
    const auto read = kl::read_minisign_signature(sig_lines[0] + "\n" + line + "\n" + sig_lines[2] +
                                                  "\n" + global + "\n");
    return read ? "ok" : read.error();
  };
  const struct {
    const char* what;
    // Gives the verdict for the standard form (false) or the URL-safe form (true) of the same
    // text.
    std::function<std::string(bool url_safe)> result;
    std::string refused;
  } cases[] = {
      {"the key text",
       [&](bool safe) { return verdict(kList, signature, safe ? url_safe(key) : key); },
       "not base64: Invalid symbol 45, offset " + std::to_string(key.find('+')) + "."},
      {"the signature text",
       [&](bool safe) { return verdict(kList, safe ? url_safe(signature) : signature, key); },
       "not base64: Invalid symbol 45, offset " + std::to_string(signature.find('+')) + "."},
      {"the key line", [&](bool safe) { return read_key(safe ? url_safe(key_line) : key_line); },
       "the key line is not base64: Invalid symbol 45, offset 4."},
      {"the signature line",
       [&](bool safe) { return read_signature(safe ? url_safe(sig_line) : sig_line, global_line); },
       "the signature line is not base64: Invalid symbol 45, offset 4."},
      {"the global signature line",
       [&](bool safe) {
         return read_signature(sig_line, safe ? url_safe(global_line) : global_line);
       },
       "the global signature line is not base64: Invalid symbol 45, offset 0."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result(false), "ok") << c.what;
    // 45 is the code of '-', the first URL-safe character the decoder meets.
    EXPECT_EQ(c.result(true), c.refused) << c.what;
  }
}

}  // namespace
