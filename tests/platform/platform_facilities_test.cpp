// The process list, the run-at-startup entry and the link opener against the real system.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/link_opener.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/system_installer.h"
#include "support/temp_dir.h"

namespace vornell {
namespace {

using ::testing::ElementsAre;

// Sets an environment variable for the duration of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(ProcessList, SeesAChildWithItsParentNameAndArgumentsAndKillsIt) {
  platform::ProcessOptions options;
  options.program = "sleep";
  options.args = {"30", "1"};
  std::string error;
  auto child = platform::Process::spawn(options, &error);
  ASSERT_TRUE(child) << error;

  std::optional<platform::ProcessEntry> seen;
  for (const auto& p : platform::list_processes()) {
    if (p.pid == child->pid()) seen = p;
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->parent_pid, platform::current_process_id());
  EXPECT_EQ(seen->image_name, "sleep");
  EXPECT_EQ(seen->executable.front(), '/');
  EXPECT_THAT(seen->command_line, ElementsAre("sleep", "30", "1"));

  EXPECT_TRUE(platform::terminate_process(child->pid()));
  int status = child->wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(platform::current_executable().front(), '/');
}

// What a child's descriptor `fd` refers to ("/dev/null", "pipe:[123]", "socket:[456]", ...).
std::string child_fd_target(int pid, int fd) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? "(" + ec.message() + ")" : target.string();
}

TEST(Process, ChildReadsNothingFromOurStandardInputUnlessPiped) {
  // Our standard input is a pipe here, like a terminal or a parent's pipe: a child that inherited
  // it (FFmpeg reads "q" from it and quits) would show it as its own.
  int ours[2];
  ASSERT_EQ(::pipe(ours), 0);
  int saved_stdin = ::dup(0);
  ::dup2(ours[0], 0);
  std::string error;
  platform::ProcessOptions plain;
  plain.program = "sleep";
  plain.args = {"30"};
  auto child = platform::Process::spawn(plain, &error);
  platform::ProcessOptions piped = plain;
  piped.pipe_stdin = true;
  auto fed = platform::Process::spawn(piped, &error);
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ::close(ours[0]);
  ::close(ours[1]);
  ASSERT_TRUE(child && fed) << error;

  EXPECT_EQ(child_fd_target(child->pid(), 0), "/dev/null");
  // A piped child reads our end of its own pipe, not our standard input.
  struct stat own_pipe {};
  ASSERT_EQ(::fstat(fed->stdin_fd(), &own_pipe), 0);
  EXPECT_EQ(child_fd_target(fed->pid(), 0), "pipe:[" + std::to_string(own_pipe.st_ino) + "]");
}

TEST(Process, ChildrenGetNoDescriptorOfOursBeyondTheirOwnPipes) {
  // A descriptor some library opened without close-on-exec (a socket, a pipe).
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  struct stat leaky_pipe {};
  ASSERT_EQ(::fstat(leaky[0], &leaky_pipe), 0);
  const std::string leaked = "pipe:[" + std::to_string(leaky_pipe.st_ino) + "]";

  platform::ProcessOptions options;
  // Says "ready" once loaded, then waits: right after exec the dynamic loader briefly holds the
  // libraries it reads open, and those are not ours.
  options.program = "sh";
  options.args = {"-c", "echo ready; read line"};
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  std::string error;
  auto child = platform::Process::spawn(options, &error);
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_TRUE(child) << error;
  char ready[6] = {};
  ASSERT_EQ(::read(child->stdout_fd(), ready, sizeof ready), 6);
  std::vector<std::string> open;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd")) {
    open.push_back(child_fd_target(child->pid(), std::stoi(entry.path().filename().string())));
  }
  ASSERT_EQ(open.size(), 3u) << ::testing::PrintToString(open);
  EXPECT_THAT(open, ::testing::Each(::testing::Ne(leaked)));
}

