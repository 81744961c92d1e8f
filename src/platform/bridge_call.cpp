/*
 * Builds the texts the bridge exchanges with pages: the page script with the window's label in
 * place, the relay with the shell's limit and failure texts, and the reply envelopes. BridgeCall
 * passes each envelope to the backend's deliver_impl.
 */
#include "platform/bridge_call.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/host.h"

namespace kl {

namespace embedded {
extern const std::string_view bridge_js;
}  // namespace embedded

std::string page_api_script(const std::string& label) {
  std::string script(embedded::bridge_js);
  const std::string marker = "__KL_LABEL__";
  const auto at = script.find(marker);
  // The label goes in as a JSON string literal, so any quotes or backslashes in it are escaped
  // inside the script.
  script.replace(at, marker.size(), nlohmann::json(label).dump());
  return script;
}

std::string arguments_failure(const char* text, const std::string& command) {
  std::string out(text);
  const std::string marker = "{name}";
  out.replace(out.find(marker), marker.size(), command);
  return out;
}

std::string bridge_relay(std::string_view relay, std::size_t largest_arguments) {
  std::string out(relay);
  const auto put = [&out](const std::string& marker, const std::string& value) {
    out.replace(out.find(marker), marker.size(), value);
  };
  put("__KL_LARGEST__", std::to_string(largest_arguments));
  put("__KL_TOO_LARGE__", nlohmann::json(kArgumentsTooLarge).dump());
  put("__KL_NOT_TEXT__", nlohmann::json(kArgumentsNotText).dump());
  return out;
}

// The value is spliced in as given, so the caller must pass one well-formed JSON value.
std::string answer_envelope(const std::string& json_value) {
  return "{\"ok\":true,\"value\":" + json_value + "}";
}

std::string failure_envelope(const std::string& text) {
  // With the replace handler, invalid UTF-8 in the text becomes U+FFFD instead of making dump
  // throw.
  return nlohmann::json{{"ok", false}, {"error", text}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void BridgeCall::answer(const std::string& json_value) {
  // The flag is set before delivering, so an answer or refuse made during deliver_impl is dropped.
  if (answered_) return;
  answered_ = true;
  deliver_impl(answer_envelope(json_value));
}

void BridgeCall::refuse(const std::string& text) {
  if (answered_) return;
  answered_ = true;
  deliver_impl(failure_envelope(text));
}

void BridgeCall::end_unanswered() {
  // Goes through refuse(), so it does nothing when the call was already answered.
  refuse("the shell ended the call without an answer");
}

}  // namespace kl
