#pragma once
// One running instance per user. A later launch hands over to the running one and ends.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kl {

class SingleInstance {
 public:
  enum class Outcome {
    first,        // this process is the running instance and listens for later launches
    handed_over,  // another instance took the handover: end with status 0, show nothing
    alongside,    // another instance is still starting or ending: start normally, no listener
  };
  virtual ~SingleInstance() = default;
  virtual Outcome outcome() const = 0;
  // In the first instance: `on_handover` runs on the UI thread for each later launch. Call once
  // the event loop exists.
  virtual void listen(std::function<void()> on_handover) = 0;
};

// The message a later launch sends: "{working directory}|{arguments joined with |}" and a NUL.
std::string handover_message(const std::string& working_directory,
                             const std::vector<std::string>& arguments);

std::unique_ptr<SingleInstance> acquire_single_instance(const std::string& identifier,
                                                        const std::vector<std::string>& arguments);

}  // namespace kl
