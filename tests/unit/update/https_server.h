#pragma once
// The test web server (tests/support/https_server.py), told what to answer through its routes
// file. On Linux a child process of the test: started on 127.0.0.1 with the test authority's
// certificate (KL_TEST_TLS, from with-test-ca.sh) and ended by its PID. Under Wine one server per
// transport (two over https with the test authority), started outside Wine by
// tests/unit/platform/windows/run_with_web_servers.sh and named by
// KL_WEB_{PLAIN,TRUSTED,TRUSTED2,STRANGER}_{PORT,ROUTES,LOG}: each TestWebServer takes a free one
// of its transport and clears its routes and its log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace kl::test_support {

namespace fs = std::filesystem;

enum class Transport { https, http, https_stranger };

// The server's routes, replaced whole: the server reads the file anew for each request.
inline void write_routes(const fs::path& path, const nlohmann::json& routes) {
  const fs::path fresh = path.string() + ".new";
  std::ofstream out(fresh, std::ios::binary);
  out << routes.dump();
  out.close();
  fs::rename(fresh, path);
}

// The requests the server has logged, a JSON object a line, in order.
inline std::vector<nlohmann::json> read_requests(const fs::path& log) {
  std::vector<nlohmann::json> seen;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) seen.push_back(nlohmann::json::parse(line));
  return seen;
}

#ifdef _WIN32
class TestWebServer {
 public:
  explicit TestWebServer(const fs::path&, Transport transport = Transport::https)
      : transport_(transport) {
    const auto value = [](const std::string& name, const char* what) {
      const char* found = std::getenv(("KL_WEB_" + name + "_" + what).c_str());
      return std::string(found ? found : "");
    };
    for (const char* name : names(transport)) {
      if (value(name, "PORT").empty() || in_use(name)) continue;
      name_ = name;
      break;
    }
    const std::string kind = names(transport)[0];
    if (name_.empty() && !available(transport))
      throw std::runtime_error("no " + kind +
                               " test web server: run through run_with_web_servers.sh");
    if (name_.empty())
      throw std::runtime_error("every " + kind + " test web server is in use already");
    port_ = std::atoi(value(name_, "PORT").c_str());
    routes_ = value(name_, "ROUTES");
    log_ = value(name_, "LOG");
    in_use(name_) = true;
    set_routes(nlohmann::json::object());
    std::ofstream(log_, std::ios::trunc | std::ios::binary);
  }
  ~TestWebServer() { in_use(name_) = false; }

  TestWebServer(const TestWebServer&) = delete;
  TestWebServer& operator=(const TestWebServer&) = delete;

  // Whether a server of `transport` runs beside this program.
  static bool available(Transport transport) {
    return std::getenv(("KL_WEB_" + std::string(names(transport)[0]) + "_PORT").c_str()) != nullptr;
  }

  int port() const { return port_; }
  // Wine's check of a certificate's name matches DNS names only, not addresses: the https
  // servers are asked by the name their certificates also carry, localhost.
  std::string authority() const {
    return std::string(transport_ == Transport::http ? "127.0.0.1:" : "localhost:") +
           std::to_string(port_);
  }
  std::string origin() const {
    return std::string(transport_ == Transport::http ? "http" : "https") + "://" + authority();
  }

  void set_routes(const nlohmann::json& routes) { write_routes(routes_, routes); }

  std::vector<nlohmann::json> requests() const { return read_requests(log_); }

 private:
  // The servers of a transport, as the script names them.
  static std::vector<const char*> names(Transport transport) {
    switch (transport) {
      case Transport::http:
        return {"PLAIN"};
      case Transport::https_stranger:
        return {"STRANGER"};
      case Transport::https:
        break;
    }
    return {"TRUSTED", "TRUSTED2"};
  }
  static bool& in_use(const std::string& name) {
    static std::map<std::string, bool> used;
    return used[name];
  }

  Transport transport_;
  std::string name_;
  int port_ = 0;
  std::string routes_;
  std::string log_;
};
#else
class TestWebServer {
 public:
  explicit TestWebServer(const fs::path& folder, Transport transport = Transport::https)
      : transport_(transport) {
    const std::string index = std::to_string(counter());
    routes_ = folder / ("routes-" + index + ".json");
    log_ = folder / ("requests-" + index + ".jsonl");
    set_routes(nlohmann::json::object());
    const char* tls = std::getenv("KL_TEST_TLS");
    const std::string name = transport == Transport::https_stranger ? "stranger" : "server";
    std::vector<std::string> args = {
        "python3",  std::string(KL_SOURCE_DIR) + "/tests/support/https_server.py",
        "--routes", routes_.string(),
        "--log",    log_.string()};
    if (transport == Transport::http) {
      args.push_back("--plain");
    } else {
      if (!tls) throw std::runtime_error("KL_TEST_TLS is not set: run under with-test-ca.sh");
      args.insert(args.end(), {"--cert", std::string(tls) + "/" + name + ".pem", "--key",
                               std::string(tls) + "/" + name + ".key"});
    }
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the test web server");
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the test web server did not start");
  }

  ~TestWebServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    fs::remove(routes_, ignored);
    fs::remove(log_, ignored);
  }

  TestWebServer(const TestWebServer&) = delete;
  TestWebServer& operator=(const TestWebServer&) = delete;

  // The servers on Linux run with a test authority only inside with-test-ca.sh.
  static bool available(Transport transport) {
    return transport == Transport::http || std::getenv("KL_TEST_TLS") != nullptr;
  }

  int port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const {
    return std::string(transport_ == Transport::http ? "http" : "https") + "://" + authority();
  }

  void set_routes(const nlohmann::json& routes) { write_routes(routes_, routes); }

  // Every request the server has seen, in order.
  std::vector<nlohmann::json> requests() const { return read_requests(log_); }

 private:
  static int counter() {
    static int next = 0;
    return next++;
  }

  Transport transport_;
  fs::path routes_;
  fs::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};
#endif

}  // namespace kl::test_support
