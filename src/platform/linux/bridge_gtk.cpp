// The page bridge: the page-facing API object in the page's world, its relay in an isolated world
// of the top-level document (the only place where the native message handlers are registered),
// and the handlers that turn each relayed call into a bridge call for the shell. A long argument
// text comes before its call: in one sealed memory file from the web-process extension where that
// is loaded, else in pieces, put together by the window's BridgeLink (platform/bridge_link.h).
// Either is then handed over whole.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>

#include "core/log.h"
#include "platform/bridge_link.h"
#include "platform/linux/host_gtk.h"

namespace kl {

namespace embedded {
extern const std::string_view bridge_relay_js;
}  // namespace embedded

namespace gtk {
namespace {

constexpr const char* kBridgeWorld = "kl-bridge";
constexpr const char* kBridgeHandler = "klbridge";
constexpr const char* kPieceHandler = "klbridgepiece";
// The extension's message with a whole argument text: the call's token, and the text's file.
constexpr const char* kTextMessage = "kl-bridge-text";
// The longest piece of an argument text, in UTF-16 units: the relay sends a longer text in pieces.
constexpr std::size_t kPiece = 256 * 1024;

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

// The UTF-8 bytes of a string part of a call, NUL characters and all, or nullptr.
GBytes* text_of(JSCValue* value, unsigned index) {
  JSCValue* part = jsc_value_object_get_property_at_index(value, index);
  GBytes* bytes = part && jsc_value_is_string(part) ? jsc_value_to_string_as_bytes(part) : nullptr;
  if (part) g_object_unref(part);
  return bytes;
}

// A whole number part of a call, or nothing.
std::optional<std::uint64_t> number_of(JSCValue* value, unsigned index) {
  JSCValue* part = jsc_value_object_get_property_at_index(value, index);
  std::optional<std::uint64_t> number;
  if (part && jsc_value_is_number(part)) {
    const double found = jsc_value_to_double(part);
    if (found >= 0 && found <= 9007199254740991.0 &&
        found == static_cast<double>(static_cast<std::uint64_t>(found)))
      number = static_cast<std::uint64_t>(found);
  }
  if (part) g_object_unref(part);
  return number;
}

std::string_view view_of(GBytes* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return data ? std::string_view(data, size) : std::string_view();
}

// The parts of one message, let go together.
class Parts {
 public:
  Parts(JSCValue* value, unsigned count) {
    if (!jsc_value_is_array(value)) return;
    for (unsigned i = 0; i < count && i < std::size(parts_); ++i) parts_[i] = text_of(value, i);
  }
  ~Parts() {
    for (GBytes* part : parts_)
      if (part) g_bytes_unref(part);
  }
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  bool has(unsigned index) const { return parts_[index] != nullptr; }
  std::string_view operator[](unsigned index) const { return view_of(parts_[index]); }

 private:
  GBytes* parts_[4] = {};
};

const char* const kUnreadable = kBridgeUnreadable;

// The bridge of one window: its calls, and the long argument text on its way (bridge_link.h),
// whose wait for its claim is a timer of the window thread's loop.
struct WindowBridge final : BridgeLink, std::enable_shared_from_this<WindowBridge> {
  WindowBridge(GtkHost& on, Window& of)
      : BridgeLink(on.largest_arguments()), host(&on), window(&of) {}
  ~WindowBridge() override {
    if (unclaimed) g_source_remove(unclaimed);
  }
  GtkHost* host;
  Window* window;
  guint unclaimed = 0;  // the timer that drops the text under way

