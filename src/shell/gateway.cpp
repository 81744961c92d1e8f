#include "shell/gateway.h"

#include "platform/local_pages.h"

namespace kl {
namespace {

std::string kind_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::string:
      return "string " + value.dump();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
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

std::string thrown_text(const std::string& name, const std::exception* e) {
  return "command " + name + " failed" + (e ? std::string(": ") + e->what() : std::string());
}

}  // namespace

ArgReader::ArgReader(std::string command, nlohmann::json given)
    : command_(std::move(command)), given_(std::move(given)) {}

nlohmann::json* ArgReader::take(const char* key, ArgKind kind, Presence presence) {
  if (failure_) return nullptr;
  const bool optional = presence == Presence::optional;
  const bool present = given_.is_object() && given_.contains(key);
  if (!present || (optional && given_.at(key).is_null())) {
    if (!optional) failure_ = fail("command " + command_ + " missing required key " + key);
    return nullptr;
  }
  nlohmann::json& value = given_.at(key);
  bool fits = false;
  switch (kind) {
    case ArgKind::text:
      fits = value.is_string();
      break;
    case ArgKind::boolean:
      fits = value.is_boolean();
      break;
    case ArgKind::whole_number:
      fits = value.is_number_unsigned() ||
             (value.is_number_integer() && value.get<std::int64_t>() >= 0);
      break;
  }
  if (!fits) {
    failure_ = fail("invalid args `" + std::string(key) + "` for command `" + command_ +
                    "`: invalid type: " + kind_of(value) + ", expected " + expected(kind));
    return nullptr;
  }
  return &value;
}

std::string ArgReader::text(const char* key) {
  auto* value = take(key, ArgKind::text, Presence::required);
  return value ? std::move(value->get_ref<std::string&>()) : std::string();
}

std::optional<std::string> ArgReader::optional_text(const char* key) {
  auto* value = take(key, ArgKind::text, Presence::optional);
  if (!value) return std::nullopt;
  return std::move(value->get_ref<std::string&>());
}

bool ArgReader::boolean(const char* key) {
  auto* value = take(key, ArgKind::boolean, Presence::required);
  return value && value->get<bool>();
}

std::optional<bool> ArgReader::optional_boolean(const char* key) {
  auto* value = take(key, ArgKind::boolean, Presence::optional);
  if (!value) return std::nullopt;
  return value->get<bool>();
}

std::uint64_t ArgReader::whole_number(const char* key) {
  auto* value = take(key, ArgKind::whole_number, Presence::required);
  return value ? value->get<std::uint64_t>() : 0;
}

Result<void> caller_check(const AccessState& access, const Url& page) {
  if (!access.is_trusted(page)) return fail("only the broker's own page may ask this application");
  return {};
}

Result<void> update_window_check(const std::string& name, const std::string& label,
                                 const Url& page) {
  if (label == "update" && is_local_address(page)) return {};
  if (name == "install_update") return fail("Only the update window may install an update.");
  return fail("Only the update window may ask for an update.");
}

Gateway::Gateway(DesktopHost& host, WorkerPool& pool, std::vector<PermissionSet> sets)
    : host_(host), pool_(pool), sets_(std::move(sets)) {}

void Gateway::add(CommandSpec entry) {
  auto name = entry.name;
  commands_[name] = std::move(entry);
}

void Gateway::set_access(std::shared_ptr<AccessState> access) {
  access_ = std::move(access);
}

void Gateway::handle(Window& window, const std::string& page_address, const std::string& command,
                     const std::string& args_json, std::shared_ptr<BridgeCall> call) {
  // Answers travel back through the window thread's queue, in the order they were given. The
  // call itself is let go there too, so that one no command answered is failed on that thread.
  struct Pending {
    DesktopHost* host;
    std::shared_ptr<BridgeCall> call;
    ~Pending() {
      host->post([call = std::move(call)]() mutable { call.reset(); });
    }
  };
  std::shared_ptr<Pending> pending(new Pending{&host_, std::move(call)});
  Reply reply = [pending](Result<nlohmann::json> result) {
    pending->host->post([call = pending->call, result = std::move(result)] {
      if (result)
        call->answer(result.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      else
        call->refuse(result.error());
    });
  };
  try {
    admit_and_run(window, page_address, command, args_json, reply);
  } catch (const std::exception& e) {
    reply(fail(thrown_text(command, &e)));
  } catch (...) {
    reply(fail(thrown_text(command, nullptr)));
  }
}

void Gateway::admit_and_run(Window& window, const std::string& page_address,
                            const std::string& command, const std::string& args_json,
                            const Reply& reply) {
  // The calling document's address is parsed here, once, and passed on parsed.
  auto page = parse_url(page_address);
  const auto found = commands_.find(command);
  if (found == commands_.end() || !page ||
      !permitted(sets_, command, window.label(), page.value())) {
    reply(fail("Command " + command + " not allowed by ACL"));
    return;
  }
  const CommandSpec& entry = found->second;
  auto given = nlohmann::json::parse(args_json, nullptr, false);
  if (given.is_discarded()) {
    reply(fail("the arguments of command " + command + " are not JSON"));
    return;
  }
  ArgReader reader(command, std::move(given));
  CommandRun run = entry.bind(reader);
  if (reader.failure()) {
    reply(fail(reader.failure()->text));
    return;
  }

  auto shared = std::make_shared<CommandCall>();
  shared->name = command;
  shared->label = window.label();
  shared->page = std::move(page.value());

  auto job = [check = entry.check, shared, reply, run = std::move(run), access = access_] {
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
  if (entry.runs_on == RunsOn::window_thread) {
    shared->window = &window;
    job();
    shared->window = nullptr;
  } else {
    pool_.post(std::move(job));
  }
}

}  // namespace kl
