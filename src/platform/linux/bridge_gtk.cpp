// The page bridge: the page-facing API object in the page's world, its relay in an isolated world
// of the top-level document (the only place where the native message handler is registered), and
// the handler that turns each relayed call into a bridge call for the shell.
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/linux/host_gtk.h"

namespace kl {

namespace embedded {
extern const std::string_view bridge_relay_js;
}  // namespace embedded

namespace gtk {
namespace {

constexpr const char* kBridgeWorld = "kl-bridge";
constexpr const char* kBridgeHandler = "klbridge";

void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Delivers the shell's reply envelope to the relay, which resolves the page's promise with it.
class ScriptReply final : public BridgeCall {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // Answered calls hold nothing of the engine's, so the last reference may go on any thread.
  ~ScriptReply() override {
    if (!answered()) end_unanswered();
  }

 protected:
  void deliver_impl(const std::string& envelope) override {
    JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
    g_object_unref(context_);
    context_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

struct BridgeLink {
  GtkHost* host;
  Window* window;
};

// The UTF-8 bytes of a string part of a call, NUL characters and all, or nullptr.
GBytes* text_of(JSCValue* value, unsigned index) {
  JSCValue* part = jsc_value_object_get_property_at_index(value, index);
  GBytes* bytes = part && jsc_value_is_string(part) ? jsc_value_to_string_as_bytes(part) : nullptr;
  if (part) g_object_unref(part);
  return bytes;
}

std::string_view view_of(GBytes* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return data ? std::string_view(data, size) : std::string_view();
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  const auto* link = static_cast<BridgeLink*>(data);
  auto call = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
  // [page address, command, arguments as JSON text], all strings, each converted to UTF-8 once;
  // the arguments are read in place, before the handler returns.
  GBytes* parts[3] = {};
  bool readable = jsc_value_is_array(value);
  for (unsigned i = 0; readable && i < 3; ++i) readable = (parts[i] = text_of(value, i)) != nullptr;
  const auto& bridge = link->host->bridge();
  if (!readable)
    call->refuse("the bridge could not read the call");
  else if (!bridge)
    call->refuse("the shell takes no calls");
  else
    bridge(*link->window, std::string(view_of(parts[0])), std::string(view_of(parts[1])),
           view_of(parts[2]), call);
  for (GBytes* part : parts)
    if (part) g_bytes_unref(part);
  return TRUE;
}

// `template_text` with `marker` replaced by `value`.
std::string with(std::string template_text, const std::string& marker, const std::string& value) {
  template_text.replace(template_text.find(marker), marker.size(), value);
  return template_text;
}

}  // namespace

WebKitUserContentManager* new_bridged_content(const std::string& label,
                                              std::size_t largest_arguments) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_script(content, page_api_script(label), nullptr);
  std::string relay(embedded::bridge_relay_js);
  relay = with(relay, "__KL_LARGEST__", std::to_string(largest_arguments));
  relay = with(relay, "__KL_TOO_LARGE__", nlohmann::json(kArgumentsTooLarge).dump());
  relay = with(relay, "__KL_NOT_TEXT__", nlohmann::json(kArgumentsNotText).dump());
  add_script(content, relay, kBridgeWorld);
  return content;
}

void add_document_start_script(WebKitUserContentManager* content, const std::string& source) {
  add_script(content, source, nullptr);
}

void connect_bridge(WebKitUserContentManager* content, GtkHost& host, Window& window) {
  g_signal_connect_data(
      content, (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
      G_CALLBACK(on_bridge_message), new BridgeLink{&host, &window},
      [](gpointer data, GClosure*) { delete static_cast<BridgeLink*>(data); },
      static_cast<GConnectFlags>(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         kBridgeWorld);
}

}  // namespace gtk
}  // namespace kl
