/*
 * Builds the command table the gateway dispatches for pages and windows. Each entry pairs a name
 * with a binder that reads its arguments once from an ArgReader and returns a CommandRun closure,
 * which later runs against a CommandCall and answers through a Reply. Quick window work answers at
 * once through answer_with. Credential work is queued through in_turn on one shared SerialQueue.
 * Commands that block run on a worker and post back to the window thread through DesktopHost
 * before touching a window. Update commands are registered separately, by
 * register_update_commands.
 */
#include "shell/commands.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>

#include "core/async.h"
#include "core/log.h"
#include "platform/services.h"
#include "server/access_points.h"
#include "server/connection_lost.h"
#include "server/reachability.h"
#include "server/server_address.h"
#include "services/credentials.h"
#include "services/exports.h"
#include "services/notices.h"
#include "shell/update_window.h"
#include "shell/window_labels.h"

namespace kl {
namespace {

// Turns a void outcome into the page's answer: a failure passes through unchanged, and success
// becomes a JSON null.
Result<Answer> nothing(Result<void> done) {
  if (!done) return done.failure();
  return Answer(nullptr);
}

// A command that runs to its end on the window thread and answers what it returns.
CommandRun answer_with(std::function<Result<Answer>(CommandCall&)> body) {
  // The body is moved into the closure once and runs on every call; its Result, success or
  // failure, goes to reply unchanged.
  return [body = std::move(body)](CommandCall& call, Reply reply) { reply(body(call)); };
}

// Commands whose work waits for the credential store: the page is answered when the work ends
// and the window thread is free meanwhile. They run one at a time, in the order they came, as
// they would if each held the thread.
using Work = Async<Result<nlohmann::json>>;

// The coroutine form of nothing: it awaits the void work and yields null or the failure, so
// credential commands with no value answer in the same shape as load_credentials.
Work nothing_after(Async<Result<void>> work) {
  Result<void> done = co_await std::move(work);
  if (!done) co_return done.failure();
  co_return nlohmann::json(nullptr);
}

// The returned CommandRun builds the work when the call arrives but hands only a task to the
// queue. The task starts the work and replies once it ends. The name only labels the failure text
// when the work throws.
CommandRun in_turn(std::shared_ptr<SerialQueue> queue, std::string name,
                   std::function<Work(CommandCall&)> make) {
  return [queue = std::move(queue), name = std::move(name), make = std::move(make)](
             CommandCall& call, Reply reply) {
    // Made while the call is at hand (the work keeps copies of what it needs); it begins when the
    // commands before it are done.
    auto work = std::make_shared<Work>(make(call));
    // The queued lambda copies only the shared pointer to the work, so it stays copyable; the work
    // itself is moved out once, when start runs it.
    queue->run([work, reply, name](std::function<void()> finished) {
      start<Result<nlohmann::json>>(
          std::move(*work),
          [reply, finished](Result<nlohmann::json> result) {
            // A success answers with the JSON value, and a failure is passed on as it came.
            if (result)
              reply(Answer(std::move(result).value()));
            else
              reply(result.failure());
            // finished is called after the reply, on every path of this handler, so the queue
            // learns this command is done.
            finished();
          },
          [name](std::exception_ptr thrown) -> Result<nlohmann::json> {
            // A thrown exception becomes an ordinary failure that names the command, for example
            // "command save_credentials failed: " followed by the exception's text.
            try {
              std::rethrow_exception(thrown);
            } catch (const std::exception& e) {
              return fail("command " + name + " failed: " + e.what());
            } catch (...) {
              return fail("command " + name + " failed");
            }
          });
    });
  };
}

void add_window_operations(Gateway& gateway) {
  // Window operations use Check::none, while page commands below use Check::caller. Each runs on
  // the window thread and acts on call.window.
  const auto operation = [&gateway](std::string name, std::function<CommandRun(ArgReader&)> bind) {
    gateway.add(CommandSpec{std::move(name), RunsOn::window_thread, Check::none, std::move(bind)});
  };
  operation("is_fullscreen", [](ArgReader&) {
    return answer_with(
        [](CommandCall& call) -> Result<Answer> { return Answer(call.window->is_fullscreen()); });
  });
  operation("set_fullscreen", [](ArgReader& args) {
    const bool on = args.boolean("fullscreen");
    return answer_with(
        [on](CommandCall& call) { return nothing(call.window->set_fullscreen(on)); });
  });
  operation("set_theme", [](ArgReader& args) {
    const auto name = args.optional_text("theme");
    return answer_with([name](CommandCall& call) -> Result<Answer> {
      // The theme name is resolved when the command runs, so an unknown name answers as a failure
      // rather than failing at bind time.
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
      // Clamps each side to the 32-bit range before the window sees it; for example, an asked
      // width of 5000000000 becomes 4294967295, which the window's own limit still refuses.
      return static_cast<std::uint32_t>(
          std::min<std::uint64_t>(asked, std::numeric_limits<std::uint32_t>::max()));
    };
    // Both sizes are read when the command is bound, and the closure keeps them by value.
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
  // largest_text defaults to 0 for every command here; only save_export passes a limit of its own,
  // export_size_limit.
  const auto command = [&gateway](std::string name, RunsOn runs_on,
                                  std::function<CommandRun(ArgReader&)> bind,
                                  std::size_t largest_text = 0) {
    gateway.add(
        CommandSpec{std::move(name), runs_on, Check::caller, std::move(bind), largest_text});
  };

  command("show_notice", RunsOn::window_thread, [s](ArgReader& args) {
    auto title = args.text("title");
    auto body = args.text("body");
    return answer_with([s, title = std::move(title), body = std::move(body)](CommandCall&) {
      return nothing(show_notice(*s->notifier, title, body));
    });
  });
  // One queue is shared by load, save and forget, so the three credential commands run in turn
  // with one another, not only each with itself.
  auto credentials_queue = std::make_shared<SerialQueue>();
  command("load_credentials", RunsOn::window_thread, [s, credentials_queue](ArgReader& args) {
    auto login = args.optional_text("login");
    return in_turn(credentials_queue, "load_credentials",
                   [s, login = std::move(login)](CommandCall& call) {
                     // The login is optional here and for forget, but required for save; all three
                     // act against the configured server of the call's access state.
                     return load_credentials(*s->credentials, call.access->configured, login);
                   });
  });
  command("save_credentials", RunsOn::window_thread, [s, credentials_queue](ArgReader& args) {
    auto login = args.text("login");
    auto password = args.text("password");
    return in_turn(
        credentials_queue, "save_credentials",
        [s, login = std::move(login), password = std::move(password)](CommandCall& call) {
          return nothing_after(
              save_credentials(*s->credentials, call.access->configured, login, password));
        });
  });
  command("forget_credentials", RunsOn::window_thread, [s, credentials_queue](ArgReader& args) {
    auto login = args.optional_text("login");
    return in_turn(
        credentials_queue, "forget_credentials", [s, login = std::move(login)](CommandCall& call) {
          return nothing_after(forget_credentials(*s->credentials, call.access->configured, login));
        });
  });
  command(
      "save_export", RunsOn::window_thread,
      [s](ArgReader& args) {
        // The request is read completely at bind time and shared by pointer, so the closure copies
        // only the pointer on each copy.
        auto request = std::make_shared<ExportRequest>();
        request->name = args.text("name");
        request->content = args.text("content");
        request->open = args.boolean("open");
        request->encoding = args.optional_text("encoding");
        request->reveal = args.optional_boolean("reveal");
        return answer_with([s, request](CommandCall&) -> Result<Answer> {
          // On success the page is answered with the path save_export returns.
          auto path = save_export(*request, *s->folders, *s->opener);
          if (!path) return path.failure();
          return Answer(path.value());
        });
      },
      export_size_limit);

  // Runs on a worker: checking and measuring block for seconds. The calling window moves on the
  // window thread, found again by its label (it may have closed meanwhile).
  DesktopHost* h = &host;
  command("connection_lost", RunsOn::background, [h](ArgReader&) -> CommandRun {
    return [h](CommandCall& call, Reply reply) {
      // The current steady-clock time is passed in, so connection_lost measures from the moment
      // the command runs on the worker.
      const auto chosen =
          connection_lost(*call.access, call.page, std::chrono::steady_clock::now());
      // When no other server is chosen, the page gets null and nothing moves.
      if (!chosen) return reply(Answer(nullptr));
      // Only the label, the href and the reply are captured, never the Window, because the window
      // may be gone by the time the posted task runs.
      h->post([h, label = call.label, href = chosen->href(), reply] {
        Window* window = h->find_window(label);
        if (!window) return reply(fail("the window that asked is closed"));
        reply(nothing(window->navigate(href)));
      });
    };
  });
}

// The trusted servers: measuring them for the page, and keeping the signed list it hands over.
void add_access_commands(Gateway& gateway) {
  const auto command = [&gateway](std::string name, RunsOn runs_on,
                                  std::function<CommandRun(ArgReader&)> bind) {
    gateway.add(CommandSpec{std::move(name), runs_on, Check::caller, std::move(bind)});
  };
  // Measuring blocks for up to about 3.4 s: on a worker.
  command("access_points", RunsOn::background, [](ArgReader&) -> CommandRun {
    return [](CommandCall& call, Reply reply) {
      // The measurement for the calling page is the answer, as it comes, whether it succeeds or
      // fails.
      reply(measure_access_points(*call.access, call.page));
    };
  });
  command("remember_access_points", RunsOn::window_thread, [](ArgReader& args) {
    auto list = args.text("list");
    auto signature = args.text("signature");
    return answer_with([list = std::move(list),
                        signature = std::move(signature)](CommandCall& call) -> Result<Answer> {
      // On success the page receives the count remember_access_points returns.
      auto count = remember_access_points(*call.access, list, signature);
      if (!count) return count.failure();
      return Answer(count.value());
    });
  });
}

// ---- Self-update ----

// The record as the page receives it: the update-window record as a JSON object.
Result<Answer> record_answer(const update::UpdateRecord& record) {
  // A record that cannot be turned into JSON answers with that failure; otherwise the text is
  // parsed back into an Answer, so the page receives an object rather than a string.
  auto json = update::record_json(record);
  if (!json) return json.failure();
  return Answer::parse(json.value());
}

}  // namespace

// All three entries run on workers. check_for_update serves caller-checked pages, while
// run_update_check and install_update accept only the update window. The raw pointers are captured
// by every closure, which relies on the host, pool and updater outliving the gateway.
void register_update_commands(Gateway& gateway, DesktopHost& host, WorkerPool& pool,
                              update::Updater& updater,
                              std::function<void(Window&, ProcessEnd)> process_ended,
                              std::function<void()> before_exit) {
  DesktopHost* h = &host;
  WorkerPool* p = &pool;
  update::Updater* u = &updater;

  // Opens the update window, which then asks for the check itself.
  gateway.add(CommandSpec{
      "check_for_update", RunsOn::background, Check::caller,
      [h, p, u, process_ended](ArgReader&) -> CommandRun {
        return [h, p, u, process_ended](CommandCall& call, Reply reply) {
          // Prefers the trusted address whose origin matches the calling page, taking the first
          // match; otherwise it uses the configured server. A page served from a trusted mirror
          // thus checks against that mirror.
          Url asked = call.access->configured;
          for (const Url& server : call.access->trusted_addresses()) {
            if (same_origin(server, call.page)) {
              asked = server;
              break;
            }
          }
          // The chosen server is stored on the updater, so the later run_update_check started by
          // the update window reads the same server back.
          u->offered().set_asked_from(asked);
          log_line("update check: asked for by hand, from " + loggable_href(asked));
          // Opening a window must happen on the window thread, so the reply waits until the window
          // has been opened there.
          h->post([h, p, asked, reply, process_ended] {
            open_update_window(*h, *p,
                               update::record_for_state(update_record_context(*h), asked,
                                                        update::UpdateState::checking),
                               process_ended);
            reply(Answer(nullptr));
          });
        };
      }});

  gateway.add(CommandSpec{
      "run_update_check", RunsOn::background, Check::update_window,
      [h, u](ArgReader&) -> CommandRun {
        return [h, u](CommandCall& call, Reply reply) {
          // The check needs the configured server as a fallback, so a call with no access state is
          // answered at once.
          if (!call.access) return reply(fail("the broker's server is not known yet"));
          // Uses the server stored by check_for_update when one was asked for, and otherwise the
          // configured one.
          const Url server = u->offered().asked_from().value_or(call.access->configured);
          auto outcome = u->check(server);
          // An address failure is answered as a plain failure; any other failed check becomes an
          // unreachable record that the update window can show.
          if (!outcome && outcome.kind() == update::FailureKind::address)
            return reply(fail(outcome.error()));
          // The record reads the main window's theme: it is made on the window thread.
          h->post([h, server, outcome = std::move(outcome), reply] {
            const auto context = update_record_context(*h);
            // The unreachable record carries the failure text in its error field, so the window
            // can say why.
            if (!outcome) {
              auto record =
                  update::record_for_state(context, server, update::UpdateState::unreachable);
              record.error = update::check_failure_text(outcome.failure());
              return reply(record_answer(record));
            }
            // A successful check with no offer means this copy is current.
            if (!outcome.value())
              return reply(record_answer(
                  update::record_for_state(context, server, update::UpdateState::current)));
            // Otherwise the record describes the offered update for the chosen server.
            reply(record_answer(update::record_for_offer(context, server, *outcome.value())));
          });
        };
      }});

  gateway.add(
      CommandSpec{"install_update", RunsOn::background, Check::update_window,
                  [h, u, before_exit](ArgReader&) -> CommandRun {
                    return [h, u, before_exit](CommandCall& call, Reply reply) {
                      // A refused acceptance stops before anything is prepared or written.
                      auto accepted = u->accept_install();
                      if (!accepted) return reply(accepted.failure());
                      // Progress goes to the update page in the order it is made; a page that
                      // cannot take it is no reason to stop.
                      const update::ProgressSink progress = [h](const std::string& json) {
                        h->post([h, script = update::progress_script(json)] {
                          if (Window* window = h->find_window(kUpdateWindow))
                            log_if_failed(window->run_script(script), "update: progress not shown");
                        });
                      };
                      // With no access state the install is prepared against an empty trusted
                      // list.
                      const std::vector<Url> trusted =
                          call.access ? call.access->trusted_addresses() : std::vector<Url>{};
                      // Preparation runs here on the worker and reports progress through the sink.
                      // On failure, install_failed gets no folder, because nothing was written.
                      auto written = u->prepare_install(accepted.value(), trusted, progress);
                      if (!written)
                        return reply(fail(u->install_failed(written.failure(), std::nullopt)));
                      // The clean-up and the installer start happen on the window thread, in that
                      // order, with the written result moved into the task.
                      h->post([u, before_exit, written = std::move(written.value()), reply] {
                        before_exit();
                        auto started = u->start_installer(written);
                        if (started) {
                          log_line("update: the installer has started; the terminal closes");
                          // std::_Exit ends the process at once, without running destructors or
                          // atexit handlers. That is why before_exit runs first, and why no reply
                          // is sent on this path.
                          std::_Exit(0);
                        }
                        // When the installer does not start, the page is answered with the failure
                        // text install_failed builds, given the written folder.
                        reply(fail(u->install_failed(started.failure(), written.folder)));
                      });
                    };
                  }});
}

// For example, "light" gives Theme::light, while "blue" fails with a message listing the accepted
// names.
Result<Theme> theme_named(const std::optional<std::string>& name) {
  if (!name || *name == "dark") return Theme::dark;
  if (*name == "light") return Theme::light;
  return fail("unknown theme " + *name + "; use \"dark\", \"light\" or null");
}

// Registers the window operations, the page commands and the access commands in that order; the
// update commands are not part of this call.
void register_commands(Gateway& gateway, DesktopHost& host, PlatformServices& services) {
  add_window_operations(gateway);
  add_page_commands(gateway, host, services);
  add_access_commands(gateway);
}

}  // namespace kl