 protected:
  void wait_for_claim_impl() override {
    if (unclaimed) g_source_remove(unclaimed);
    constexpr auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(kUnclaimedArgumentsTime);
    unclaimed = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
        [](gpointer data) -> gboolean {
          if (auto link = static_cast<std::weak_ptr<WindowBridge>*>(data)->lock()) {
            link->unclaimed = 0;  // this timer ends by returning
            link->drop();
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<WindowBridge>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<WindowBridge>*>(data); });
  }
  void stop_waiting_impl() override {
    if (unclaimed) g_source_remove(unclaimed);
    unclaimed = 0;
  }
};

// A piece: [token, index, length of the whole text in UTF-16 units, text].
BridgePiece piece_of(JSCValue* value, const Parts& parts) {
  BridgePiece piece;
  if (parts.has(0)) piece.token = parts[0];
  piece.index = number_of(value, 1);
  piece.units = number_of(value, 2);
  if (parts.has(3)) piece.text = parts[3];
  return piece;
}

// The size of a memory file its sender sealed against any change, read from the file; or the
// failure (with {name} for the command).
Result<std::uint64_t> sealed_size(int fd, std::size_t largest) {
  constexpr int kSealed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  const int seals = ::fcntl(fd, F_GET_SEALS);
  struct stat status {};
  if (seals < 0 || (seals & kSealed) != kSealed || ::fstat(fd, &status) != 0 ||
      !S_ISREG(status.st_mode) || status.st_size < 0)
    return fail(kUnreadable);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > largest) return fail(kArgumentsTooLarge);
  return size;
}

// Fills `text`, whose capacity holds `size` bytes, with all the bytes of the file; false when
// they cannot all be read.
bool read_whole(int fd, std::uint64_t size, std::string& text) {
  text.resize(size);
  for (std::size_t done = 0; done < size;) {
    const ssize_t read = ::pread(fd, text.data() + done, size - done, static_cast<off_t>(done));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) return false;
    done += static_cast<std::size_t>(read);
  }
  return true;
}

void answer_text(WebKitUserMessage* message, const char* refused) {
  webkit_user_message_send_reply(
      message, webkit_user_message_new(kTextMessage, g_variant_new("(s)", refused ? refused : "")));
}

// One file on its way from a worker back to the window thread.
struct TextRead {
  std::shared_ptr<WindowBridge> link;
  WebKitUserMessage* message;  // answered when the text is kept or refused
  std::uint64_t generation;
  std::uint64_t document;  // the read's, from begin_reading()
  std::string token;
  std::string text;
  bool whole = false;
};

// The extension's whole argument text for the view's window. Checked here; read (and the file
// closed, which frees its pages) on a worker; answered with "" once kept, else the failure. The
// relay sends the call itself only after the answer. Other messages are left to other handlers.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), kTextMessage) != 0) return FALSE;
  const auto& link = *static_cast<std::shared_ptr<WindowBridge>*>(data);
  // The relay sends one text at a time and waits for its answer: a second one for the same
  // document meanwhile is not the relay's, and is not read.
  if (link->reading()) {
    answer_text(message, kUnreadable);
    return TRUE;
  }
  link->drop();
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GUnixFDList* list = webkit_user_message_get_fd_list(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)")) || !list ||
      g_unix_fd_list_get_length(list) != 1) {
    answer_text(message, kUnreadable);
    return TRUE;
  }
  // Taken out of the message, so that the last close of the file is the worker's.
  gint count = 0;
  gint* fds = g_unix_fd_list_steal_fds(list, &count);
  const int fd = count == 1 ? fds[0] : -1;
  g_free(fds);
  const char* call = nullptr;
  g_variant_get(parameters, "(&s)", &call);
  const auto size = sealed_size(fd, link->largest());
  if (!size || !*call) {
    if (fd >= 0) ::close(fd);
    answer_text(message, size ? kUnreadable : size.error().c_str());
    return TRUE;
  }
  const std::uint64_t document = link->begin_reading();
  auto* read = new TextRead{
      link, WEBKIT_USER_MESSAGE(g_object_ref(message)), link->generation(), document, call, {}};
  // Reserved here, so that the memory is the window thread's allocator's as the rest of the call's
  // (a worker's own arena would keep it after the call); the pages are touched on the worker.
  read->text.reserve(*size);
  std::thread([read, fd, length = *size] {
    read->whole = read_whole(fd, length, read->text);
    ::close(fd);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          std::unique_ptr<TextRead> read(static_cast<TextRead*>(data));
          read->link->end_reading(read->document);
          if (read->whole)
            read->link->take_text(read->generation, std::move(read->token), std::move(read->text));
          answer_text(read->message, read->whole ? nullptr : kUnreadable);
          g_object_unref(read->message);
          return G_SOURCE_REMOVE;
        },
        read, nullptr);
  }).detach();
  return TRUE;
}

