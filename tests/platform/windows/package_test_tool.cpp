// The program's own steps that the installer's test (installer_test.sh) needs under Wine, through
// the same platform code the program runs:
//   package_test_tool update EXECUTABLE PACKAGE  hands PACKAGE to the self-update as the updater
//                                                does once its signature holds
//   package_test_tool autostart EXECUTABLE       writes the run-at-startup entry for EXECUTABLE
// Exit code 0 on success; otherwise the error on stderr and exit code 1.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/self_update.h"

namespace {

int report(const std::optional<std::string>& error) {
  if (!error) return 0;
  std::fprintf(stderr, "%s\n", error->c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vornell::platform;
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "update" && argc == 4) {
    auto package = read_file(argv[3]);
    if (!package) return report(std::string("cannot read ") + argv[3]);
    return report(replace_executable(argv[2], *package));
  }
  if (command == "autostart" && argc == 3) return report(set_autostart_entry(true, argv[2]));
  std::fprintf(stderr,
               "usage: package_test_tool update EXECUTABLE PACKAGE | autostart EXECUTABLE\n");
  return 2;
}
