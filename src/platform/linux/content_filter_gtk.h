#pragma once
// Keeps the top-level document of some windows to a list of origins with the web engine's content
// rules: a load of any other address in the top frame is stopped before a request is sent (the
// view then reports load-failed with the engine's content-blocker policy error), while frames and
// sub-resources of every origin load as before. WebKitGTK's navigation policy cannot tell a
// frame's navigation from the top document's; its content rules can ("load-context").
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/url.h"

namespace kl::gtk {

// The engine's error code for a load stopped by content rules ("The URL was blocked by a content
// blocker"); WebKitGTK's headers have no name for it.
inline constexpr int kBlockedByContentRules = 104;

class TopDocumentFilter {
 public:
  TopDocumentFilter();
  ~TopDocumentFilter();
  TopDocumentFilter(const TopDocumentFilter&) = delete;
  TopDocumentFilter& operator=(const TopDocumentFilter&) = delete;

  // Compiles the rules for this list (asynchronously) and puts them in every followed content
  // manager once ready, in place of the previous ones. The store keeps the compiled file of the
  // rules in place alone: a replaced list's file is removed, and so are files an earlier run left.
  void set_origins(const std::vector<Url>& origins);
  // Puts the current rules in `content` and keeps them up to date. `ready` runs once the rules
  // asked for last are in place: at once when they already are, else when they are compiled (or
  // have failed to compile, which is logged).
  void follow(WebKitUserContentManager* content, std::function<void()> ready);
  // Which rules are in place: 0 before any, then a higher number for each list put in place.
  unsigned applied() const { return applied_; }
  // While a list is being compiled: keeps `job` to run once the rules asked for last are in place
  // (or have failed to compile) and answers true. Otherwise answers false and keeps nothing.
  [[nodiscard]] bool after_compiling(std::function<void()> job);

 private:
  static void on_saved(GObject* store, GAsyncResult* result, gpointer data);
  static void on_listed(GObject* store, GAsyncResult* result, gpointer data);
  void compiled(unsigned generation, WebKitUserContentFilter* filter, GError* error);
  void forget_file(const std::string& name);
  // Removes the files of the store that no list of this run is or will be in (an earlier run's).
  void forget_earlier(const gchar* const* identifiers);

  WebKitUserContentFilterStore* store_ = nullptr;
  WebKitUserContentFilter* filter_ = nullptr;
  unsigned generation_ = 0;  // of the list asked for last
  unsigned applied_ = 0;     // of the rules in place (0: none)
  bool compiling_ = false;
  std::vector<WebKitUserContentManager*> followers_;
  std::vector<std::function<void()>> waiting_;
  // Lets an answer of the store that comes after the filter is gone find it gone.
  std::shared_ptr<TopDocumentFilter*> self_ = std::make_shared<TopDocumentFilter*>(this);
};

}  // namespace kl::gtk