// FFmpeg comes with the package in /usr/lib/vornell (for /usr/bin/vornell); a build run from its
// own folder may have one beside it; else the name is looked up on PATH.
TEST(Process, ABundledProgramIsFoundInThePackagesFolderThenBesideUsElseOnPath) {
  const std::string name = "vornell-bundled-" + std::to_string(::getpid());
  const auto dir = *platform::executable_dir();
  const auto packaged = (dir / ".." / "lib" / "vornell" / name).lexically_normal();
  const auto beside = dir / name;
  std::filesystem::create_directories(packaged.parent_path());
  EXPECT_EQ(platform::resolve_bundled_program(name), name);
  std::ofstream(beside) << "stand-in";
  EXPECT_EQ(platform::resolve_bundled_program(name), beside.string());
  std::ofstream(packaged) << "stand-in";
  EXPECT_EQ(platform::resolve_bundled_program(name), packaged.string());
  std::error_code ignored;
  for (const auto& path : {beside, packaged, packaged.parent_path(),
                           packaged.parent_path().parent_path()}) {
    std::filesystem::remove(path, ignored);  // the folders only when nothing else is in them
  }
}

TEST(Autostart, WritesAQuotedEntryAndRemovesItAgain) {
  testing::TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  const std::filesystem::path entry = dir.path() / "autostart" / "vornell.desktop";
  ASSERT_EQ(platform::autostart_entry_path(), entry);

  const std::filesystem::path exe = "/opt/my apps/vorn\"ell $HOME 100%\\bin/vornell";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(platform::set_autostart_entry(true, exe), std::nullopt);
    auto text = platform::read_file(entry);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=vornell\n"
              "Comment=RTMP delay proxy\n"
              "Exec=\"/opt/my apps/vorn\\\\\"ell \\\\$HOME 100%%\\\\\\\\bin/vornell\"\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(platform::set_autostart_entry(false, exe), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(entry));
  }
  EXPECT_EQ(platform::set_autostart_entry(false, exe), std::nullopt);  // already gone
}

TEST(Autostart, FallsBackToHomeAndReportsAFolderItCannotMake) {
  testing::TempDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", "");
  ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(platform::autostart_entry_path(),
            dir.path() / ".config" / "autostart" / "vornell.desktop");
  std::ofstream(dir.path() / ".config");  // a file where the folder should be
  auto error = platform::set_autostart_entry(true, "/usr/bin/vornell");
  ASSERT_TRUE(error);
  EXPECT_THAT(*error, ::testing::StartsWith("create "));
}

// A stand-in for xdg-open that writes how many arguments it got and the first one.
std::filesystem::path fake_opener(const std::filesystem::path& dir) {
  const auto script = dir / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$1\" > \""
                        << (dir / "opened").string() << ".tmp\"\nmv \"" << (dir / "opened").string()
                        << ".tmp\" \"" << (dir / "opened").string() << "\"\n";
  ::chmod(script.c_str(), 0755);
  return dir / "opened";
}

