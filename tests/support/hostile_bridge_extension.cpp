// A web process that does not keep to the relay's way, for the end-to-end tests (never installed):
// the bridge's own web-process extension, and two things more that a compromised web process
// could do. In the bridge's script world, `klhostiletext` hands a text over exactly as
// `klbridgetext` does (the relay takes only that name off the world); in the page's world,
// `klhostile(code)` runs `code` in the bridge's world of the main frame, where the native
// message handlers are. A page can then send a text and its call, or a text and no call.
#define webkit_web_extension_initialize kl_bridge_extension_initialize
#include "platform/linux/web_extension/bridge_extension.cpp"
#undef webkit_web_extension_initialize

namespace {

constexpr const char* kHostileText = "klhostiletext";
constexpr const char* kHostile = "klhostile";

// After the bridge's own handler: its function under a second name.
void on_bridge_world_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame,
                             gpointer) {
  if (world != g_world || !webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* function = jsc_value_object_get_property(global, kFunction);
  jsc_value_object_set_property(global, kHostileText, function);
  g_object_unref(function);
  g_object_unref(global);
  g_object_unref(context);
}

// The frame a function belongs to; it may go before the function does.
struct FrameTarget {
  GWeakRef frame;
};

void run_in_bridge_world(JSCValue* code, gpointer data) {
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&static_cast<FrameTarget*>(data)->frame));
  if (!frame) return;
  if (jsc_value_is_string(code)) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, g_world);
    char* text = jsc_value_to_string(code);
    JSCValue* result = jsc_context_evaluate(context, text, -1);
    if (result) g_object_unref(result);
    g_free(text);
    g_object_unref(context);
  }
  g_object_unref(frame);
}

void on_page_world_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* target = g_new0(FrameTarget, 1);
  g_weak_ref_init(&target->frame, frame);
  JSCValue* function = jsc_value_new_function(
      context, kHostile, G_CALLBACK(run_in_bridge_world), target,
      [](gpointer data) {
        auto* target = static_cast<FrameTarget*>(data);
        g_weak_ref_clear(&target->frame);
        g_free(target);
      },
      G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_set_property(global, kHostile, function);
  g_object_unref(global);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  kl_bridge_extension_initialize(extension);
  g_signal_connect(g_world, "window-object-cleared", G_CALLBACK(on_bridge_world_cleared), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_page_world_cleared), nullptr);
}
