#pragma once
// ApiServer: the local HTTP/1.1 server on 127.0.0.1. It binds first (so start-up can report a taken
// port before anything else runs) and serves once started, on its own small pool of threads, until
// stopped or the process ends. It also owns the LAN listener (lan_server.h), which serves a few of
// its routes to other devices while the streamer has that turned on.

#include <cstdint>
#include <memory>
#include <string>

#include "api/api_context.h"
#include "api/unchanged_answer.h"
#include "base/result.h"

namespace vornell::api {

inline constexpr uint16_t kApiPort = 3000;

class LanControl;

class ApiServer {
 public:
  // Binds 127.0.0.1:`port` (0 picks a free port) and listens. On failure the operating system's
  // error text. `hold` times the requests that name an unchanged answer (tests shorten it).
  static Result<std::unique_ptr<ApiServer>> bind(const ApiServices& services, uint16_t port,
                                                 UnchangedHold hold = {});

  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // Prints "UI ready at http://127.0.0.1:PORT" and serves on `threads` threads; returns at once.
  // Starts the LAN listener too when the settings have it on.
  void start(int threads = 4);
  // Stops accepting and serving and joins the threads. Also done by the destructor.
  void stop();

  uint16_t port() const;
  // The handlers' context (the program hands it the desktop; tests set its clock).
  ApiContext& context();
  LanControl& lan();

 private:
  struct Impl;
  explicit ApiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace vornell::api
