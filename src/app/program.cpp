#include "app/program.h"

#include <cstdlib>
#include <string>

#include "api/api_server.h"
#include "api/desktop_effects.h"
#include "app/startup_cleanup.h"
#include "base/log.h"
#include "chatbot/chatbot_publisher.h"
#include "pages/page_archive.h"
#include "platform/credential_store.h"
#include "platform/desktop.h"
#include "platform/instance_advice.h"
#include "platform/process.h"
#include "rtmp_engine/ingest_supervisor.h"
#include "secrets/api_token.h"
#include "secrets/secret_store.h"
#include "shell/shell.h"
#include "state/engine_state.h"
#include "state/settings_file.h"
#include "update/updater.h"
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
    return Json::parse(update_check_json(Updater(m_config).check()));
  }
  Result<std::string> install_update() override {
    return Updater(m_config).install();
  }
  Json chatbot_info() override { return Json::parse(chatbot_info_json(m_publisher.info())); }
  Json chatbot_set_enabled(bool enabled) override {
    return Json::parse(chatbot_info_json(m_publisher.set_enabled(enabled)));
  }

 private:
  ChatbotPublisher& m_publisher;
  WebServicesConfig m_config;
};

// The local API's window and run-at-startup effects, carried out by the desktop shell.
class ShellEffects final : public api::DesktopEffects {
 public:
  explicit ShellEffects(Shell& shell) : m_shell(shell) {}
  void set_main_always_on_top(bool on) override { m_shell.set_main_always_on_top(on); }
  void set_autostart(bool on) override { m_shell.set_autostart(on); }

 private:
  Shell& m_shell;
};

}  // namespace

int run_program(const ProgramHooks& hooks) {
  platform::prepare_desktop_environment();
  log_info("Starting startup cleanup...");
  cleanup_leftover_processes(primary_listen_url());
  log_info("Cleanup complete. Initializing state...");

  SettingsFile settings(settings_path());
  EngineState initial = settings.load();
  SecretStore secrets(platform::system_credential_store());
  migrate_plaintext_keys(initial, secrets, settings);
  // Without a store, keys entered now would be lost: the streamer hears of it before entering any.
  std::string keystore_problem;
  if (auto reachable = secrets.check_reachable(); !reachable) {
    keystore_problem = unreachable_store_message(reachable.error());
    log_error("keystore: ", keystore_problem);
  }
  SharedState state(std::move(initial), settings);
  Tokens tokens(secrets);
  const WebServicesConfig config;

  auto server = api::ApiServer::bind({state, secrets, tokens, std::string(config.service_base)},
                                     api::kApiPort);
  if (!server) {
    log_error("FATAL ERROR: Failed to bind to port ", api::kApiPort,
              " for the UI server. Error: ", server.error());
    log_error(
        "This usually means a previous instance of vornell is still running in the "
        "background.");
    log_error(platform::end_running_instance_advice());
    return 1;
  }
  log_info("Frontend served from in-binary archive (", pages::page_archive().size(), " files).");
  log_info("Settings persisted to: ", settings.path().string());

  // FFmpeg beside the executable when it is there, else the one on PATH; resolved before the first
  // listener starts, so that a bundled FFmpeg serves from the first connection on.
  const std::string ffmpeg_path = platform::resolve_beside_executable("ffmpeg");
  log_info("FFmpeg resolved to: ", ffmpeg_path);

  (*server)->start();
  IngestSupervisor ingest(kPrimaryInput, kIngestPort, state, [ffmpeg_path] { return ffmpeg_path; });
  // rtmps:// destinations are checked against the system's trust store; a company that inspects
  // TLS names its own certificate authority here.
  if (const char* ca_file = std::getenv("VORNELL_CA_FILE"); ca_file && *ca_file) {
    log_info("Trusting one more certificate authority for rtmps:// destinations: ", ca_file);
    ingest.set_pusher_ca_file(ca_file);
  }
  ingest.start();
  ChatbotPublisher publisher(state, secrets, config);
  publisher.start();

  WebServiceCommands web(publisher, config);
  auto shell = Shell::build(state, tokens,
                            {&web, config.site_domain, config.app_version, keystore_problem});
  if (!shell) {
    log_error("Failed to build vornell: ", shell.error());
    return 1;
  }
  ShellEffects effects(**shell);
  (*server)->context().desktop.set(&effects);
  if (hooks.shell_built) hooks.shell_built(**shell);
  return (*shell)->run();
}

}  // namespace vornell
