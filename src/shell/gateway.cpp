/*
 * Turns one bridge call into exactly one reply, posted back through the host. handle wraps the
 * call so that its answer or refusal runs as a host task, and it turns any exception into a
 * failure text. admit_and_run refuses an unlisted, unparsable or unpermitted call and an oversized
 * argument text, then records the caller in a shared CommandCall. bound_run reads the arguments
 * with an ArgReader, and job_for wraps the bound run in the command's check. Short texts are read
 * at once on the window thread and long ones on a worker, with window-thread commands kept in call
 * order by the Turns queue.
 */
#include "shell/gateway.h"

#include <algorithm>
#include <utility>

#include "platform/local_pages.h"
#include "shell/window_labels.h"

namespace kl {
namespace {

// How the argument failure describes a value of the wrong kind.
std::string kind_of(std::string_view value) {
  // A text value is shown decoded and quoted again as JSON, with invalid UTF-8 replaced instead of
  // throwing. A number is shown as parsed, so `3.5` reads "floating point `3.5`" and `7` reads
  // "integer `7`".
  switch (ArgumentText::kind(value)) {
    case ValueKind::null:
      return "null";
    case ValueKind::boolean:
      return "boolean `" + std::string(value) + "`";
    case ValueKind::text:
      return "string " + nlohmann::json(ArgumentText::decode(value))
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case ValueKind::number: {
      const auto number = nlohmann::json::parse(value, nullptr, false);
      return (number.is_number_float() ? "floating point `" : "integer `") + number.dump() + "`";
    }
    case ValueKind::sequence:
      return "sequence";
    case ValueKind::map:
      return "map";
  }
  return "a value";
}

// True for a number that JSON parses as unsigned or as a non-negative signed integer: `42` passes,
// while `-1` and `2.0` do not. The parse does not throw, and a failed parse is not a number, so it
// fails.
bool is_whole_number(std::string_view value) {
  if (ArgumentText::kind(value) != ValueKind::number) return false;
  const auto number = nlohmann::json::parse(value, nullptr, false);
  return number.is_number_unsigned() ||
         (number.is_number_integer() && number.get<std::int64_t>() >= 0);
}

const char* expected(ArgKind kind) {
  switch (kind) {
    case ArgKind::text:
      return "a string";
    case ArgKind::boolean:
      return "a boolean";
    case ArgKind::whole_number:
      return "a whole number";
  }
  return "a value";
}

// Gives "command {name} failed: {what()}", or just "command {name} failed" when what was thrown is
// not a std::exception.
std::string thrown_text(const std::string& name, const std::exception* e) {
  return "command " + name + " failed" + (e ? std::string(": ") + e->what() : std::string());
}

// Reads the arguments and binds the command: its run, or the failure that answers the call.
Result<CommandRun> bound_run(const std::function<CommandRun(ArgReader&)>& bind,
                             const std::string& command, std::string& args_json) {
  // An argument text that does not read fails the call before bind runs. The reader is given the
  // text itself so that a large value can take it over. A failure recorded while binding discards
  // the run that bind returned.
  auto given = ArgumentText::read(args_json, command);
  if (!given) return given.failure();
  ArgReader reader(command, given.value(), &args_json);
  CommandRun run = bind(reader);
  if (reader.failure()) return *reader.failure();
  return run;
}

}  // namespace

ArgReader::ArgReader(std::string command, ArgumentText& given, std::string* text)
    : command_(std::move(command)), given_(given), text_(text) {}

std::string_view ArgReader::take(const char* key, ArgKind kind, Presence presence) {
  // After the first failure every read returns an empty view and records nothing more, so failure_
  // stays the first failure.
  if (failure_) return {};
  const bool optional = presence == Presence::optional;
  const std::string_view value = given_.value(key);
  const ValueKind found = ArgumentText::kind(value);
  // An empty view means the key is absent. A null counts as absent only for an optional key, so a
  // required text key given null falls through to the type check and fails with "invalid type:
  // null, expected a string".
  if (value.empty() || (optional && found == ValueKind::null)) {
    if (!optional) failure_ = fail("command " + command_ + " missing required key " + key);
    return {};
  }
  bool fits = false;
  switch (kind) {
    case ArgKind::text:
      fits = found == ValueKind::text;
      break;
    case ArgKind::boolean:
      fits = found == ValueKind::boolean;
      break;
    case ArgKind::whole_number:
      fits = is_whole_number(value);
      break;
  }
  if (!fits) {
    failure_ = fail("invalid args `" + std::string(key) + "` for command `" + command_ +
                    "`: invalid type: " + kind_of(value) + ", expected " + expected(kind));
    return {};
  }
  return value;
}

std::string ArgReader::decoded(std::string_view value) {
  // Most of the text is this one value (an export's content): it is decoded where it lies and
  // the text handed over, once per call.
  if (text_ && value.size() > text_->size() / 2) {
    std::string* text = std::exchange(text_, nullptr);
    return given_.take_text(*text, value);
  }
  return ArgumentText::decode(value);
}

std::string ArgReader::text(const char* key) {
  // An empty view is either an absent key or an earlier failure. Both give an empty string here,
  // and the caller learns of the failure from failure().
  const auto value = take(key, ArgKind::text, Presence::required);
  return value.empty() ? std::string() : decoded(value);
}

std::optional<std::string> ArgReader::optional_text(const char* key) {
  const auto value = take(key, ArgKind::text, Presence::optional);
  if (value.empty()) return std::nullopt;
  return decoded(value);
}

bool ArgReader::boolean(const char* key) {
  return take(key, ArgKind::boolean, Presence::required) == "true";
}

std::optional<bool> ArgReader::optional_boolean(const char* key) {
  const auto value = take(key, ArgKind::boolean, Presence::optional);
  if (value.empty()) return std::nullopt;
  return value == "true";
}

std::uint64_t ArgReader::whole_number(const char* key) {
  const auto value = take(key, ArgKind::whole_number, Presence::required);
  // is_whole_number already accepted this value, so it parses into a uint64. A failed read gives
  // 0.
  return value.empty() ? 0 : nlohmann::json::parse(value).get<std::uint64_t>();
}

Result<void> caller_check(const AccessState& access, const Url& page) {
  if (!access.is_trusted(page)) return fail("only the broker's own page may ask this application");
  return {};
}

Result<void> update_window_check(const std::string& name, const std::string& label,
                                 const Url& page) {
  // Both conditions must hold: the window labelled kUpdateWindow, and a local page in it. Only
  // install_update gets the refusal text about installing.
  if (label == kUpdateWindow && is_local_address(page)) return {};
  if (name == "install_update") return fail("Only the update window may install an update.");
  return fail("Only the update window may ask for an update.");
}

Gateway::Gateway(DesktopHost& host, WorkerPool& pool, std::vector<PermissionSet> sets)
    : host_(host), pool_(pool), sets_(std::move(sets)) {}

// A second entry with the same name replaces the first. The name is copied before the entry is
// moved.
void Gateway::add(CommandSpec entry) {
  auto name = entry.name;
  commands_[name] = std::move(entry);
}

void Gateway::set_access(std::shared_ptr<AccessState> access) {
  access_ = std::move(access);
}

std::size_t Gateway::largest_arguments() const {
  // The bound follows the single largest text any command accepts. With no commands it is
  // argument_text_bound(0).
  std::size_t largest_text = 0;
  for (const auto& [name, entry] : commands_)
    largest_text = std::max(largest_text, entry.largest_text);
  return argument_text_bound(largest_text);
}

void Gateway::handle(Window& window, const std::string& page_address, const std::string& command,
                     std::string args_json, std::shared_ptr<BridgeCall> call) {
  // Answers travel back through the window thread's queue, in the order they were given. The
  // call itself is let go there too, so that one no command answered is failed on that thread.
  struct Pending {
    DesktopHost* host;
    std::shared_ptr<BridgeCall> call;
    ~Pending() {
      // Every copy of reply shares this Pending. When the last copy goes, the destructor posts the
      // release of the call, so a reply dropped on a worker still lets the call go through the
      // host's queue.
      host->post([call = std::move(call)]() mutable { call.reset(); });
    }
  };
  std::shared_ptr<Pending> pending(new Pending{&host_, std::move(call)});
  Reply reply = [pending](Result<Answer> result) {
    pending->host->post([call = pending->call, result = std::move(result)] {
      // Answers are dumped compact and without ASCII escaping. Invalid UTF-8 is replaced so that
      // the dump does not throw inside the posted task.
      if (result)
        call->answer(result.value().dump(-1, ' ', false, Answer::error_handler_t::replace));
      else
        call->refuse(result.error());
    });
  };
  try {
    // Exceptions from admission, from reading a short text, and from a command run inline here all
    // end as one failure text.
    admit_and_run(window, page_address, command, args_json, reply);
  } catch (const std::exception& e) {
    reply(fail(thrown_text(command, &e)));
  } catch (...) {
    reply(fail(thrown_text(command, nullptr)));
  }
}

void Gateway::admit_and_run(Window& window, const std::string& page_address,
                            const std::string& command, std::string& args_json,
                            const Reply& reply) {
  // The calling document's address is parsed here, once, and passed on parsed.
  auto page = parse_url(page_address);
  const auto found = commands_.find(command);
  // An unknown command, an address that does not parse and a permission refusal all give the same
  // ACL text.
  if (found == commands_.end() || !page ||
      !permitted(sets_, command, window.label(), page.value())) {
    reply(fail("Command " + command + " not allowed by ACL"));
    return;
  }
  const CommandSpec& entry = found->second;
  // The size bound is checked before any parsing, so an oversized text is never read.
  if (args_json.size() > largest_arguments()) {
    reply(fail(arguments_failure(kArgumentsTooLarge, command)));
    return;
  }

  auto shared = std::make_shared<CommandCall>();
  shared->name = command;
  shared->label = window.label();
  shared->page = std::move(page.value());
  // The checks and the command, once the arguments are read.
  const auto job_for = [check = entry.check, shared, reply,
                        access = access_](Result<CommandRun> bound) -> std::function<void()> {
    if (!bound) return [reply, failure = bound.failure()] { reply(failure); };
    return [check, shared, reply, run = std::move(bound.value()), access] {
      try {
        if (check == Check::caller) {
          if (!access) return reply(fail("only the broker's own page may ask this application"));
          auto admitted = caller_check(*access, shared->page);
          if (!admitted) return reply(admitted.failure());
          shared->access = access;
        } else if (check == Check::update_window) {
          auto admitted = update_window_check(shared->name, shared->label, shared->page);
          if (!admitted) return reply(admitted.failure());
          shared->access = access;  // the update commands read the configured server
        }
        run(*shared, reply);
      } catch (const std::exception& e) {
        reply(fail(thrown_text(shared->name, &e)));
      } catch (...) {
        reply(fail(thrown_text(shared->name, nullptr)));
      }
    };
  };
  const bool on_window = entry.runs_on == RunsOn::window_thread;
  // A window-thread job that runs after the call was handed over: it finds its window again.
  const auto window_job = [host = &host_, shared, reply](std::function<void()> job) {
    return [host, shared, reply, job = std::move(job)] {
      shared->window = host->find_window(shared->label);
      if (!shared->window) return reply(fail("the window that asked is closed"));
      job();
      shared->window = nullptr;
    };
  };

  if (args_json.size() < kReadAside) {
    auto job = job_for(bound_run(entry.bind, command, args_json));
    if (!on_window) return pool_.post(std::move(job));
    // With nothing waiting, a window-thread command runs now, inside handle, on the window given.
    if (turns_->waiting.empty()) {
      shared->window = &window;
      job();
      shared->window = nullptr;
      return;
    }
    // A call before this one is still being read: this one waits its turn.
    turns_->waiting.push_back(std::make_shared<Turn>(Turn{window_job(std::move(job)), true}));
    return;
  }

  // A long text is read on a worker: the window thread only hands it over. A window-thread
  // command then runs there in its turn, the calls after it behind it.
  std::shared_ptr<Turn> turn;
  // The turn is reserved now, on the window thread, so the call's place in line is fixed before
  // its text is read.
  if (on_window) {
    turn = std::make_shared<Turn>();
    turns_->waiting.push_back(turn);
  }
  pool_.post([bind = entry.bind, command, text = std::move(args_json), job_for, window_job, turn,
              turns = turns_, host = &host_]() mutable {
    std::function<void()> job;
    try {
      // An exception while reading on the worker becomes a failure job, so the reserved turn is
      // still filled and the calls behind it are not held forever.
      job = job_for(bound_run(bind, command, text));
    } catch (const std::exception& e) {
      job = job_for(fail(thrown_text(command, &e)));
    } catch (...) {
      job = job_for(fail(thrown_text(command, nullptr)));
    }
    if (!turn) return job();
    // The turn is filled and the queue run on the window thread. run_ready then runs this turn and
    // every ready turn after it, in order.
    host->post([turn, turns, job = window_job(std::move(job))]() mutable {
      turn->job = std::move(job);
      turn->ready = true;
      turns->run_ready();
    });
  });
}

}  // namespace kl
