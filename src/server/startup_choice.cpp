/*
 * Picks the server the main window opens at start-up from a measurement of the trusted addresses,
 * preferring the remembered one, and logs the choice. The two-argument form measures first and
 * then delegates to the three-argument form.
 */
#include "server/startup_choice.h"

#include "core/log.h"
#include "server/server_address.h"

namespace kl {

std::optional<Url> startup_choice(const AccessState& access, const std::optional<Url>& remembered) {
  return startup_choice(access, measure(access.trusted_addresses()), remembered);
}

std::optional<Url> startup_choice(const AccessState& access, const Measurement& measurement,
                                  const std::optional<Url>& remembered) {
  std::optional<Url> chosen = choose(measurement, remembered);
  // When no server was chosen, the log line names the configured server instead.
  const std::string shown = loggable_href(chosen ? *chosen : access.configured);
  log_line("opens " + shown + " of " + std::to_string(measurement.size()) + " trusted");
  return chosen;
}

}  // namespace kl
