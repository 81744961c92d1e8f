#pragma once
// The command gateway: the one door between the pages and native code. A call is admitted by the
// permission sets, its arguments are read, and the command runs on the window thread or on a
// worker, its own check first; exactly one answer or failure text goes back to the page. Nothing
// a command throws leaves the gateway: it fails that call with a text.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/worker_pool.h"
#include "platform/host.h"
#include "server/access.h"
#include "shell/argument_text.h"
#include "shell/permissions.h"

namespace kl {

enum class RunsOn { window_thread, background };
enum class Check { none, caller, update_window };
enum class ArgKind { text, boolean, whole_number };

// Reads a call's arguments in the order a command asks for them, each key named once, where it is
// read. The first failure ends the reading: later reads give empty values and keep that failure.
// Keys a command does not ask for are ignored.
class ArgReader {
 public:
  // `given` and the text it was read from outlive the reader. With `text` (the text `given` was
  // read from, which may then be handed over), a text value that takes up most of it is decoded
  // in place rather than copied.
  ArgReader(std::string command, ArgumentText& given, std::string* text = nullptr);
  std::string text(const char* key);
  std::optional<std::string> optional_text(const char* key);
  bool boolean(const char* key);
  std::optional<bool> optional_boolean(const char* key);
  std::uint64_t whole_number(const char* key);
  // The first failure, if any.
  const std::optional<Failure>& failure() const { return failure_; }

 private:
  enum class Presence { required, optional };
  // The raw value to read, or an empty view when it is absent (optional) or reading has failed.
  std::string_view take(const char* key, ArgKind kind, Presence presence);
  std::string decoded(std::string_view value);

  std::string command_;
  ArgumentText& given_;
  std::string* text_;
  std::optional<Failure> failure_;
};

struct CommandCall {
  std::string name;
  std::string label;  // the calling window's label
  Url page;           // the calling document's address at the moment of the call
  // Set after the caller check (the shared state it admitted the page against) and after the
  // update-window check.
  std::shared_ptr<AccessState> access;
  // The calling window; only on the window thread, and only while the call runs there.
  Window* window = nullptr;
};

// A command's answer. Its objects keep their members in the order they were set, so a reply's
// fields reach the page in the order the command gives them.
using Answer = nlohmann::ordered_json;
// Answers a call; callable from any thread. Only the first answer reaches the page.
using Reply = std::function<void(Result<Answer>)>;
// A command with its arguments read, ready to run after its check.
using CommandRun = std::function<void(CommandCall&, Reply)>;

struct CommandSpec {
  std::string name;
  RunsOn runs_on = RunsOn::window_thread;
  Check check = Check::none;
  // Reads the arguments and binds them into the run; the run is not used when reading failed.
  std::function<CommandRun(ArgReader&)> bind;
  // The longest text value (in UTF-8 bytes) the command accepts, beyond small values.
  std::size_t largest_text = 0;
};

// The caller check: admits only a page of the same origin as a trusted server.
[[nodiscard]] Result<void> caller_check(const AccessState& access, const Url& page);
// The update-window check for the command `name`.
[[nodiscard]] Result<void> update_window_check(const std::string& name, const std::string& label,
                                               const Url& page);

// An argument text at least this long (in bytes) is read on a worker: the window thread only
// hands it over.
inline constexpr std::size_t kReadAside = 1024 * 1024;

class Gateway {
 public:
  Gateway(DesktopHost& host, WorkerPool& pool, std::vector<PermissionSet> sets);
  void add(CommandSpec entry);
  // Shared state for the caller check; calls before it exists fail the check.
  void set_access(std::shared_ptr<AccessState> access);
  // Whether every command and window operation the permission sets name is in the table: a set
  // that names another is a fault of the build ("the permission set {name} names {command},
  // which the command table does not hold").
  [[nodiscard]] Result<void> sets_name_known_commands() const;
  // The longest argument text any command of the table accepts; longer ones are refused unread.
  [[nodiscard]] std::size_t largest_arguments() const;
  // The host's bridge handler. The argument text is read before this returns.
  void handle(Window& window, const std::string& page_address, const std::string& command,
              std::string args_json, std::shared_ptr<BridgeCall> call);

 private:
  // The permission sets and the size bound, then the short-text or the long-text path.
  void admit_and_run(Window& window, const std::string& page_address, const std::string& command,
                     std::string& args_json, const Reply& reply);
  // A text shorter than kReadAside is read here, on the window thread.
  void run_short(Window& window, const CommandSpec& entry, std::shared_ptr<CommandCall> call,
                 std::string& args_json, const Reply& reply);
  // A longer one is read on a worker.
  void run_long(const CommandSpec& entry, std::shared_ptr<CommandCall> call, std::string args_json,
                const Reply& reply);

  // Window-thread commands run in the order their calls came, also when the arguments of one
  // are read on a worker first: the calls after it wait their turn. Window thread only.
  struct Turn {
    std::function<void()> job;
    bool ready = false;
  };
  struct Turns {
    std::deque<std::shared_ptr<Turn>> waiting;
    void run_ready() {
      while (!waiting.empty() && waiting.front()->ready) {
        const auto turn = std::move(waiting.front());
        waiting.pop_front();
        turn->job();
      }
    }
  };

  DesktopHost& host_;
  WorkerPool& pool_;
  std::vector<PermissionSet> sets_;
  std::map<std::string, CommandSpec> commands_;
  std::shared_ptr<AccessState> access_;
  std::shared_ptr<Turns> turns_ = std::make_shared<Turns>();
};

}  // namespace kl
