#include "app/program.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "api/api_server.h"
#include "api/desktop_effects.h"
#include "app/startup_cleanup.h"
#include "base/log.h"
#include "chatbot/chatbot_publisher.h"
#include "pages/page_archive.h"
#include "platform/alert.h"
#include "platform/credential_store.h"
#include "platform/desktop.h"
#include "platform/instance_advice.h"
#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "rtmp_engine/ffmpeg_version.h"
#include "rtmp_engine/ingest_supervisor.h"
#include "secrets/api_token.h"
#include "secrets/secret_store.h"
#include "shell/shell.h"
#include "shell/window_control.h"
#include "shell/window_table.h"
#include "state/engine_state.h"
#include "state/settings_file.h"
#include "update/updater.h"
#include "web_services_config.h"

namespace vornell {
namespace {

constexpr uint16_t kIngestPort = 1935;
// `ffmpeg -version` answers in well under a second, even from a cold disk; start-up does not wait
// longer for a hung one.
constexpr std::chrono::milliseconds kFfmpegVersionLimit{3000};

// The per-user single-instance lock (platform/instance_lock.h).
constexpr std::string_view kInstanceLockName = "vornell";
// A running instance answers from a thread that does nothing else: in milliseconds, even with an
// encoder and FFmpeg busy on every core. One that has not answered in this long is hung.
constexpr std::chrono::milliseconds kInstanceAnswerLimit{5000};

// The listener this program starts for the encoder, so that the cleanup knows its command line.
std::string primary_listen_url() {
  return "rtmp://127.0.0.1:" + std::to_string(kIngestPort) + "/live/app";
}

// The single-instance lock, held for the whole run, unless an update lets go of it first: the new
// version must find it free when it starts, moments before this one ends.
class HeldInstanceLock {
 public:
  explicit HeldInstanceLock(std::unique_ptr<platform::InstanceLock> lock) : m_lock(std::move(lock)) {}
  void release() {
    std::lock_guard guard(m_mutex);
    m_lock.reset();
  }

 private:
  std::mutex m_mutex;
  std::unique_ptr<platform::InstanceLock> m_lock;
};

// The commands' view of the chat-bot publisher and of the updater.
class WebServiceCommands final : public WebServices {
 public:
  WebServiceCommands(ChatbotPublisher& publisher, WebServicesConfig config,
                     HeldInstanceLock& instance_lock)
      : m_publisher(publisher), m_config(std::move(config)), m_instance_lock(instance_lock) {}

  Json check_for_updates() override {
    return Json::parse(update_check_json(Updater(m_config).check()));
  }
  Result<std::string> install_update() override {
    UpdateInstallTarget target;
    target.before_restart = [this] { m_instance_lock.release(); };
    return Updater(m_config, std::move(target)).install();
  }
  Json chatbot_info() override { return Json::parse(chatbot_info_json(m_publisher.info())); }
  Json chatbot_set_enabled(bool enabled) override {
    return Json::parse(chatbot_info_json(m_publisher.set_enabled(enabled)));
  }

 private:
  ChatbotPublisher& m_publisher;
  WebServicesConfig m_config;
  HeldInstanceLock& m_instance_lock;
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

// Later starts asking this instance to show its mini player. They can come before the shell exists
// (the lock is taken first of all): the request is then kept and carried out once it does.
class ShowRequests {
 public:
  // On the instance lock's thread: only posts onto the UI thread, never waits for it.
  void request() {
    std::lock_guard lock(m_mutex);
    if (m_shell) {
      show(*m_shell);
    } else {
      m_pending = true;
    }
  }

  // Null before the shell goes away.
  void attach(Shell* shell) {
    std::lock_guard lock(m_mutex);
    m_shell = shell;
    if (m_shell && m_pending) show(*m_shell);
    m_pending = false;
  }

 private:
  // As the tray's "Show vornell": shown, unminimized and focused, on the UI thread.
  static void show(Shell& shell) {
    shell.adjust(std::string(kMainWindow), [](const platform::WindowState&) { return show_ops(); });
  }

