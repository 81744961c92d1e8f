#include "shell/commands.h"

#include <chrono>
#include <cstdlib>
#include <limits>

#include "core/log.h"
#include "platform/services.h"
#include "server/connection_lost.h"
#include "server/reachability.h"
#include "services/credentials.h"
#include "services/exports.h"
#include "services/notices.h"
#include "shell/update_window.h"

namespace kl {
namespace {

Result<nlohmann::json> nothing(Result<void> done) {
  if (!done) return done.failure();
  return nlohmann::json(nullptr);
}

// A command that runs to its end on the window thread and answers what it returns.
CommandRun answer_with(std::function<Result<nlohmann::json>(CommandCall&)> body) {
  return [body = std::move(body)](CommandCall& call, Reply reply) { reply(body(call)); };
}

void add_window_operations(Gateway& gateway) {
  const auto operation = [&gateway](std::string name, std::function<CommandRun(ArgReader&)> bind) {
    gateway.add(CommandSpec{std::move(name), RunsOn::window_thread, Check::none, std::move(bind)});
  };
  operation("is_fullscreen", [](ArgReader&) {
    return answer_with([](CommandCall& call) -> Result<nlohmann::json> {
      return nlohmann::json(call.window->is_fullscreen());
    });
  });
  operation("set_fullscreen", [](ArgReader& args) {
    const bool on = args.boolean("fullscreen");
    return answer_with(
        [on](CommandCall& call) { return nothing(call.window->set_fullscreen(on)); });
  });
  operation("set_theme", [](ArgReader& args) {
    const auto name = args.optional_text("theme");
    return answer_with([name](CommandCall& call) -> Result<nlohmann::json> {
      auto theme = theme_named(name);
      if (!theme) return theme.failure();
      return nothing(call.window->set_theme(theme.value()));
    });
  });
  operation("center", [](ArgReader&) {
    return answer_with([](CommandCall& call) { return nothing(call.window->center()); });
  });
  operation("close", [](ArgReader&) {
    return answer_with([](CommandCall& call) { return nothing(call.window->close()); });
  });
  operation("set_focus", [](ArgReader&) {
    return answer_with([](CommandCall& call) { return nothing(call.window->set_focus()); });
  });
  operation("set_size", [](ArgReader& args) {
    // Sizes beyond 32 bits stay too large for the window's own limit.
    const auto side = [](std::uint64_t asked) {
      return static_cast<std::uint32_t>(
          std::min<std::uint64_t>(asked, std::numeric_limits<std::uint32_t>::max()));
    };
    const std::uint32_t width = side(args.whole_number("width"));
    const std::uint32_t height = side(args.whole_number("height"));
    return answer_with([width, height](CommandCall& call) {
      return nothing(call.window->set_size(width, height));
    });
  });
  operation("show", [](ArgReader&) {
    return answer_with([](CommandCall& call) { return nothing(call.window->show()); });
  });
}

void add_page_commands(Gateway& gateway, DesktopHost& host, PlatformServices& services) {
  PlatformServices* s = &services;
  const auto command = [&gateway](std::string name, RunsOn runs_on,
                                  std::function<CommandRun(ArgReader&)> bind) {
    gateway.add(CommandSpec{std::move(name), runs_on, Check::caller, std::move(bind)});
  };

  command("show_notice", RunsOn::window_thread, [s](ArgReader& args) {
    auto title = args.text("title");
    auto body = args.text("body");
    return answer_with([s, title = std::move(title), body = std::move(body)](CommandCall&) {
      return nothing(show_notice(*s->notifier, title, body));
    });
  });
  command("load_credentials", RunsOn::window_thread, [s](ArgReader& args) {
    auto login = args.optional_text("login");
    return answer_with([s, login = std::move(login)](CommandCall& call) {
      return load_credentials(*s->credentials, call.access->configured, login);
    });
  });
  command("save_credentials", RunsOn::window_thread, [s](ArgReader& args) {
    auto login = args.text("login");
    auto password = args.text("password");
    return answer_with([s, login = std::move(login),
                        password = std::move(password)](CommandCall& call) {
      return nothing(save_credentials(*s->credentials, call.access->configured, login, password));
    });
  });
  command("forget_credentials", RunsOn::window_thread, [s](ArgReader& args) {
    auto login = args.optional_text("login");
    return answer_with([s, login = std::move(login)](CommandCall& call) {
      return nothing(forget_credentials(*s->credentials, call.access->configured, login));
    });
  });
  command("save_export", RunsOn::window_thread, [s](ArgReader& args) {
    auto request = std::make_shared<ExportRequest>();
    request->name = args.text("name");
    request->content = args.text("content");
    request->open = args.boolean("open");
    request->encoding = args.optional_text("encoding");
    request->reveal = args.optional_boolean("reveal");
    return answer_with([s, request](CommandCall&) -> Result<nlohmann::json> {
      auto path = save_export(*request, *s->folders, *s->opener);
      if (!path) return path.failure();
      return nlohmann::json(path.value());
    });
  });

  // Runs on a worker: checking and measuring block for seconds. The calling window moves on the
  // window thread, found again by its label (it may have closed meanwhile).
  DesktopHost* h = &host;
  command("connection_lost", RunsOn::background, [h](ArgReader&) -> CommandRun {
    return [h](CommandCall& call, Reply reply) {
      const auto chosen =
          connection_lost(*call.access, call.page, std::chrono::steady_clock::now());
      if (!chosen) return reply(nlohmann::json(nullptr));
      h->post([h, label = call.label, href = chosen->href(), reply] {
        Window* window = h->find_window(label);
        if (!window) return reply(fail("the window that asked is closed"));
        reply(nothing(window->navigate(href)));
      });
    };
  });
}

// ---- Self-update ----

// The record as the page receives it: the update-window record as a JSON object.
Result<nlohmann::json> record_answer(const update::UpdateRecord& record) {
  auto json = update::record_json(record);
  if (!json) return json.failure();
  return nlohmann::json::parse(json.value());
}

}  // namespace

void register_update_commands(Gateway& gateway, DesktopHost& host, WorkerPool& pool,
                              update::Updater& updater, std::function<void()> before_exit) {
  DesktopHost* h = &host;
  WorkerPool* p = &pool;
  update::Updater* u = &updater;

  // Opens the update window, which then asks for the check itself.
  gateway.add(CommandSpec{
      "check_for_update", RunsOn::background, Check::caller, [h, p, u](ArgReader&) -> CommandRun {
        return [h, p, u](CommandCall& call, Reply reply) {
          Url asked = call.access->configured;
          for (const Url& server : call.access->trusted_addresses()) {
            if (same_origin(server, call.page)) {
              asked = server;
              break;
            }
          }
          u->offered().set_asked_from(asked);
          log_line("update check: asked for by hand, from " + asked.href());
          h->post([h, p, asked, reply] {
            open_update_window(
                *h, *p, update::record_for_state(update_record_context(*h), asked, "checking"));
            reply(nlohmann::json(nullptr));
          });
        };
      }});

  gateway.add(CommandSpec{
      "run_update_check", RunsOn::background, Check::update_window,
      [h, u](ArgReader&) -> CommandRun {
        return [h, u](CommandCall& call, Reply reply) {
          if (!call.access) return reply(fail("the broker's server is not known yet"));
          const Url server = u->offered().asked_from().value_or(call.access->configured);
          auto outcome = u->check(server, update::Updater::CheckKind::manual);
          if (!outcome && outcome.kind() == update::FailureKind::address)
            return reply(fail(outcome.error()));
          // The record reads the main window's theme: it is made on the window thread.
          h->post([h, server, outcome = std::move(outcome), reply] {
            const auto context = update_record_context(*h);
            if (!outcome) {
              auto record = update::record_for_state(context, server, "unreachable");
              record.error = update::check_failure_text(outcome.failure());
              return reply(record_answer(record));
            }
            if (!outcome.value())
              return reply(record_answer(update::record_for_state(context, server, "current")));
            reply(record_answer(update::record_for_offer(context, server, *outcome.value())));
          });
        };
      }});

  gateway.add(
      CommandSpec{"install_update", RunsOn::background, Check::update_window,
                  [h, u, before_exit](ArgReader&) -> CommandRun {
                    return [h, u, before_exit](CommandCall&, Reply reply) {
                      auto accepted = u->accept_install();
                      if (!accepted) return reply(accepted.failure());
                      // Progress goes to the update page in the order it is made; a page that
                      // cannot take it is no reason to stop.
                      const update::ProgressSink progress = [h](const std::string& json) {
                        h->post([h, script = update::progress_script(json)] {
                          if (Window* window = h->find_window("update"))
                            log_if_failed(window->run_script(script), "update: progress not shown");
                        });
                      };
                      auto written = u->prepare_install(accepted.value(), progress);
                      if (!written)
                        return reply(fail(u->install_failed(written.failure(), std::nullopt)));
                      h->post([u, before_exit, written = std::move(written.value()), reply] {
                        before_exit();
                        auto started = u->start_installer(written);
                        if (started) {
                          log_line("update: the installer has started; the terminal closes");
                          std::_Exit(0);
                        }
                        reply(fail(u->install_failed(started.failure(), written.folder)));
                      });
                    };
                  }});
}

Result<Theme> theme_named(const std::optional<std::string>& name) {
  if (!name || *name == "dark") return Theme::dark;
  if (*name == "light") return Theme::light;
  return fail("unknown theme " + *name + "; use \"dark\", \"light\" or null");
}

void register_commands(Gateway& gateway, DesktopHost& host, PlatformServices& services) {
  add_window_operations(gateway);
  add_page_commands(gateway, host, services);
}

}  // namespace kl
