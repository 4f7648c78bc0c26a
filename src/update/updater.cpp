#include "update/updater.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "update/minisign.h"
#include "update/update_manifest.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/self_update.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;

// A manifest is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxManifestBytes = 1 << 20;
// The package is the program itself, or on Windows its installer (a few MB); the bound keeps a
// wrong address from filling memory.
constexpr size_t kMaxPackageBytes = size_t{512} << 20;
constexpr auto kManifestTimeout = 30s;
constexpr auto kConnectTimeout = 15s;
// A package download has no overall limit (slow lines are fine) but ends when it stops moving.
constexpr auto kDownloadStall = 60s;

struct Client {
  std::unique_ptr<platform::HttpClient> http;
  update::MinisignPublicKey key;
};

struct ClientInit {
  std::optional<Client> client;
  std::string error;
};

ClientInit make_client(const WebServicesConfig& config) {
  if (config.update_endpoint.empty()) return {std::nullopt, "no update endpoint configured"};
  if (config.update_public_key.empty()) return {std::nullopt, "no update public key configured"};
  auto key = update::parse_minisign_public_key(config.update_public_key);
  if (!key.key) return {std::nullopt, "public key: " + key.error};
  std::string error;
  auto http = platform::HttpClient::create(&error);
  if (!http) return {std::nullopt, error};
  return {Client{std::move(http), *key.key}, {}};
}

std::string http_failure(const platform::HttpResult& result) {
  if (!result.response) return result.error;
  return "HTTP status " + std::to_string(result.response->status);
}

bool ok_status(const platform::HttpResult& result) {
  return result.response && result.response->status >= 200 && result.response->status < 300;
}

struct Offered {
  std::optional<update::UpdateOffer> offer;
  std::string error;
};

Offered fetch_offer(Client& client, const WebServicesConfig& config, const std::string& target) {
  platform::HttpRequest request;
  request.url = config.update_endpoint;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = kManifestTimeout;
  request.connect_timeout = kConnectTimeout;
  request.max_answer_bytes = kMaxManifestBytes;
  request.follow_redirects = true;
  auto result = client.http->send(request);
  if (!ok_status(result)) return {std::nullopt, http_failure(result)};
  auto reading =
      update::read_manifest(result.response->body, config.app_version, target);
  return {std::move(reading.offer), std::move(reading.error)};
}

[[noreturn]] void exit_now() {
  // Not std::exit: other threads are still running, and static destructors under them could crash
  // or hang the exit. Our FFmpeg children die with us.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

std::string update_check_json(const UpdateCheck& check) {
  nlohmann::ordered_json out;
  out["available"] = check.available;
  out["version"] = check.version;
  out["notes"] = check.notes;
  out["error"] = check.error;
  // Error texts quote what the network sent; bytes that are not UTF-8 become U+FFFD rather than
  // turning the answer into a failure.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Updater::Updater(WebServicesConfig config, UpdateInstallTarget target)
    : m_config(std::move(config)), m_target(std::move(target)) {}

UpdateCheck Updater::check() const {
  UpdateCheck answer;
  auto init = make_client(m_config);
  if (!init.client) {
    answer.error = "updater init: " + init.error;
    return answer;
  }
  auto offered = fetch_offer(*init.client, m_config, target());
  if (!offered.error.empty()) {
    answer.error = "update check: " + offered.error;
    return answer;
  }
  if (offered.offer) {
    answer.available = true;
    answer.version = offered.offer->version;
    answer.notes = offered.offer->notes;
  }
  return answer;
}

std::filesystem::path Updater::executable() const {
  if (!m_target.executable.empty()) return m_target.executable;
  return platform::executable_path().value_or(std::filesystem::path());
}

bool Updater::package_managed() const {
  if (m_target.package_managed) return *m_target.package_managed;
  auto running = executable();
  return !running.empty() && platform::is_package_managed(running);
}

const std::string& Updater::target() const {
  return package_managed() ? m_config.update_package_target : m_config.update_target;
}

Result<std::string> Updater::install() const {
  auto init = make_client(m_config);
  if (!init.client) return Error{"updater init: " + init.error};
  Client& client = *init.client;

  auto offered = fetch_offer(client, m_config, target());
  if (!offered.error.empty()) return Error{"re-check failed: " + offered.error};
  if (!offered.offer) return Error{"no update available"};
  const update::UpdateOffer& offer = *offered.offer;
  log_info("Installing update ", offer.version);

  platform::HttpRequest request;
  request.url = offer.url;
  request.timeout = 0ms;
  request.connect_timeout = kConnectTimeout;
  request.stall_timeout = kDownloadStall;
  request.max_answer_bytes = kMaxPackageBytes;
  request.follow_redirects = true;
  auto download = client.http->send(request);
  if (!ok_status(download)) return Error{"download failed: " + http_failure(download)};
  const std::string& package = download.response->body;
  log_info("update download finished (", package.size(), "B)");
  log_info("update downloaded; running installer...");

  // Nothing touches the disk before the signature holds, and before the signed comment names the
  // version on offer: otherwise any older release, validly signed, could be served as new.
  std::string trusted_comment;
  if (auto bad = update::verify_minisign(client.key, offer.signature, package, &trusted_comment)) {
    return Error{"install failed: " + *bad};
  }
  if (!update::comment_names_version(trusted_comment, offer.version)) {
    return Error{"install failed: the signature is for another version (trusted comment \"" +
                 trusted_comment + "\", offered " + offer.version + ")"};
  }
  const std::filesystem::path program = executable();
  if (program.empty()) return Error{"install failed: cannot find the running executable"};
  if (package_managed()) {
    auto installer = m_target.system_installer ? m_target.system_installer
                                               : platform::install_with_system_installer;
    // The version passed the semantic-version check, so it is safe in a file name.
    auto installed = installer(package, "vornell_" + offer.version + ".deb");
    using Outcome = platform::SystemInstall::Outcome;
    switch (installed.outcome) {
      case Outcome::installed:
        log_info("update ", offer.version, " installed by the system installer");
        break;
      case Outcome::opened:
        log_info("update ", offer.version, " handed to the software installer: ",
                 installed.package_file.string());
        return "vornell " + offer.version +
               " was verified and opened in your software installer. Finish the install there, "
               "then restart vornell.";
      case Outcome::unavailable:
      case Outcome::failed:
        return Error{"install failed: " + installed.detail};
    }
  } else if (auto error = platform::replace_executable(program, package)) {
    return Error{"install failed: " + *error};
  }
  if (m_target.before_restart) m_target.before_restart();
  if (auto error = platform::start_detached(program)) {
    return Error{"install failed: start the new version: " + *error};
  }
  if (m_target.exit_process) {
    m_target.exit_process();
    return std::string();
  }
  exit_now();
}

}  // namespace vornell
