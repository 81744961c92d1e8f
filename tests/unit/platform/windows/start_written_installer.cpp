// Starts an installer through the updater's own path, as the shell would after a verified
// download: the bytes of the file named by KL_INSTALLER_SOURCE are written into a new temporary
// folder under the updater's names for version 0.2.0 (KL_INSTALLER_FORM "setup" or "package"),
// then Updater::start_installer starts it with this program's own arguments. Writes the written
// file's path (UTF-8) to standard output and ends with status 0 once the installer has started;
// a failure goes to standard error with status 1. Wine gives every process it starts its own
// SYSTEMROOT, so a test's system folder arrives as KL_TEST_SYSTEM_ROOT and is set here.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "core/path_text.h"
#include "platform/environment.h"
#include "platform/http_client.h"
#include "platform/installer_launch.h"
#include "platform/zip_reader.h"
#include "update/updater.h"

namespace {

int fail_with(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  return 1;
}

}  // namespace

int wmain() {
  using namespace kl;
  using namespace kl::update;
  // The texts as they are, line feeds untranslated.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const auto source = environment_value("KL_INSTALLER_SOURCE");
  const auto form_name = environment_value("KL_INSTALLER_FORM");
  if (!source || !form_name)
    return fail_with("KL_INSTALLER_SOURCE and KL_INSTALLER_FORM are needed");
  if (const auto root = environment_value("KL_TEST_SYSTEM_ROOT"))
    SetEnvironmentVariableW(L"SYSTEMROOT", std::filesystem::u8path(*root).c_str());
  const PackageForm form =
      *form_name == "package" ? PackageForm::installer_package : PackageForm::setup_program;
  std::ifstream in(std::filesystem::u8path(*source), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return fail_with("nothing to write from " + *source);

  UpdaterSettings settings;
  settings.product_name = "Kestia Lumetra";
  settings.running = parse_version("0.1.20").value();
  settings.system = TargetSystem::windows_x86_64;
  auto http = make_http_client();
  auto zip = make_zip_reader();
  Updater updater(*http, *zip, settings);

  const std::string version = "0.2.0";
  auto folder =
      installer::make_temporary_folder(updater_folder_prefix(settings.product_name, version));
  if (!folder) return fail_with(folder.error());
  const WrittenInstaller written{
      form, *folder, *folder / installer_file_name(settings.product_name, version, form), version};
  if (auto saved = installer::write_new_file(written.file, bytes); !saved)
    return fail_with(saved.error());
  std::fputs((path_text(written.file) + "\n").c_str(), stdout);
  std::fflush(stdout);
  auto started = updater.start_installer(written);
  if (!started) return fail_with(updater.install_failed(started.failure(), written.folder));
  return 0;
}
