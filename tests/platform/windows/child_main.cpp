// The facilities test's main. Started with --child MODE it is the child the process tests need:
//   echo            copies stdin to stdout, then writes "stderr line" to stderr
//   stdin-count     prints how many bytes stdin held before its end
//   args            prints each argument after "args" on a line of its own
//   handle HEX      prints "inherited" when the handle value HEX is open in this process, else "no"
//   spawn-sleeper   starts itself as "sleep" (dying with its parent), prints the sleeper's pid,
//                   then sleeps
//   sleep           sleeps for a minute without reading stdin
// Started with FFmpeg's pusher arguments ("... -i pipe:0 ... URL") it is a stand-in pusher: it
// reads its stdin to the end and then writes "fake pusher: N bytes for URL" to stderr. With the
// listener's ("... -listen 1 ... pipe:1") it writes an FLV header and then a video tag every 20 ms
// to stdout, as if an encoder had connected.
// Otherwise it runs the tests.

// windows.h first: the other Windows headers need its definitions.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/paths.h"
#include "platform/process.h"

namespace {

int child(int argc, char** argv) {
  // Bytes as they are: no "\r" before each "\n".
  ::_setmode(_fileno(stdin), _O_BINARY);
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stderr), _O_BINARY);
  const std::string mode = argv[2];
  if (mode == "echo") {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) std::fwrite(buffer, 1, n, stdout);
    std::fflush(stdout);
    std::fputs("stderr line\n", stderr);
    return 0;
  }
  if (mode == "stdin-count") {
    size_t total = 0;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) total += n;
    std::printf("%zu\n", total);
    return 0;
  }
  if (mode == "args") {
    // The wide command line, split the way every C runtime splits it.
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    for (int i = 3; i < count; ++i) {
      int length = ::WideCharToMultiByte(CP_UTF8, 0, args[i], -1, nullptr, 0, nullptr, nullptr);
      std::string text(static_cast<size_t>(length), '\0');
      ::WideCharToMultiByte(CP_UTF8, 0, args[i], -1, text.data(), length, nullptr, nullptr);
      text.resize(std::strlen(text.c_str()));
      std::printf("<%s>\n", text.c_str());
    }
    ::LocalFree(args);
    return 0;
  }
  if (mode == "handle" && argc > 3) {
    auto value = static_cast<uintptr_t>(std::stoull(argv[3], nullptr, 16));
    DWORD flags = 0;
    bool open = ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
    std::puts(open ? "inherited" : "no");
    return 0;
  }
  if (mode == "spawn-sleeper") {
    vornell::platform::ProcessOptions options;
    options.program = vornell::platform::executable_path()->string();
    options.args = {"--child", "sleep"};
    std::string error;
    auto sleeper = vornell::platform::Process::spawn(options, &error);
    if (!sleeper) {
      std::printf("error %s\n", error.c_str());
      return 1;
    }
    std::printf("%d\n", sleeper->pid());
    std::fflush(stdout);
    ::Sleep(60000);
    return 0;
  }
  if (mode == "sleep") {
    ::Sleep(60000);
    return 0;
  }
  return 2;
}

int fake_pusher(int argc, char** argv) {
  ::_setmode(_fileno(stdin), _O_BINARY);
  size_t total = 0;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) total += n;
  std::fprintf(stderr, "fake pusher: %zu bytes for %s\n", total, argv[argc - 1]);
  return 0;
}

int fake_listener() {
  ::_setmode(_fileno(stdout), _O_BINARY);
  const unsigned char header[] = {'F', 'L', 'V', 1, 1, 0, 0, 0, 9};
  std::fwrite(header, 1, sizeof header, stdout);
  // A video tag every 20 ms for a minute, as a live encoder sends them.
  for (unsigned ts = 0; ts < 60000; ts += 20) {
    // PreviousTagSize, then a 13-byte video tag: type 9, 2 payload bytes, timestamp, stream 0.
    const unsigned char tag[] = {0,
                                 0,
                                 0,
                                 static_cast<unsigned char>(ts == 0 ? 0 : 13),
                                 9,
                                 0,
                                 0,
                                 2,
                                 static_cast<unsigned char>(ts >> 16),
                                 static_cast<unsigned char>(ts >> 8),
                                 static_cast<unsigned char>(ts),
                                 0,
                                 0,
                                 0,
                                 0,
                                 0x17,
                                 0x01};
    if (std::fwrite(tag, 1, sizeof tag, stdout) != sizeof tag || std::fflush(stdout) != 0) break;
    ::Sleep(20);
  }
  return 0;
}

bool has_argument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], wanted) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "-hide_banner") == 0 && has_argument(argc, argv, "pipe:0")) {
    return fake_pusher(argc, argv);
  }
  if (argc > 1 && std::strcmp(argv[1], "-hide_banner") == 0 && has_argument(argc, argv, "pipe:1")) {
    return fake_listener();
  }
  // The self-update test starts this program detached, without arguments.
  if (const wchar_t* mark = ::_wgetenv(L"VORNELL_TEST_DETACHED_MARK"); mark && *mark && argc == 1) {
    std::ofstream(std::filesystem::path(mark)) << "started\n";
    return 0;
  }
  if (argc > 2 && std::strcmp(argv[1], "--child") == 0) return child(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
