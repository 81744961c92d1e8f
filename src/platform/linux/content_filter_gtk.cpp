#include "platform/linux/content_filter_gtk.h"

#include "core/log.h"
#include "platform/linux/content_rules_gtk.h"
#include "platform/linux/glib_error.h"

namespace kl::gtk {
namespace {

struct Saving {
  TopDocumentFilter* filter;
  unsigned generation;
};

std::string identifier(unsigned generation) {
  return "top-document-" + std::to_string(generation);
}

void on_removed(GObject* store, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (!webkit_user_content_filter_store_remove_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store),
                                                      result, &error)) {
    log_failure(
        "a replaced list of the rules that keep windows to their trusted servers could "
        "not be removed",
        error ? error->message : "no reason given");
    if (error) g_error_free(error);
  }
}

}  // namespace

TopDocumentFilter::TopDocumentFilter() {
  // Compiled rules live in a file; the user's cache is where a rebuildable file belongs.
  char* folder =
      g_build_filename(g_get_user_cache_dir(), g_get_prgname(), "content-rules", nullptr);
  store_ = webkit_user_content_filter_store_new(folder);
  g_free(folder);
  // A run that ended before it removed a replaced list left its file behind.
  webkit_user_content_filter_store_fetch_identifiers(store_, nullptr, &TopDocumentFilter::on_listed,
                                                     new std::weak_ptr<TopDocumentFilter*>(self_));
}

TopDocumentFilter::~TopDocumentFilter() {
  self_.reset();
  for (auto* content : followers_) g_object_unref(content);
  if (filter_) webkit_user_content_filter_unref(filter_);
  g_object_unref(store_);
}

void TopDocumentFilter::set_origins(const std::vector<Url>& origins) {
  const std::string rules = top_document_rule_list(origins);
  const unsigned generation = ++generation_;
  compiling_ = true;
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(store_, identifier(generation).c_str(), source, nullptr,
                                        &TopDocumentFilter::on_saved, new Saving{this, generation});
  g_bytes_unref(source);
}

void TopDocumentFilter::follow(WebKitUserContentManager* content, std::function<void()> ready) {
  followers_.push_back(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content)));
  if (filter_) webkit_user_content_manager_add_filter(content, filter_);
  if (compiling_)
    waiting_.push_back(std::move(ready));
  else
    ready();
}

bool TopDocumentFilter::after_compiling(std::function<void()> job) {
  if (!compiling_) return false;
  waiting_.push_back(std::move(job));
  return true;
}

void TopDocumentFilter::on_saved(GObject* store, GAsyncResult* result, gpointer data) {
  const Saving saving = *static_cast<Saving*>(data);
  delete static_cast<Saving*>(data);
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  saving.filter->compiled(saving.generation, filter, error);
}

void TopDocumentFilter::on_listed(GObject* store, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::weak_ptr<TopDocumentFilter*>> token(
      static_cast<std::weak_ptr<TopDocumentFilter*>*>(data));
  gchar** identifiers = webkit_user_content_filter_store_fetch_identifiers_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result);
  if (auto self = token->lock(); self && identifiers) (*self)->forget_earlier(identifiers);
  g_strfreev(identifiers);
}

void TopDocumentFilter::forget_earlier(const gchar* const* identifiers) {
  // This run names its lists top-document-1 up to the one asked for last; the store works through
  // its requests in order, so one removed here was not saved by this run since the listing.
  for (const gchar* const* name = identifiers; *name; ++name) {
    bool this_run = false;
    for (unsigned generation = 1; generation <= generation_ && !this_run; ++generation)
      this_run = identifier(generation) == *name;
    if (!this_run) forget_file(*name);
  }
}

void TopDocumentFilter::forget_file(const std::string& name) {
  // The engine keeps the rules it loaded; the file of a replaced list is of no further use.
  webkit_user_content_filter_store_remove(store_, name.c_str(), nullptr, &on_removed, nullptr);
}

void TopDocumentFilter::compiled(unsigned generation, WebKitUserContentFilter* filter,
                                 GError* error) {
  // A later list is on its way: this one is already out of date.
  if (generation != generation_) {
    if (filter) {
      webkit_user_content_filter_unref(filter);
      forget_file(identifier(generation));
    }
    if (error) g_error_free(error);
    return;
  }
  compiling_ = false;
  if (!filter) {
    log_failure("the rules that keep the main window to its trusted servers could not be compiled",
                glib::take_error_text(error, "no reason given"));
  } else {
    for (auto* content : followers_) {
      if (filter_) webkit_user_content_manager_remove_filter(content, filter_);
      webkit_user_content_manager_add_filter(content, filter);
    }
    if (filter_) webkit_user_content_filter_unref(filter_);
    filter_ = filter;
    if (applied_) forget_file(identifier(applied_));
    applied_ = generation;
  }
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& ready : waiting) ready();
}

}  // namespace kl::gtk