// The pieces of a long argument text, each answered when it is kept.
gboolean on_bridge_piece(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  auto& link = **static_cast<std::shared_ptr<WindowBridge>*>(data);
  const char* refused = link.take_piece(piece_of(value, Parts(value, 4)));
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), refused ? refused : "");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto& link = **static_cast<std::shared_ptr<WindowBridge>*>(data);
  auto call = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
  // [page address, command, arguments as JSON text], all strings, each converted to UTF-8 once.
  // A long argument text came in pieces before: then the fourth part is the call's token and the
  // third what is left of the text (the relay leaves nothing).
  const Parts parts(value, 4);
  const auto& bridge = link.host->bridge();
  if (!parts.has(0) || !parts.has(1) || !parts.has(2)) {
    call->refuse(kUnreadable);
  } else if (!bridge) {
    call->refuse("the shell takes no calls");
  } else if (!parts.has(3)) {
    bridge(*link.window, std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), call);
  } else if (auto text = link.assembled(parts[3], parts[2], parts[1]); !text) {
    call->refuse(text.error());
  } else {
    bridge(*link.window, std::string(parts[0]), std::string(parts[1]), std::move(text.value()),
           call);
  }
  return TRUE;
}

// A new document in the window: a call its predecessor left half sent is dropped, and a text still
// read for it keeps none of the new document's waiting.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED)
    (*static_cast<std::shared_ptr<WindowBridge>*>(data))->new_document();
}

void connect_link(gpointer instance, const char* signal, GCallback callback,
                  const std::shared_ptr<WindowBridge>& link) {
  g_signal_connect_data(
      instance, signal, callback, new std::shared_ptr<WindowBridge>(link),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<WindowBridge>*>(data); },
      static_cast<GConnectFlags>(0));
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
  std::string relay = bridge_relay(embedded::bridge_relay_js, largest_arguments);
  relay = with(relay, "__KL_PIECE__", std::to_string(kPiece));
  add_script(content, relay, kBridgeWorld);
  return content;
}

void load_bridge_extension(WebKitWebContext* context) {
  // Beside the program in the build folder, or where the package installs it: never a folder the
  // environment names. The engine loads every library of the folder it is given.
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path bin = program.parent_path();
    for (const auto& folder : {bin / "web-extensions",
                               bin.parent_path() / "lib" / "kestia-lumetra" / "web-extensions"}) {
      if (std::filesystem::is_regular_file(folder / "libkl-bridge.so", error)) {
        webkit_web_context_set_web_extensions_directory(context, folder.c_str());
        return;
      }
    }
  }
  log_line(
      "long argument texts go through the bridge in pieces: its web-process extension is "
      "not installed");
}

void add_document_start_script(WebKitUserContentManager* content, const std::string& source) {
  add_script(content, source, nullptr);
}

void connect_bridge(WebKitUserContentManager* content, GtkHost& host, GtkShellWindow& window) {
  auto link = std::make_shared<WindowBridge>(host, window);
  connect_link(content,
               (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
               G_CALLBACK(on_bridge_message), link);
  connect_link(content,
               (std::string("script-message-with-reply-received::") + kPieceHandler).c_str(),
               G_CALLBACK(on_bridge_piece), link);
  connect_link(window.view(), "load-changed", G_CALLBACK(on_load_changed), link);
  connect_link(window.view(), "user-message-received", G_CALLBACK(on_user_message), link);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         kBridgeWorld);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kPieceHandler,
                                                                         kBridgeWorld);
}

}  // namespace gtk
}  // namespace kl
