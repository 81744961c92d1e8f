// The long argument text of a window's bridge, put together from pieces or taken whole from a
// file, without an engine.
#include <gtest/gtest.h>

#include <string>

#include "platform/bridge_call.h"
#include "platform/bridge_link.h"

namespace kl {
namespace {

BridgePiece piece(std::string_view token, std::uint64_t index, std::uint64_t units,
                  std::string_view text) {
  return {token, index, units, text};
}

// The link with its wait for a claim seen instead of timed.
class Link final : public BridgeLink {
 public:
  using BridgeLink::BridgeLink;
  bool waiting = false;  // a timer would run
  int waits = 0;         // how often it was (re)started

 protected:
  void wait_for_claim_impl() override {
    waiting = true;
    ++waits;
  }
  void stop_waiting_impl() override { waiting = false; }
};

TEST(BridgeLink, PiecesInTurnMakeTheCallsText) {
  Link link(100);
  EXPECT_EQ(link.take_piece(piece("t1", 0, 9, "abc")), nullptr);
  EXPECT_EQ(link.take_piece(piece("t1", 1, 9, "def")), nullptr);
  auto text = link.assembled("t1", "ghi", "save");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "abcdefghi");
  // Handed over: nothing stays under way for the next call.
  EXPECT_FALSE(link.assembled("t1", "", "save").ok());
}

TEST(BridgeLink, APieceOutOfTurnOrOfAnotherCallEndsTheText) {
  const struct {
    const char* what;
    BridgePiece second;
    bool dropped;  // the text under way is gone
  } cases[] = {
      {"a piece skipped", piece("t1", 2, 9, "x"), true},
      {"another call's piece", piece("t2", 1, 9, "x"), false},
      {"no token", BridgePiece{std::nullopt, 1, 9, "x"}, false},
      {"no text", BridgePiece{"t1", 1, 9, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    Link link(100);
    ASSERT_EQ(link.take_piece(piece("t1", 0, 9, "abc")), nullptr) << c.what;
    EXPECT_STREQ(link.take_piece(c.second), kBridgeUnreadable) << c.what;
    EXPECT_EQ(link.assembled("t1", "", "save").ok(), !c.dropped) << c.what;
  }
}

TEST(BridgeLink, NoTextGrowsBeyondTheLargest) {
  Link link(5);
  // Announced too long: refused at once.
  EXPECT_STREQ(link.take_piece(piece("t1", 0, 6, "")), kArgumentsTooLarge);
  // Grown too long: refused, and nothing kept.
  EXPECT_EQ(link.take_piece(piece("t2", 0, 5, "abc")), nullptr);
  EXPECT_STREQ(link.take_piece(piece("t2", 1, 5, "def")), kArgumentsTooLarge);
  EXPECT_STREQ(link.take_piece(piece("t2", 2, 5, "g")), kBridgeUnreadable);
  // Too long with the call's own last part.
  ASSERT_EQ(link.take_piece(piece("t3", 0, 5, "abcd")), nullptr);
  auto text = link.assembled("t3", "ef", "save");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), arguments_failure(kArgumentsTooLarge, "save"));
}

TEST(BridgeLink, ATextReadFromAFileIsTakenUnlessDroppedMeanwhile) {
  Link link(100);
  const auto at = link.generation();
  link.take_text(at, "t1", "whole");
  auto text = link.assembled("t1", "", "save");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "whole");

  const auto before = link.generation();
  link.drop();  // the window showed another document while the file was read
  link.take_text(before, "t2", "late");
  EXPECT_FALSE(link.assembled("t2", "", "save").ok());
}

TEST(BridgeLink, ATextWaitsForItsClaimOnlyWhileUnderWay) {
  Link link(100);
  ASSERT_EQ(link.take_piece(piece("t1", 0, 9, "abc")), nullptr);
  EXPECT_TRUE(link.waiting);
  ASSERT_EQ(link.take_piece(piece("t1", 1, 9, "def")), nullptr);
  EXPECT_EQ(link.waits, 2);  // each piece starts the wait anew
  ASSERT_TRUE(link.assembled("t1", "ghi", "save").ok());
  EXPECT_FALSE(link.waiting);

  link.take_text(link.generation(), "t2", "whole");
  EXPECT_TRUE(link.waiting);
  link.drop();  // the time is up, or another document shows
  EXPECT_FALSE(link.waiting);
  EXPECT_FALSE(link.assembled("t2", "", "save").ok());
  // A refused piece leaves nothing waiting.
  EXPECT_STREQ(link.take_piece(piece("t3", 0, 101, "")), kArgumentsTooLarge);
  EXPECT_FALSE(link.waiting);
}

TEST(BridgeLink, AFileStillReadForTheDocumentBeforeHoldsBackNoTextOfTheNextOne) {
  Link link(100);
  const auto away = link.begin_reading();
  const auto at = link.generation();
  EXPECT_TRUE(link.reading());  // a second text of the same document is not read
  ASSERT_EQ(link.take_piece(piece("t0", 0, 9, "abc")), nullptr);  // nor after a drop within it
  EXPECT_TRUE(link.reading());

  link.new_document();
  EXPECT_FALSE(link.reading());
  const auto next = link.begin_reading();
  EXPECT_TRUE(link.reading());
  // The read of the document before ends: it neither frees the next one's turn nor is taken.
  link.end_reading(away);
  link.take_text(at, "t1", "away");
  EXPECT_TRUE(link.reading());
  EXPECT_FALSE(link.assembled("t1", "", "save").ok());

  link.end_reading(next);
  EXPECT_FALSE(link.reading());
  link.take_text(link.generation(), "t2", "next");
  auto text = link.assembled("t2", "", "save");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "next");
}

}  // namespace
}  // namespace kl
