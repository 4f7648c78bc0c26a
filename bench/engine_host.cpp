// The delay engine alone in its own process, for the pipeline benchmark: ingest on --port, the
// given destinations, a fixed delay. Runs until its standard input closes.
//
//   engine_host --port 19935 --delay-ms 0 rtmp://127.0.0.1:19350/live/a rtmp://...

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rtmp_engine/engine_control.h"
#include "rtmp_engine/ingest_supervisor.h"

int main(int argc, char** argv) {
  using namespace vornell;
  uint16_t port = 19935;
  uint64_t delay_ms = 0;
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<uint16_t>(std::stoi(argv[++i]));
    } else if (arg == "--delay-ms" && i + 1 < argc) {
      delay_ms = std::stoull(argv[++i]);
    } else {
      urls.push_back(arg);
    }
  }
  EngineState initial;
  for (size_t i = 0; i < urls.size(); ++i) {
    StreamDestination d;
    d.id = std::to_string(i + 1);
    d.name = "bench-" + d.id;
    d.platform = "custom";
    d.url = urls[i];
    d.enabled = true;
    initial.destinations.push_back(d);
  }
  SharedState state(std::move(initial), SettingsFile("/dev/null/settings.json"));
  set_delay(state, delay_ms);
  IngestSupervisor supervisor(kPrimaryInput, port, state, [] { return std::string("ffmpeg"); });
  supervisor.start();
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  supervisor.stop();
  return 0;
}
