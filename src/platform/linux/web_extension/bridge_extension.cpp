// Loaded by the engine into each web process. It gives the bridge's relay (the isolated world
// "kl-bridge" of the top-level document, and nothing else) one function that hands a long
// argument text to the shell in one piece: the text as UTF-8 in a sealed memory file, sent to the
// page's view with the call's token. The shell reads the file's size from the file itself and
// answers with a failure text, or an empty text when it took the text.
//
//   klbridgetext(token, text, done)    done(answer) is called once, with a string
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstddef>

namespace {

constexpr const char* kWorld = "kl-bridge";
constexpr const char* kFunction = "klbridgetext";
constexpr const char* kMessage = "kl-bridge-text";
constexpr const char* kNotSent = "the bridge could not hand over the arguments";

// The world is made here, before any page, under the name the shell's relay runs in: the engine
// then puts the shell's scripts for that name into this same world.
WebKitScriptWorld* g_world = nullptr;

void answer(JSCValue* done, const char* text) {
  JSCValue* result = jsc_value_function_call(done, G_TYPE_STRING, text, G_TYPE_NONE);
  if (result) g_object_unref(result);
}

// A memory file holding `bytes`, sealed so that nobody can change it afterwards, or -1.
int sealed_file(GBytes* bytes) {
  const int fd = memfd_create("kl-bridge-text", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::size_t written = 0;
  while (written < size) {
    const ssize_t done = ::write(fd, data + written, size - written);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      ::close(fd);
      return -1;
    }
    written += static_cast<std::size_t>(done);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void on_answer(GObject* page, GAsyncResult* result, gpointer data) {
  auto* done = static_cast<JSCValue*>(data);
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
  GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  const char* text = kNotSent;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)")))
    g_variant_get(parameters, "(&s)", &text);
  answer(done, text);
  if (reply) g_object_unref(reply);
  g_object_unref(done);
}

// The page a function belongs to; it may go before the function does.
struct Target {
  GWeakRef page;
};

void hand_over(JSCValue* token, JSCValue* text, JSCValue* done, gpointer data) {
  if (!jsc_value_is_function(done)) return;
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&static_cast<Target*>(data)->page));
  if (!page || !jsc_value_is_string(token) || !jsc_value_is_string(text)) {
    if (page) g_object_unref(page);
    return answer(done, kNotSent);
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(text);
  const int fd = bytes ? sealed_file(bytes) : -1;
  if (bytes) g_bytes_unref(bytes);
  if (fd < 0) {
    g_object_unref(page);
    return answer(done, kNotSent);
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // the list owns the file from here
  char* call = jsc_value_to_string(token);
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(kMessage, g_variant_new("(s)", call), fds);
  g_free(call);
  g_object_unref(fds);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_answer, g_object_ref(done));
  g_object_unref(page);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (world != g_world || !webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* target = g_new0(Target, 1);
  g_weak_ref_init(&target->page, page);
  JSCValue* function = jsc_value_new_function(
      context, kFunction, G_CALLBACK(hand_over), target,
      [](gpointer data) {
        auto* target = static_cast<Target*>(data);
        g_weak_ref_clear(&target->page);
        g_free(target);
      },
      G_TYPE_NONE, 3, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_set_property(global, kFunction, function);
  g_object_unref(global);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  if (g_world) return;
  g_world = webkit_script_world_new_with_name(kWorld);
  g_signal_connect(g_world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
}
