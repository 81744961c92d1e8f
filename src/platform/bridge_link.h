#pragma once
// The long argument text of one window's bridge, on its way in before its call: in pieces, or
// whole from a file a backend reads. There is at most one such text per window (the page's relay
// sends one at a time); it belongs to the call whose token its pieces carry, grows only by the
// next piece in turn, never beyond the longest argument text any command accepts, and is dropped
// when the window shows another document, or when neither its call nor its next piece comes
// within kUnclaimedArgumentsTime. Knows nothing of the engine: a backend hands it the parts of
// each message as it read them, and keeps the time with its own timer (the hooks below).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kl {

// A call the bridge could not read: a message in a form its relay never sends, or one that
// cannot be made whole.
inline constexpr const char* kBridgeUnreadable = "the bridge could not read the call";

// One piece of a long argument text as the relay sends it: the call's token, the piece's index,
// the length of the whole text in UTF-16 units, and the piece's text. A part that is missing or
// of another type is absent.
struct BridgePiece {
  std::optional<std::string_view> token;
  std::optional<std::uint64_t> index;
  std::optional<std::uint64_t> units;
  std::optional<std::string_view> text;
};

class BridgeLink {
 public:
  // `largest`: the longest argument text any command accepts, in bytes.
  explicit BridgeLink(std::size_t largest) : largest_(largest) {}
  virtual ~BridgeLink() = default;
  BridgeLink(const BridgeLink&) = delete;
  BridgeLink& operator=(const BridgeLink&) = delete;

  std::size_t largest() const { return largest_; }

  // Forgets the text under way (a new document, a call that cannot be made whole).
  void drop();

  // Takes a piece. Answers nothing when it was taken, else the failure (with {name} for the
  // command): kBridgeUnreadable, or kArgumentsTooLarge once the text would be too long.
  [[nodiscard]] const char* take_piece(const BridgePiece& piece);

  // A whole argument text read from a file: it becomes the text under way of the call `token`, as
  // a first piece would, unless the text under way was dropped since `at` (generation() when the
  // read began): then it is too late and is let go.
  void take_text(std::uint64_t at, std::string token, std::string whole);
  // Counts the drops, so that a text read meanwhile knows it is too late.
  std::uint64_t generation() const { return generation_; }

  // The argument text of a call whose text came before it: the text under way and `last` (what
  // the relay left of it), when the call's `token` is the one of the text under way; or the
  // failure that ends the call. The text is handed over and nothing stays under way.
  [[nodiscard]] Result<std::string> assembled(std::string_view token, std::string_view last,
                                              std::string_view command);

  // Another document shows in the window: the text under way is dropped, and a file still read
  // for the document before holds back no text of this one.
  void new_document() {
    ++document_;
    drop();
  }
  // A text is being read from a file for the window's document: one at a time for each document.
  bool reading() const { return reading_for_ == document_; }
  // A read begins; answers the document it is for, which end_reading() then names.
  std::uint64_t begin_reading() {
    reading_for_ = document_;
    return document_;
  }
  void end_reading(std::uint64_t document) {
    if (reading_for_ == document) reading_for_.reset();
  }

 protected:
  // The text under way waits for its call or its next piece from now on: the backend (re)starts
  // a timer of kUnclaimedArgumentsTime whose end calls drop().
  virtual void wait_for_claim_impl() = 0;
  // Nothing waits any more: the backend stops that timer, if it runs.
  virtual void stop_waiting_impl() = 0;

 private:
  // Adds `piece` to the text under way; false (and nothing kept) when it would be too long.
  bool append(std::string_view piece);

  std::size_t largest_;
  std::string token_;  // of the call under way; empty when none is
  std::uint64_t next_ = 0;
  std::string text_;
  std::uint64_t generation_ = 0;
  std::uint64_t document_ = 0;
  std::optional<std::uint64_t> reading_for_;  // the document of the read under way
};

}  // namespace kl
