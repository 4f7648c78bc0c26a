#include "api/api_server.h"

#include "api/api_context.h"
#include "api/http_listener.h"
#include "api/lan_server.h"
#include "api/router.h"
#include "base/log.h"

namespace vornell::api {
namespace {

// The loopback API: every request through the router, with its own Host, origin and token checks.
class LoopbackHandling final : public RequestHandling {
 public:
  explicit LoopbackHandling(ApiContext& ctx) : m_ctx(ctx) {}
  std::optional<Response> admit(const Request&, std::string_view) override { return std::nullopt; }
  Response answer(const Request& req) override { return handle_request(m_ctx, req); }
  bool may_wait_on_secret_store(const Request& req) override {
    return api::may_wait_on_secret_store(m_ctx, req);
  }

 private:
  ApiContext& m_ctx;
};

}  // namespace

struct ApiServer::Impl {
  Impl(const ApiServices& services, UnchangedHold hold)
      : context(services, 0), handling(context), listener(handling, hold), lan(context, hold) {
    context.lan = &lan;
  }

  ApiContext context;
  LoopbackHandling handling;
  HttpListener listener;
  // Declared after the loopback listener, so it stops first: its requests use the same context.
  LanControl lan;
};

Result<std::unique_ptr<ApiServer>> ApiServer::bind(const ApiServices& services, uint16_t port,
                                                   UnchangedHold hold) {
  auto impl = std::make_unique<Impl>(services, hold);
  if (auto bound = impl->listener.bind_loopback(port); !bound) return Error{bound.error()};
  impl->context.port = impl->listener.port();
  return std::unique_ptr<ApiServer>(new ApiServer(std::move(impl)));
}

ApiServer::ApiServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

ApiServer::~ApiServer() {
  stop();
}

void ApiServer::start(int threads) {
  log_info("UI ready at http://127.0.0.1:", port());
  m_impl->listener.start(threads, "api");
  // The streamer's choice from the settings file: off unless turned on.
  m_impl->lan.follow_settings();
}

void ApiServer::stop() {
  if (!m_impl) return;
  m_impl->lan.stop();
  m_impl->listener.stop();
}

uint16_t ApiServer::port() const {
  return m_impl->context.port;
}

ApiContext& ApiServer::context() {
  return m_impl->context;
}

LanControl& ApiServer::lan() {
  return m_impl->lan;
}

}  // namespace vornell::api
