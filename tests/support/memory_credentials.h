#pragma once
// Credentials in a map, for tests that need a secret store but not the system's. `fail_*` make the
// next operations of that kind fail with the given text; `on_call` runs at the start of every
// operation (tests use it to check which locks are held).

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credential_store.h"

namespace vornell::testing {

class MemoryCredentials : public platform::CredentialStore {
 public:
  platform::CredentialRead read(const std::string& account) override {
    called();
    std::lock_guard lock(m_mutex);
    ++reads;
    if (fail_reads) return {std::nullopt, *fail_reads};
    auto it = entries.find(account);
    if (it == entries.end()) return {};
    return {it->second, std::nullopt};
  }
  std::optional<std::string> write(const std::string& account, const std::string& value) override {
    called();
    std::lock_guard lock(m_mutex);
    if (fail_writes) return fail_writes;
    ++writes;  // stored ones only
    entries[account] = value;
    return std::nullopt;
  }
  std::optional<std::string> remove(const std::string& account) override {
    called();
    std::lock_guard lock(m_mutex);
    if (fail_removes) return fail_removes;
    entries.erase(account);
    return std::nullopt;
  }

  std::map<std::string, std::string> snapshot() {
    std::lock_guard lock(m_mutex);
    return entries;
  }

  // For a store that starts failing or recovers while another thread uses it.
  void set_fail_reads(std::optional<std::string> error) {
    std::lock_guard lock(m_mutex);
    fail_reads = std::move(error);
  }

  std::map<std::string, std::string> entries;
  std::optional<std::string> fail_reads, fail_writes, fail_removes;
  int reads = 0, writes = 0;
  std::function<void()> on_call;

 private:
  void called() {
    if (on_call) on_call();
  }
  std::mutex m_mutex;
};

}  // namespace vornell::testing
