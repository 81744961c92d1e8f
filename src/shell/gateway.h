#pragma once
// The command gateway: the one door between the pages and native code. A call is admitted by the
// permission sets, its arguments are read, and the command runs on the window thread or on a
// worker, its own check first; the answer or failure text goes back to the page.
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/worker_pool.h"
#include "platform/host.h"
#include "server/access.h"
#include "shell/permissions.h"

namespace kl {

enum class ArgType { text, optional_text, boolean, optional_boolean, whole_number };
struct ArgSpec {
  std::string key;
  ArgType type;
};
enum class RunsOn { window_thread, background };
enum class Check { none, caller, update_window };

struct CommandCall {
  std::string name;
  std::string label;         // the calling window's label
  std::string page_address;  // the calling document's address at the moment of the call
  std::optional<Url> page;   // set by the caller check
  nlohmann::json args;       // the arguments read; absent optional ones are missing
  // The calling window; only on the window thread, and only while the call runs there.
  Window* window = nullptr;
};

// Answers a call once; callable from any thread.
using Reply = std::function<void(Result<nlohmann::json>)>;

struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;
  RunsOn runs_on = RunsOn::window_thread;
  Check check = Check::none;
  // Runs after the check; answers through the reply (at once or later).
  std::function<void(CommandCall&, Reply)> run;
};

// Reads the arguments of a call in the order the command lists them; the first failure ends the
// reading.
[[nodiscard]] Result<nlohmann::json> read_arguments(const CommandSpec& entry, nlohmann::json given);

// The caller check: admits only a page of the same origin as a trusted server, and returns its
// address.
[[nodiscard]] Result<Url> caller_check(const AccessState& access, const std::string& page_address);
// The update-window check for the command `name`.
[[nodiscard]] Result<void> update_window_check(const std::string& name, const std::string& label,
                                               const std::string& page_address);

class Gateway {
 public:
  Gateway(Host& host, WorkerPool& pool, std::vector<PermissionSet> sets);
  void add(CommandSpec entry);
  // Shared state for the caller check; calls before it exists fail the check.
  void set_access(std::shared_ptr<AccessState> access);
  // The host's bridge handler.
  void handle(Window& window, const std::string& page_address, const std::string& command,
              const std::string& args_json, std::shared_ptr<BridgeCall> call);

 private:
  Host& host_;
  WorkerPool& pool_;
  std::vector<PermissionSet> sets_;
  std::map<std::string, CommandSpec> commands_;
  std::shared_ptr<AccessState> access_;
};

// The window operations the permission sets can grant to pages.
void add_window_operations(Gateway& gateway);

}  // namespace kl
