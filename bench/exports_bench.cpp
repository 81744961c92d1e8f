// The export work of save_export (after the arguments are handed over) for 16 MiB CSV, workbook
// and HTML exports, side by side with /bin/cp copying a file of the same size on the same disk,
// and the peak memory growth of one export relative to its content, each kind measured in a
// fresh process.
//
//   exports_bench [repetitions] [folder]     folder defaults to $TMPDIR or /tmp
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/log.h"
#include "services/exports.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class BenchFolders final : public kl::KnownFolders {
 public:
  explicit BenchFolders(fs::path docs) : docs_(std::move(docs)) {}
  std::optional<fs::path> app_data() override { return {}; }
  std::optional<fs::path> documents() override { return docs_; }
  std::optional<fs::path> downloads() override { return {}; }

 private:
  fs::path docs_;
};

class NoOpener final : public kl::Opener {
 public:
  kl::Result<void> open_address_impl(const std::string&) override { return kl::fail("not here"); }
  kl::Result<void> open_path_impl(const fs::path&) override { return kl::fail("not here"); }
  kl::Result<void> show_in_folder_impl(const fs::path&) override { return kl::fail("not here"); }
};

const char* const kinds[] = {"csv", "workbook", "html"};

// Statement-like content of exactly the size limit, built in place (no second full copy).
kl::ExportRequest make_request(const std::string& kind) {
  kl::ExportRequest r;
  r.product_name = "Bench";
  const std::size_t size = kl::export_size_limit;
  std::string& text = r.content;
  // Room for the last line or chunk beyond the limit, so that growing never doubles the buffer.
  text.reserve(size + 64 * 1024);
  if (kind == "workbook") {
    r.name = "statement.xlsx";
    r.encoding = "base64";
    // 12 MiB of bytes that start like a zip archive encode to exactly 16 MiB of text.
    std::string chunk(3 * 4096, '\0');
    unsigned state = 12345;
    bool first = true;
    while (text.size() < size) {
      for (char& c : chunk) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
      if (first) std::memcpy(chunk.data(), "PK\x03\x04", 4), first = false;
      text += kl::base64_encode(chunk);
    }
    text.resize(size);
    return r;
  }
  const bool html = kind == "html";
  r.name = html ? "statement.html" : "statement.csv";
  if (html)
    text +=
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>s</title></head><body><table>\n";
  for (unsigned row = 0; text.size() < size; ++row) {
    char line[160];
    const int n = html ? std::snprintf(line, sizeof line,
                                       "<tr><td>2024-01-%02u</td><td>EURUSD</td><td>%u.%05u</td>"
                                       "<td>%u</td></tr>\n",
                                       row % 28 + 1, row % 3, row % 99991, row)
                       : std::snprintf(line, sizeof line, "2024-01-%02u;EURUSD;%u.%05u;%u\n",
                                       row % 28 + 1, row % 3, row % 99991, row);
    text.append(line, static_cast<std::size_t>(n));
  }
  text.resize(size);
  return r;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The process's peak resident size (VmHWM, what getrusage's maxrss reports for a process that
// never exec'd); read from /proc because maxrss survives exec, and a spawned child would report
// its parent's peak.
long peak_rss_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(status);
  return kib;
}

// In a fresh process: one export of the kind; prints peak growth over the content's own memory.
int measure_memory(const std::string& kind, const fs::path& folder) {
  const long before_content = peak_rss_kib();
  const kl::ExportRequest request = make_request(kind);
  const long with_content = peak_rss_kib();
  BenchFolders folders(folder);
  NoOpener opener;
  const auto saved = kl::save_export(request, folders, opener);
  const long after = peak_rss_kib();
  if (!saved) {
    std::fprintf(stderr, "%s: %s\n", kind.c_str(), saved.error().c_str());
    return 1;
  }
  fs::remove(*saved);
  const double content = static_cast<double>(request.content.size());
  std::printf("%-9s content %5.1f MiB  growth during export %6.2fx  content + export %5.2fx\n",
              kind.c_str(), content / 1048576.0, (after - with_content) * 1024.0 / content,
              (after - before_content) * 1024.0 / content);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--memory") return measure_memory(argv[2], argv[3]);

  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path parent = argc > 2 ? fs::path(argv[2]) : fs::path(tmp ? tmp : "/tmp");
  std::string pattern = (parent / "kl-exports-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  const fs::path docs = root / "Documents";
  fs::create_directories(docs);
  std::printf("folder %s, %d repetitions, medians; export work includes fsync, cp does not\n",
              root.c_str(), repetitions);

  int status = 0;
  for (const std::string kind : kinds) {
    const kl::ExportRequest request = make_request(kind);
    BenchFolders folders(docs);
    NoOpener opener;
    std::vector<double> export_times, cp_times, cp_sync_times;
    fs::path source;
    std::uintmax_t written = 0;
    for (int i = 0; i < repetitions; ++i) {
      const auto start = Clock::now();
      const auto saved = kl::save_export(request, folders, opener);
      export_times.push_back(seconds_since(start));
      if (!saved) {
        std::fprintf(stderr, "%s: %s\n", kind.c_str(), saved.error().c_str());
        return 1;
      }
      written = fs::file_size(*saved);
      // The first export is kept as cp's source: the same size on the same disk.
      if (source.empty()) {
        source = root / ("source-" + kind);
        fs::rename(*saved, source);
      } else {
        fs::remove(*saved);
      }
    }
    // cp as asked for, and cp followed by an fsync of the copy: save_export flushes its file to
    // the disk before giving it its name, which cp does not.
    const fs::path copy = root / ("copy-" + kind);
    for (int i = 0; i < 2 * repetitions; ++i) {
      const bool durable = i % 2 == 1;
      const auto start = Clock::now();
      if (!run_program({"/bin/cp", source.string(), copy.string()})) {
        std::fprintf(stderr, "cp failed\n");
        return 1;
      }
      if (durable) {
        const int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0) std::perror("fsync");
        if (fd >= 0) close(fd);
      }
      (durable ? cp_sync_times : cp_times).push_back(seconds_since(start));
      fs::remove(copy);
    }
    fs::remove(source);
    const double e = median(export_times), c = median(cp_times), cs = median(cp_sync_times);
    std::printf(
        "%-9s %5.1f MiB written  export %6.1f ms  cp %6.1f ms  cp+fsync %6.1f ms  "
        "ratio to cp %5.2fx (target <= 1.5x)  to cp+fsync %5.2fx\n",
        kind.c_str(), written / 1048576.0, e * 1e3, c * 1e3, cs * 1e3, e / c, e / cs);
  }

  std::printf("peak memory (VmHWM, a fresh process per kind; target <= 2.2x)\n");
  std::fflush(stdout);
  for (const std::string kind : kinds) {
    if (!run_program({"/proc/self/exe", "--memory", kind, docs.string()})) status = 1;
  }
  fs::remove_all(root);
  return status;
}
