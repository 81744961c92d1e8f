#pragma once
// The web engine behind a desktop host whose windows are its own (the Win32 host): one view per
// window, filling it. The host makes the windows, decides nothing, and hands every fact the engine
// reports to portable code through its Window; the engine draws the pages and runs their scripts.
// One binding per engine carries this interface; every call and every event is on the window
// thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/window.h"

namespace kl {

// A navigation of the view's top-level document that is about to start: a load the page or the
// host asked for, or a server's redirect of one. Frames' navigations are never reported.
struct EngineNavigation {
  std::string address;
  bool user_initiated = false;  // the user's click or key press led to it, as the engine tells
  bool redirect = false;
};

// A page asked for a new window (window.open, a link with a target). The engine opens none.
struct EngineNewWindow {
  std::string address;
  bool user_initiated = false;
};

// How a load of the top-level document ended.
enum class EngineLoadEnd {
  loaded,   // the document finished loading
  failed,   // before any response (refused, unknown name, certificate, time-out); no page of the
            // engine's own is shown
  stopped,  // cancelled: by the host's answer to navigation_starting, or by a later navigation
};

struct EngineLoad {
  std::string address;
  EngineLoadEnd end = EngineLoadEnd::loaded;
  std::string reason;  // failed: the engine's words
  // failed: whether the server's certificate was not trusted, and what the engine told of it.
  LoadFailure failure = LoadFailure::unreachable;
  CertificateFacts certificate;
};

// A dialog a page's script asks for. The engine tells which document asked only by its address:
// `from_top_document` is true when that is the top-level document's address.
enum class EngineDialogKind { alert, confirm, prompt, leave_page };
struct EngineDialog {
  EngineDialogKind kind = EngineDialogKind::alert;
  bool from_top_document = false;
};

// A download the engine is about to start in a view. The engine does not tell which document
// started it.
struct EngineDownload {
  std::string address;
  std::string suggested_name;  // the engine's name for the file (from the response or address)
};
// Where an admitted download is written, and who hears how it ended.
struct EngineDownloadTarget {
  std::filesystem::path temporary;
  std::function<void(const Result<void>& written)> finished;
};

// An answer for the local asset origin.
struct EngineResource {
  std::string bytes;
  std::string content_type;
};

// What a view reports; the host's window implements it. The references a view is given outlive it.
class WebEngineEvents {
 public:
  virtual ~WebEngineEvents() = default;
  // True lets the navigation go on; false cancels it before anything is sent.
  [[nodiscard]] virtual bool navigation_starting(const EngineNavigation& navigation) = 0;
  virtual void new_window_requested(const EngineNewWindow& request) = 0;
  virtual void load_finished(const EngineLoad& load) = 0;
  virtual void title_changed(const std::string& title) = 0;
  // A message the top-level document sent (`source`: its address at that moment). Messages of
  // frames are never reported.
  virtual void message_received(const std::string& source, const std::string& text) = 0;
  // The process that ran the view's pages ended; the view shows its last frame until navigated.
  virtual void process_gone(ProcessEnd reason) = 0;
  // A request to the local asset origin (local_pages.h); none answers "not found".
  [[nodiscard]] virtual std::optional<EngineResource> local_resource(
      const std::string& address) = 0;
  // Whether a page's dialog may show; the engine shows an admitted one modal to the window and
  // answers a refused one as dismissed (confirm false, prompt null, leaving allowed).
  [[nodiscard]] virtual bool dialog_allowed(const EngineDialog& dialog) = 0;
  // Whether `asker_address`'s request for HTTP sign-in may be shown to the user.
  [[nodiscard]] virtual bool sign_in_allowed(const std::string& asker_address) = 0;
  // The top-level document asked to print; true shows the engine's print dialog.
  [[nodiscard]] virtual bool print_allowed() = 0;
  // A download; none cancels it before anything is written.
  [[nodiscard]] virtual std::optional<EngineDownloadTarget> download_starting(
      const EngineDownload& download) = 0;
};

class WebEngineView {
 public:
  virtual ~WebEngineView() = default;
  // Runs at document start in every later top-level document, before the page's own scripts, in
  // the order added; never in frames. A navigation asked for after this call already has it.
  virtual void add_document_start_script(const std::string& source) = 0;
  virtual void navigate(const std::string& address) = 0;
  // Delivered to the top-level document as a message event with this text.
  virtual void post_message(const std::string& text) = 0;
  virtual void run_script(const std::string& source) = 0;
  // The top-level document's address now (empty before the first navigation).
  [[nodiscard]] virtual std::string address() const = 0;
  // The view fills its window's client area; told after each change of that area, in pixels.
  virtual void resize(std::uint32_t width, std::uint32_t height) = 0;
  virtual void set_theme(Theme theme) = 0;
  virtual void focus() = 0;
  // The page's zoom, 1 for none.
  virtual void set_zoom(double level) = 0;
  [[nodiscard]] virtual double zoom() const = 0;
};

// Whether the engine's runtime is on this machine for this user.
enum class EngineRuntime { present, missing };

// A view to make: its window, and what it starts with.
struct EngineViewSettings {
  std::string label;          // the window's, for the engine's own records
  std::uintptr_t parent = 0;  // the system's handle of the window the view fills
  std::uint32_t background_rgb = 0;
  Theme theme = Theme::dark;
  bool developer_tools = false;
  bool zoom_keys = true;  // Ctrl with plus, minus or zero zooms the page (next_zoom_level)
};

// What every view of the engine shares, fixed before it starts.
struct WebEngineSettings {
  std::string identifier;  // names the engine's profile folder
  std::vector<std::string> languages;
  bool developer_tools = false;
  // Runs a function on the window thread (callable from any thread).
  std::function<void(std::function<void()>)> post;
};

class WebEngine {
 public:
  virtual ~WebEngine() = default;
  [[nodiscard]] virtual EngineRuntime runtime() = 0;
  // Starts the engine's processes ahead of the first view.
  virtual void prepare() = 0;
  // Starts making a view inside `settings.parent`; `done` runs once, later, on the window thread,
  // with the view or the engine's failure. `events` outlives the view.
  virtual void create_view(const EngineViewSettings& settings, WebEngineEvents& events,
                           std::function<void(Result<std::unique_ptr<WebEngineView>>)> done) = 0;
};

// The build's engine (the binding chosen when the build was configured); fails when it has none.
[[nodiscard]] Result<std::unique_ptr<WebEngine>> make_web_engine(const WebEngineSettings& settings);

}  // namespace kl
