/*
 * Runs the program in a fixed order: cleanup, settings and keys, port, background tasks, then the
 * shell's event loop, whose code it returns. The parts are locals of one function that refer to
 * each other, so they are destroyed in reverse order, the shell first.
 */
#include "app/shell/program.h"

#include <string>

#include "api/api_server.h"
#include "api/page_archive.h"
#include "app/app_shared.h"
#include "app/log.h"
#include "app/secret_store.h"
#include "app/settings_file.h"
#include "app/shell/process_cleanup.h"
#include "app/shell/shell.h"
#include "app/update/updater.h"
#include "chatbot/chatbot_publisher.h"
#include "rtmp_engine/ingest_supervisor.h"
#include "web_services_config.h"

namespace vornell {
namespace {

constexpr uint16_t kIngestPort = 1935;

// The listener this program starts for the encoder, so that the cleanup knows its command line.
std::string primary_listen_url() {
  return "rtmp://127.0.0.1:" + std::to_string(kIngestPort) + "/live/app";
}

// The commands' view of the chat-bot publisher and of the updater.
class WebServiceCommands final : public WebServices {
 public:
  WebServiceCommands(ChatbotPublisher& publisher, WebServicesConfig config)
      : m_publisher(publisher), m_config(std::move(config)) {}

  Json check_for_updates() override {
    // Each call builds its own Updater from the stored config, so this class keeps no updater
    // state between a check and an install.
    return Json::parse(update_check_json(Updater(m_config).check()));
  }
  std::optional<std::string> install_update() override { return Updater(m_config).install(); }
  Json chatbot_info() override { return Json::parse(chatbot_info_json(m_publisher.info())); }
  Json chatbot_set_enabled(bool enabled) override {
    return Json::parse(chatbot_info_json(m_publisher.set_enabled(enabled)));
  }

 private:
  // Held by reference: the publisher must outlive this object, which is why run_program declares
  // it first.
  ChatbotPublisher& m_publisher;
  WebServicesConfig m_config;
};

}  // namespace

int run_program(const ProgramHooks& hooks) {
  log_info("Starting startup cleanup...");
  cleanup_leftover_processes(primary_listen_url());
  log_info("Cleanup complete. Initializing state...");

  SettingsFile settings(settings_path());
  EngineState state = settings.load();
  SecretStore secrets(platform::system_credential_store());
  // Must come before the next line, which moves both the state and the secrets into the shared
  // object.
  migrate_plaintext_keys(state, secrets, settings);
  AppShared app(std::move(state), settings, std::move(secrets));

  std::string bind_error;
  // Binding comes before any task starts, so a taken port ends the run with 1 and no ingest or
  // publisher to stop.
  auto server = api::ApiServer::bind(app, api::kApiPort, &bind_error);
  if (!server) {
    log_error("FATAL ERROR: Failed to bind to port ", api::kApiPort,
              " for the UI server. Error: ", bind_error);
    log_error(
        "This usually means a previous instance of vornell is still running in the "
        "background.");
    log_error(
        "Please open Task Manager and end any 'app.exe' or 'vornell.exe' processes, then "
        "try again.");
    return 1;
  }
  log_info("Frontend served from in-binary archive (", api::page_archive().size(), " files).");
  log_info("Settings persisted to: ", settings.path().string());

  const WebServicesConfig config;
  server->start();
  IngestSupervisor ingest(kPrimaryInput, kIngestPort, app.state,
                          [&app] { return app.ffmpeg_path.get().value_or("ffmpeg"); });
  ingest.start();
  ChatbotPublisher publisher(app.state, app.secrets, config);
  publisher.start();

  WebServiceCommands web(publisher, config);
  std::string shell_error;
  // The shell gets a bare pointer to the commands object, which therefore has to stay alive until
  // the shell is gone.
  auto shell = Shell::build(app, {&web, config.site_domain, config.app_version}, &shell_error);
  if (!shell) {
    log_error("Failed to build vornell: ", shell_error);
    return 1;
  }
  // Calling an empty std::function throws, and the default hooks leave it empty.
  if (hooks.shell_built) hooks.shell_built(*shell);
  return shell->run();
}

}  // namespace vornell