TEST(LinkOpener, HandsTheAddressOverAsOneArgumentWithoutAShell) {
  testing::TempDir dir;
  const auto record = fake_opener(dir.path());
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  const std::string address = "https://www.youtube.com/watch?v=1&x=$(touch pwned) 'quoted' `id`;ls";
  EXPECT_EQ(platform::open_with_default_handler(address), std::nullopt);
  std::optional<std::string> seen;
  for (int i = 0; i < 250 && !seen; ++i) {
    seen = platform::read_file(record);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "1\n" + address);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

TEST(LinkOpener, TheHandlerGetsNoDescriptorOfOurs) {
  testing::TempDir dir;
  const auto record = dir.path() / "descriptors";
  const auto script = dir.path() / "xdg-open";
  // Lists what its descriptors refer to, one per line.
  std::ofstream(script) << "#!/bin/sh\nfor fd in /proc/$$/fd/*; do readlink \"$fd\"; done > \""
                        << record.string() << ".tmp\"\nmv \"" << record.string() << ".tmp\" \""
                        << record.string() << "\"\n";
  ::chmod(script.c_str(), 0755);
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  struct stat leaky_pipe {};
  ASSERT_EQ(::fstat(leaky[0], &leaky_pipe), 0);

  EXPECT_EQ(platform::open_with_default_handler("https://kick.com"), std::nullopt);
  ::close(leaky[0]);
  ::close(leaky[1]);
  std::optional<std::string> seen;
  for (int i = 0; i < 250 && !seen; ++i) {
    seen = platform::read_file(record);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(seen);
  EXPECT_THAT(*seen, ::testing::HasSubstr("/dev/null"));  // the listing itself is non-empty
  EXPECT_THAT(*seen,
              ::testing::Not(::testing::HasSubstr("pipe:[" + std::to_string(leaky_pipe.st_ino))));
}

TEST(LinkOpener, ReportsAMissingHandler) {
  testing::TempDir dir;
  ScopedEnv path("PATH", dir.path().string());
  EXPECT_EQ(platform::open_with_default_handler("https://kick.com"),
            "xdg-open: No such file or directory");
}

// Stand-ins for pkexec, apt-get and xdg-open that log their arguments and end as told; the real
// ones would install on this machine or ask for a password.
TEST(SystemInstaller, HandsTheSavedPackageToTheFirstInstallerThatCanTakeIt) {
  using Outcome = platform::SystemInstall::Outcome;
  struct Case {
    const char* name;
    std::optional<int> pkexec_exit;   // nullopt: no pkexec (and no apt-get)
    int apt_exit;
    std::optional<int> xdg_open_exit;  // nullopt: no xdg-open
    Outcome outcome;
    const char* detail;  // a part of the detail text
    const char* ran;     // the programs that ran, in order
  };
  const Case cases[] = {
      {"apt-get installs", 0, 0, 0, Outcome::installed, "", "pkexec apt-get "},
      {"password dialog dismissed", 126, 0, 0, Outcome::failed,
       "the administrator password was not given; install it with: sudo apt install ", "pkexec "},
      {"apt-get fails", 0, 100, 0, Outcome::failed, "(exit 100): E: dependency problems",
       "pkexec apt-get "},
      {"no polkit agent: the software installer", 127, 0, 0, Outcome::opened, "",
       "pkexec xdg-open "},
      {"only a software installer", std::nullopt, 0, 0, Outcome::opened, "", "xdg-open "},
      {"no installer at all", std::nullopt, 0, std::nullopt, Outcome::unavailable,
       "no system installer could be started", ""},
      {"the software installer fails", std::nullopt, 0, 3, Outcome::unavailable,
       "install it with: sudo apt install ", "xdg-open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    const auto log = dir.path() / "ran";
    auto script = [&](const char* name, const std::string& body) {
      const auto path = bin / name;
      std::ofstream(path) << "#!/bin/sh\nprintf '%s ' " << name << " >> '" << log.string()
                          << "'\n" << body;
      ::chmod(path.c_str(), 0755);
    };
    if (c.pkexec_exit) {
      // pkexec runs its command only once authorised (exit 0 here).
      script("pkexec", *c.pkexec_exit == 0 ? "exec \"$@\"\n"
                                           : "exit " + std::to_string(*c.pkexec_exit) + "\n");
      script("apt-get", "printf '%s|' \"$@\" > '" + (dir.path() / "apt-args").string() +
                            "'\n[ " + std::to_string(c.apt_exit) +
                            " = 0 ] || echo 'E: dependency problems' >&2\nexit " +
                            std::to_string(c.apt_exit) + "\n");
    }
    if (c.xdg_open_exit) {
      script("xdg-open", "/bin/cp \"$1\" '" + (dir.path() / "opened").string() + "'\nexit " +
                             std::to_string(*c.xdg_open_exit) + "\n");
    }
    ScopedEnv path("PATH", bin.string());
    ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());

    auto result = platform::install_with_system_installer("the package", "vornell_1.0.2.deb");
    const auto saved = dir.path() / "cache" / "vornell" / "updates" / "vornell_1.0.2.deb";
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_THAT(result.detail, ::testing::HasSubstr(c.detail));
    EXPECT_EQ(result.package_file, saved);
    EXPECT_EQ(platform::read_file(saved), "the package");
    EXPECT_EQ(platform::read_file(log).value_or(""), c.ran);
    if (std::string(c.ran).find("apt-get") != std::string::npos) {
      EXPECT_EQ(platform::read_file(dir.path() / "apt-args"),
                "install|-y|--|" + saved.string() + "|");
    }
    if (c.outcome == Outcome::opened) {
      EXPECT_EQ(platform::read_file(dir.path() / "opened"), "the package");
    }
  }
}

TEST(SystemInstaller, KnowsAPackagedExecutableFromAFolderOfItsOwn) {
  testing::TempDir dir;
  EXPECT_TRUE(platform::is_package_managed("/usr/bin/vornell"));
  EXPECT_TRUE(platform::is_package_managed("/usr/lib/vornell/vornell"));
  EXPECT_FALSE(platform::is_package_managed(dir.path() / "vornell"));
  // /usr/local is the administrator's own, not the package manager's; this one is writable here.
  EXPECT_EQ(platform::is_package_managed("/usr/local/bin/vornell"),
            ::access("/usr/local/bin", W_OK) != 0);
}

}  // namespace
}  // namespace vornell
