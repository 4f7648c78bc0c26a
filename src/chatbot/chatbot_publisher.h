#pragma once
// ChatbotPublisher: posts the stream's state to the maker's web service every few seconds while the
// streamer has "Publish chatbot status" on, so that chat bots can fetch it from the public address.
// It also owns the per-user seed behind the chat-bot identity: made on the first switch-on, kept in
// the secret store, loaded at start.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "chatbot/chatbot_identity.h"
#include "web_services_config.h"

namespace vornell {
namespace platform {
class HttpClient;
}

class SharedState;
class SecretStore;

// The application secret ("app:chatbot_seed") that holds the seed between runs.
inline constexpr const char* kChatbotSeedSecret = "chatbot_seed";

// The values one round copies out of EngineState.
struct PublishInputs {
  bool enabled = false;
  std::string seed;
  bool connected = false;
  uint64_t delay_ms = 0;
  std::string mode;
};

// Round lengths and the request limit. The program always runs with these defaults; tests shorten
// them to watch several rounds quickly.
struct PublisherTiming {
  std::chrono::milliseconds connected_interval{5000};
  std::chrono::milliseconds idle_interval{60000};
  std::chrono::milliseconds request_timeout{8000};
};

struct ChatbotPost {
  std::string url;
  std::string bearer_token;  // never logged
  std::string body;
};

// What one round does: maybe one post, then a pause of `pause`.
struct PublishRound {
  std::optional<ChatbotPost> post;
  std::chrono::milliseconds pause{0};
};

PublishRound plan_publish_round(const PublishInputs& inputs, std::string_view service_base,
                                const PublisherTiming& timing = {});

// The state record: {"connected", "delay_ms", "status"} in that order.
std::string chatbot_state_json(bool connected, uint64_t delay_ms, std::string_view status);

class ChatbotPublisher {
 public:
  ChatbotPublisher(SharedState& state, const SecretStore& secrets, WebServicesConfig config,
                   PublisherTiming timing = {});
  ~ChatbotPublisher();

  ChatbotPublisher(const ChatbotPublisher&) = delete;
  ChatbotPublisher& operator=(const ChatbotPublisher&) = delete;

  // Starts the publishing thread, which first loads the seed from the secret store. Once only.
  void start();
  // Ends the thread, cutting short a request in flight. Also done by the destructor.
  void stop();

  // The `chatbot_info` command.
  ChatbotInfo info() const;
  // The `chatbot_set_enabled` command: stores the switch (saving the settings file) and answers
  // `info()`. Switching on without a seed makes one and keeps it in the secret store first; when
  // the store cannot keep it the switch still changes but there is no identity (no address to
  // show).
  ChatbotInfo set_enabled(bool enabled);

 private:
  void run();
  // One round: maybe one post; answers the pause before the next.
  std::chrono::milliseconds publish_once(platform::HttpClient& client);
  // Takes the stored seed into the state; false when the store could not be read (it is asked
  // again before the next round), true when it answered, with a seed or without one.
  bool load_seed(bool log_failure);
  // The seed to adopt when there is none yet: the stored one, else a new stored one. Empty on
  // failure.
  std::string obtain_seed();
  bool pause(std::chrono::milliseconds length);

  SharedState& m_state;
  const SecretStore& m_secrets;
  WebServicesConfig m_config;
  PublisherTiming m_timing;

  // Serialises the seed's load and creation, so a switch-on during the start-up load cannot make a
  // second seed and change the public address.
  std::mutex m_seed_mutex;

  std::mutex m_wake_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;
  std::atomic<bool> m_cancel{false};
  std::thread m_thread;
};

}  // namespace vornell
