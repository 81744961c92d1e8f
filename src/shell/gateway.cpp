#include "shell/gateway.h"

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

const char* expected(ArgType type) {
  switch (type) {
    case ArgType::text:
    case ArgType::optional_text:
      return "a string";
    case ArgType::boolean:
    case ArgType::optional_boolean:
      return "a boolean";
    case ArgType::whole_number:
      return "a whole number";
  }
  return "a value";
}

bool fits(ArgType type, const nlohmann::json& value) {
  switch (type) {
    case ArgType::text:
    case ArgType::optional_text:
      return value.is_string();
    case ArgType::boolean:
    case ArgType::optional_boolean:
      return value.is_boolean();
    case ArgType::whole_number:
      return value.is_number_unsigned() ||
             (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  }
  return false;
}

bool optional(ArgType type) {
  return type == ArgType::optional_text || type == ArgType::optional_boolean;
}

}  // namespace

Result<nlohmann::json> read_arguments(const CommandSpec& entry, nlohmann::json given) {
  nlohmann::json read = nlohmann::json::object();
  for (const auto& arg : entry.args) {
    const bool present = given.is_object() && given.contains(arg.key);
    if (!present || (optional(arg.type) && given.at(arg.key).is_null())) {
      if (optional(arg.type)) continue;
      return fail("command " + entry.name + " missing required key " + arg.key);
    }
    auto& value = given.at(arg.key);
    if (!fits(arg.type, value))
      return fail("invalid args `" + arg.key + "` for command `" + entry.name +
                  "`: invalid type: " + kind_of(value) + ", expected " + expected(arg.type));
    read[arg.key] = std::move(value);
  }
  return read;
}

Result<Url> caller_check(const AccessState& access, const std::string& page_address) {
  auto page = parse_url(page_address);
  if (!page) return page.failure();
  if (!access.is_trusted(page.value()))
    return fail("only the broker's own page may ask this application");
  return page;
}

Result<void> update_window_check(const std::string& name, const std::string& label,
                                 const std::string& page_address) {
  if (label == "update" && is_local_address(page_address)) return {};
  if (name == "install_update") return fail("Only the update window may install an update.");
  return fail("Only the update window may ask for an update.");
}

Gateway::Gateway(Host& host, WorkerPool& pool, std::vector<PermissionSet> sets)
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
  const auto found = commands_.find(command);
  if (found == commands_.end() || !permitted(sets_, command, window.label(), page_address)) {
    call->refuse("Command " + command + " not allowed by ACL");
    return;
  }
  const CommandSpec& entry = found->second;
  auto given = nlohmann::json::parse(args_json, nullptr, false);
  auto args =
      read_arguments(entry, given.is_discarded() ? nlohmann::json::object() : std::move(given));
  if (!args) {
    call->refuse(args.error());
    return;
  }

  auto shared = std::make_shared<CommandCall>();
  shared->name = command;
  shared->label = window.label();
  shared->page_address = page_address;
  shared->args = std::move(args.value());

  Host* host = &host_;
  Reply reply = [host, call](Result<nlohmann::json> result) {
    host->post([call, result = std::move(result)] {
      if (result)
        call->answer(result.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      else
        call->refuse(result.error());
    });
  };
  auto access = access_;
  auto run = [entry, shared, reply, access] {
    if (entry.check == Check::caller) {
      if (!access) return reply(fail("only the broker's own page may ask this application"));
      auto page = caller_check(*access, shared->page_address);
      if (!page) return reply(page.failure());
      shared->page = std::move(page.value());
    } else if (entry.check == Check::update_window) {
      auto admitted = update_window_check(entry.name, shared->label, shared->page_address);
      if (!admitted) return reply(admitted.failure());
    }
    entry.run(*shared, reply);
  };
  if (entry.runs_on == RunsOn::window_thread) {
    shared->window = &window;
    run();
    shared->window = nullptr;
  } else {
    pool_.post(run);
  }
}

void add_window_operations(Gateway& gateway) {
  const auto op = [&gateway](
                      std::string name, std::vector<ArgSpec> args,
                      std::function<Result<nlohmann::json>(Window&, const nlohmann::json&)> body) {
    gateway.add(CommandSpec{
        name, std::move(args), RunsOn::window_thread, Check::none,
        [body](CommandCall& call, Reply reply) { reply(body(*call.window, call.args)); }});
  };
  const auto done = [](Result<void> r) -> Result<nlohmann::json> {
    if (!r) return r.failure();
    return nlohmann::json(nullptr);
  };
  op("is_fullscreen", {}, [](Window& w, const nlohmann::json&) -> Result<nlohmann::json> {
    return nlohmann::json(w.is_fullscreen());
  });
  op("set_fullscreen", {{"fullscreen", ArgType::boolean}},
     [done](Window& w, const nlohmann::json& a) {
       return done(w.set_fullscreen(a["fullscreen"]));
     });
  op("set_theme", {{"theme", ArgType::optional_text}}, [done](Window& w, const nlohmann::json& a) {
    std::optional<std::string> theme;
    if (a.contains("theme")) theme = a["theme"].get<std::string>();
    return done(w.set_theme(theme));
  });
  op("center", {}, [done](Window& w, const nlohmann::json&) { return done(w.center()); });
  op("close", {}, [done](Window& w, const nlohmann::json&) { return done(w.close()); });
  op("set_focus", {}, [done](Window& w, const nlohmann::json&) { return done(w.set_focus()); });
  op("set_size", {{"width", ArgType::whole_number}, {"height", ArgType::whole_number}},
     [done](Window& w, const nlohmann::json& a) {
       const auto width = a["width"].get<std::uint64_t>();
       const auto height = a["height"].get<std::uint64_t>();
       if (width > 100000 || height > 100000)
         return Result<nlohmann::json>(fail("a window cannot be that large"));
       return done(
           w.set_size(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)));
     });
  op("show", {}, [done](Window& w, const nlohmann::json&) { return done(w.show()); });
}

}  // namespace kl
