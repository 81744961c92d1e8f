#include "platform/bridge_link.h"

#include <algorithm>
#include <utility>

#include "platform/bridge_call.h"

namespace kl {

void BridgeLink::drop() {
  ++generation_;
  token_.clear();
  next_ = 0;
  std::string().swap(text_);
  stop_waiting_impl();
}

bool BridgeLink::append(std::string_view piece) {
  if (piece.size() > largest_ - text_.size()) {
    drop();
    return false;
  }
  text_.append(piece);
  ++next_;
  return true;
}

const char* BridgeLink::take_piece(const BridgePiece& piece) {
  if (!piece.token || piece.token->empty() || !piece.index || !piece.units || !piece.text)
    return kBridgeUnreadable;
  if (*piece.index == 0) {
    drop();
    if (*piece.units > largest_) return kArgumentsTooLarge;
    token_ = *piece.token;
    // Three UTF-8 bytes at most for each UTF-16 unit: reserved once, and the pages that are
    // never written take no memory.
    text_.reserve(std::min<std::uint64_t>(*piece.units * 3, largest_));
  } else if (*piece.token != token_ || *piece.index != next_) {
    // Not the call under way, or not its next piece: that call cannot be made whole.
    if (*piece.token == token_) drop();
    return kBridgeUnreadable;
  }
  if (!append(*piece.text)) return kArgumentsTooLarge;
  wait_for_claim_impl();
  return nullptr;
}

void BridgeLink::take_text(std::uint64_t at, std::string token, std::string whole) {
  if (at != generation_) return;
  token_ = std::move(token);
  next_ = 1;
  text_ = std::move(whole);
  wait_for_claim_impl();
}

Result<std::string> BridgeLink::assembled(std::string_view token, std::string_view last,
                                          std::string_view command) {
  if (token.empty() || token != token_) return fail(kBridgeUnreadable);
  if (!append(last)) return fail(arguments_failure(kArgumentsTooLarge, std::string(command)));
  std::string text;
  text.swap(text_);
  drop();
  return text;
}

}  // namespace kl
