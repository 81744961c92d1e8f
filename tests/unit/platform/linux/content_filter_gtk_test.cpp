// The compiled origin rules in the user's cache, with the engine's own store: every change of the
// trusted list leaves the file of the rules in place alone, an earlier run's files go too, and the
// engine writes no warning while that happens.
#include "platform/linux/content_filter_gtk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kl::gtk {
namespace {

// The engine's warnings and criticals, as GLib hands them to the default handler.
std::vector<std::string>& glib_complaints() {
  static std::vector<std::string> lines;
  return lines;
}

void keep_complaint(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR))
    glib_complaints().push_back(std::string(domain ? domain : "") + ": " + message);
}

std::vector<std::string> files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  return names;
}

// Runs the main context until `done` or 20 s; answers whether `done` came.
template <class Done>
bool run_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<Url> origins(int port) {
  auto address = parse_url("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_TRUE(address.ok());
  return {address.value()};
}

class CompiledRules : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ =
        std::filesystem::temp_directory_path() / ("kl-content-rules-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    // Read once by GLib, before anything else in this program asks for the cache folder.
    ::setenv("XDG_CACHE_HOME", home_.c_str(), 1);
    g_set_prgname("kl-content-rules-test");
    ASSERT_EQ(std::filesystem::path(g_get_user_cache_dir()), home_);
    folder_ = home_ / "kl-content-rules-test" / "content-rules";
    g_log_set_default_handler(&keep_complaint, nullptr);
    glib_complaints().clear();
  }
  void TearDown() override {
    g_log_set_default_handler(g_log_default_handler, nullptr);
    std::filesystem::remove_all(home_);
  }

  // Changes the list and waits until the rules of this list are in place.
  void change(TopDocumentFilter& filter, int port) {
    filter.set_origins(origins(port));
    bool ready = false;
    if (!filter.after_compiling([&ready] { ready = true; })) ready = true;
    ASSERT_TRUE(run_until([&] { return ready; })) << "the rules were never compiled";
  }

  // Waits until the folder holds at most one file (the store removes files in the background),
  // then lists it.
  std::vector<std::string> settled_files() {
    run_until([&] { return files_in(folder_).size() <= 1; });
    // Anything still on its way to the store would show now.
    const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    run_until([&] { return std::chrono::steady_clock::now() > quiet; });
    return files_in(folder_);
  }

  std::filesystem::path home_, folder_;
};

TEST_F(CompiledRules, TheCacheHoldsTheListInPlaceAloneAndTheEngineDoesNotComplain) {
  {
    TopDocumentFilter filter;
    // Ten changes, each in place before the next.
    for (int i = 0; i < 10; ++i) change(filter, 8000 + i);
    EXPECT_EQ(filter.applied(), 10u);
    EXPECT_EQ(settled_files().size(), 1u) << ::testing::PrintToString(files_in(folder_));
    // Ten more in a burst: the lists replaced before they were in place go too.
    for (int i = 0; i < 9; ++i) filter.set_origins(origins(9000 + i));
    change(filter, 9009);
    EXPECT_EQ(filter.applied(), 20u);
    EXPECT_EQ(settled_files().size(), 1u) << ::testing::PrintToString(files_in(folder_));
  }
  EXPECT_EQ(glib_complaints(), std::vector<std::string>{});

  // An earlier run that ended with lists of higher numbers than this run reaches: their files
  // are removed at this run's start, and this run's own list stays.
  {
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder_.c_str());
    for (const char* name : {"top-document-31", "top-document-32"}) {
      const std::string rules =
          R"([{"trigger": {"url-filter": ".*"}, "action": {"type": "block"}}])";
      GBytes* source = g_bytes_new(rules.data(), rules.size());
      bool saved = false;
      webkit_user_content_filter_store_save(
          store, name, source, nullptr,
          [](GObject* from, GAsyncResult* result, gpointer data) {
            WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
                WEBKIT_USER_CONTENT_FILTER_STORE(from), result, nullptr);
            if (filter) webkit_user_content_filter_unref(filter);
            *static_cast<bool*>(data) = true;
          },
          &saved);
      g_bytes_unref(source);
      ASSERT_TRUE(run_until([&] { return saved; }));
    }
    g_object_unref(store);
  }
  ASSERT_EQ(files_in(folder_).size(), 3u) << ::testing::PrintToString(files_in(folder_));
  {
    TopDocumentFilter filter;
    change(filter, 8080);
    EXPECT_EQ(settled_files().size(), 1u) << ::testing::PrintToString(files_in(folder_));
  }
  EXPECT_EQ(glib_complaints(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kl::gtk
