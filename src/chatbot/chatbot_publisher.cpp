#include "chatbot/chatbot_publisher.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "state/engine_state.h"
#include "base/log.h"
#include "secrets/secret_store.h"
#include "platform/http_client.h"
#include "platform/thread_name.h"

namespace vornell {
namespace {

// 32 random bytes, as 64 lowercase hex digits.
std::string new_seed() {
  if (sodium_init() < 0) return {};
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return std::string(hex, sizeof bytes * 2);
}

std::string current_seed(const SharedState& state) {
  return state.read([](const EngineState& s) { return s.chatbot_seed; });
}

}  // namespace

std::string chatbot_state_json(bool connected, uint64_t delay_ms, std::string_view status) {
  nlohmann::ordered_json record;
  record["connected"] = connected;
  record["delay_ms"] = delay_ms;
  record["status"] = status;
  return record.dump();
}

PublishRound plan_publish_round(const PublishInputs& inputs, std::string_view service_base,
                                const PublisherTiming& timing) {
  PublishRound round;
  round.pause = inputs.connected ? timing.connected_interval : timing.idle_interval;
  if (inputs.enabled && !inputs.seed.empty()) {
    ChatbotPost post;
    post.url = std::string(service_base) + "/chatbot/" + chatbot_id(inputs.seed);
    post.bearer_token = chatbot_token(inputs.seed);
    post.body = chatbot_state_json(inputs.connected, inputs.delay_ms, inputs.mode);
    round.post = std::move(post);
  }
  return round;
}

ChatbotPublisher::ChatbotPublisher(SharedState& state, const SecretStore& secrets,
                                   WebServicesConfig config, PublisherTiming timing)
    : m_state(state), m_secrets(secrets), m_config(std::move(config)), m_timing(timing) {}

ChatbotPublisher::~ChatbotPublisher() {
  stop();
}

void ChatbotPublisher::start() {
  if (m_thread.joinable()) return;
  m_thread = std::thread([this] { run(); });
}

void ChatbotPublisher::stop() {
  {
    std::lock_guard lock(m_wake_mutex);
    m_stopping = true;
  }
  m_cancel = true;
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

ChatbotInfo ChatbotPublisher::info() const {
  return m_state.read([this](const EngineState& s) {
    return chatbot_info(s.chatbot_publish_enabled, s.chatbot_seed, m_config.service_base);
  });
}

ChatbotInfo ChatbotPublisher::set_enabled(bool enabled) {
  std::string adopted;
  std::unique_lock seed_lock(m_seed_mutex, std::defer_lock);
  if (enabled) {
    // The secret store may block (an unlock prompt): it is asked before the state lock is taken.
    seed_lock.lock();
    if (current_seed(m_state).empty()) adopted = obtain_seed();
  }
  m_state.write_and_save([&](EngineState& s) {
    s.chatbot_publish_enabled = enabled;
    if (!adopted.empty() && s.chatbot_seed.empty()) s.chatbot_seed = adopted;
  });
  return info();
}

bool ChatbotPublisher::load_seed(bool log_failure) {
  std::lock_guard seed_lock(m_seed_mutex);
  if (!current_seed(m_state).empty()) return true;
  SecretRead stored = m_secrets.get_secret(kChatbotSeedSecret);
  if (!stored) {
    if (log_failure) log_error("chatbot seed: ", stored.error());
    return false;
  }
  if (!*stored || (*stored)->empty()) return true;  // made on the first switch-on
  m_state.write([&](EngineState& s) {
    if (s.chatbot_seed.empty()) s.chatbot_seed = **stored;
  });
  return true;
}

std::string ChatbotPublisher::obtain_seed() {
  SecretRead stored = m_secrets.get_secret(kChatbotSeedSecret);
  if (!stored) {
    // A seed may well be stored but unreadable right now: making a new one would change the public
    // address the streamer already pasted into their chat bot.
    log_error("chatbot seed: ", stored.error());
    return {};
  }
  if (*stored && !(*stored)->empty()) return **stored;
  std::string seed = new_seed();
  if (seed.empty()) {
    log_error("chatbot seed: no random source");
    return {};
  }
  // Only a stored seed is used: one that lived in memory alone would give a new address every run.
  if (auto put = m_secrets.put_secret(kChatbotSeedSecret, seed); !put) {
    log_error("chatbot seed: ", put.error());
    return {};
  }
  return seed;
}

bool ChatbotPublisher::pause(std::chrono::milliseconds length) {
  std::unique_lock lock(m_wake_mutex);
  return !m_wake.wait_for(lock, length, [this] { return m_stopping; });
}

std::chrono::milliseconds ChatbotPublisher::publish_once(platform::HttpClient& client) {
  PublishInputs inputs = m_state.read([](const EngineState& s) {
    // While the delayed tail plays after the encoder stopped, viewers are still watching: the
    // chat bot keeps saying what they see until it has played.
    const bool on_air = s.is_connected || s.tail_remaining_ms > 0;
    return PublishInputs{s.chatbot_publish_enabled, s.chatbot_seed, on_air, s.target_delay_ms,
                         s.mode};
  });
  PublishRound round = plan_publish_round(inputs, m_config.service_base, m_timing);
  if (round.post) {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = round.post->url;
    request.headers = {{"Authorization", "Bearer " + round.post->bearer_token},
                       {"Content-Type", "application/json"}};
    request.body = std::move(round.post->body);
    request.timeout = m_timing.request_timeout;
    request.connect_timeout = m_timing.request_timeout;
    request.keep_answer = false;  // the service's answer means nothing to us
    request.cancel = &m_cancel;
    client.send(request);  // failures are retried by the next round, no sooner
  }
  return round.pause;
}

// No exception leaves this thread: it would end the program, and every stream with it. A seed
// that could not be read (a keyring still locked at log-in) is read again before every round
// until the store answers, so a streamer who had publishing on is published without switching it
// off and on; a failed round is tried again after an idle pause.
void ChatbotPublisher::run() {
  platform::name_this_thread("chatbot");
  bool seed_read = false;
  bool first_try = true;
  auto read_seed = [&] {
    try {
      seed_read = load_seed(/*log_failure=*/first_try);
    } catch (const std::exception& e) {
      if (first_try) log_error("chatbot seed: ", e.what());
    } catch (...) {
      if (first_try) log_error("chatbot seed: unknown exception");
    }
    first_try = false;
  };
  read_seed();

  std::string error;
  auto client = platform::HttpClient::create(&error);
  if (!client) {
    log_error("chatbot publisher: client init: ", error);
    return;
  }
  for (;;) {
    {
      std::lock_guard lock(m_wake_mutex);
      if (m_stopping) return;
    }
    std::chrono::milliseconds next = m_timing.idle_interval;
    if (!seed_read) read_seed();
    try {
      next = publish_once(*client);
    } catch (const std::exception& e) {
      log_error("chatbot publisher: ", e.what());
    } catch (...) {
      log_error("chatbot publisher: unknown exception");
    }
    if (!pause(next)) return;
  }
}

}  // namespace vornell