  std::mutex m_mutex;
  Shell* m_shell = nullptr;
  bool m_pending = false;
};

// On Windows the program has no console: its lines go to a file as well, from here on.
void start_log_file_if_any() {
  auto file = platform::log_file_path();
  if (!file) return;
  if (auto started = start_log_file(*file); !started) {
    log_error("Log file: ", started.error());
    return;
  }
  log_info("Log file: ", platform::path_to_utf8(*file));
}

platform::Alert port_taken_alert(const std::string& error) {
  return {"vornell cannot start",
          "Port " + std::to_string(api::kApiPort) +
              " on this computer is taken, so vornell cannot serve its windows and its local API (" +
              error + ").\n\nThis usually means a previous instance of vornell is still running "
              "in the background. " + std::string(platform::end_running_instance_advice()) +
              "\nIf another program uses port " + std::to_string(api::kApiPort) +
              ", close it before starting vornell."};
}

platform::Alert ffmpeg_missing_alert(const std::string& ffmpeg_path, const std::string& error) {
  std::string folder = "the folder of vornell";
  if (auto dir = platform::executable_dir()) folder += " (" + platform::path_to_utf8(*dir) + ")";
  return {"vornell: FFmpeg could not be started",
          "FFmpeg (" + ffmpeg_path + ") could not be started: " + error +
              ".\n\nvornell needs FFmpeg to take in your stream; until then no stream comes in or "
              "goes out. Put FFmpeg in " + folder + " or on PATH: vornell tries again every few "
              "seconds, so there is no need to restart it. The local API and the tray keep running "
              "meanwhile."};
}

// VORNELL_FFMPEG names another FFmpeg than the one shipped with the program (or, where none is,
// the one on PATH: Debian 12's 5.1 cannot take HEVC or AV1).
std::string ffmpeg_to_run() {
  if (const char* named = std::getenv("VORNELL_FFMPEG"); named && *named) {
    log_info("FFmpeg named by VORNELL_FFMPEG.");
    return named;
  }
  return platform::resolve_bundled_program("ffmpeg");
}

// The FFmpeg's version in the log, and what the streamer must know about it (empty when nothing).
// A missing FFmpeg is reported by the supervisor, with its own alert.
std::string check_ffmpeg_version(const std::string& ffmpeg_path) {
  auto output = read_ffmpeg_version(ffmpeg_path, kFfmpegVersionLimit);
  if (!output) {
    log_error("FFmpeg version not known: ", output.error());
    return {};
  }
  auto version = parse_ffmpeg_version(*output);
  if (!version) {
    log_error("FFmpeg version not known: ", ffmpeg_path, " -version printed no version line");
    return {};
  }
  log_info("FFmpeg version: ", version->text);
  std::string notice = old_ffmpeg_notice(*version, ffmpeg_path);
  if (!notice.empty()) log_error(notice);
  return notice;
}

}  // namespace

int run_program(const ProgramHooks& hooks) {
  // First of all, before anything touches the settings, the ports or other processes: a second
  // start leaves a running instance (and its broadcast) alone.
  ShowRequests show_requests;
  SingleInstance instance = claim_single_instance(
      kInstanceLockName, [&show_requests] { show_requests.request(); }, kInstanceAnswerLimit);
  if (instance.already_running) {
    const std::string pid =
        instance.running_pid > 0 ? " (PID " + std::to_string(instance.running_pid) + ")" : "";
    log_info("vornell is already running", pid, ": showing its mini player.");
    return 0;
  }

  platform::prepare_desktop_environment();
  start_log_file_if_any();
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
    platform::show_alert_and_wait(port_taken_alert(server.error()));
    return 1;
  }
  log_info("Frontend served from in-binary archive (", pages::page_archive().size(), " files).");
  log_info("Settings persisted to: ", platform::path_to_utf8(settings.path()));

  // The FFmpeg VORNELL_FFMPEG names, else the one shipped with the program when it is there, else
  // the one on PATH; resolved before the first listener starts, so that a bundled FFmpeg serves
  // from the first connection on.
  const std::string ffmpeg_path = ffmpeg_to_run();
  log_info("FFmpeg resolved to: ", ffmpeg_path);
  (*server)->context().ffmpeg_notice.set(check_ffmpeg_version(ffmpeg_path));

  (*server)->start();
  IngestSupervisor ingest(kPrimaryInput, kIngestPort, state, [ffmpeg_path] { return ffmpeg_path; });
  // The supervisor tries again every few seconds; the streamer hears of it once.
  ingest.set_start_failure_hook([ffmpeg_path](const std::string& error) {
    platform::show_alert(ffmpeg_missing_alert(ffmpeg_path, error));
  });
  // rtmps:// destinations are checked against the system's trust store; a company that inspects
  // TLS names its own certificate authority here.
  if (const char* ca_file = std::getenv("VORNELL_CA_FILE"); ca_file && *ca_file) {
    log_info("Trusting one more certificate authority for rtmps:// destinations: ", ca_file);
    ingest.set_pusher_ca_file(ca_file);
  }
  ingest.start();
  ChatbotPublisher publisher(state, secrets, config);
  publisher.start();

  HeldInstanceLock instance_lock(std::move(instance.lock));
  WebServiceCommands web(publisher, config, instance_lock);
  auto shell = Shell::build(state, tokens,
                            {&web, config.site_domain, config.app_version, keystore_problem});
  if (!shell) {
    log_error("Failed to build vornell: ", shell.error());
    platform::show_alert_and_wait(
        {"vornell cannot start",
         "vornell could not open its windows: " + shell.error() +
             "\n\nStart vornell again; if this keeps happening, send the log file with a report."});
    return 1;
  }
  ShellEffects effects(**shell);
  (*server)->context().desktop.set(&effects);
  if (hooks.shell_built) hooks.shell_built(**shell);
  show_requests.attach(shell->get());
  const int code = (*shell)->run();
  show_requests.attach(nullptr);
  return code;
}

}  // namespace vornell
