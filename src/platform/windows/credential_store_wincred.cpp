// Windows Credential Manager: one generic credential per account, target name "{account}.vornell"
// (for the API token "app:api_token.vornell"), user name the account, persisted "enterprise" (it
// follows a roaming profile), the secret as UTF-16LE text without a terminator. Entries written
// this way by earlier releases are found by the same target names.

// windows.h first: the other Windows headers need its definitions.
#include <windows.h>

#include <wincred.h>

#include <string>

#include "platform/credential_store.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {
namespace {

constexpr const char* kService = "vornell";
// CRED_MAX_CREDENTIAL_BLOB_SIZE since Windows 7 (5 * 512); MinGW's header still has the older 512.
constexpr size_t kMaxSecretBytes = 5 * 512;

std::wstring target_name(const std::string& account) {
  return win::widen(account + "." + kService);
}

class WinCredStore : public CredentialStore {
 public:
  CredentialRead read(const std::string& account) override {
    CredentialRead result;
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(target_name(account).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
      DWORD code = ::GetLastError();
      if (code != ERROR_NOT_FOUND) result.error = win::error_text("read credential", code);
      return result;
    }
    const auto* text = reinterpret_cast<const wchar_t*>(credential->CredentialBlob);
    result.value = win::narrow({text, credential->CredentialBlobSize / sizeof(wchar_t)});
    ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    ::CredFree(credential);
    return result;
  }

  std::optional<std::string> write(const std::string& account, const std::string& value) override {
    std::wstring target = target_name(account);
    std::wstring user = win::widen(account);
    std::wstring secret = win::widen(value);
    // Credential Manager keeps at most 2560 bytes (1280 UTF-16 units) per secret and answers a
    // longer one with a bare "invalid parameter": say what is wrong.
    if (secret.size() * sizeof(wchar_t) > kMaxSecretBytes) {
      const size_t units = secret.size();
      ::SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
      return "write credential: the secret is too long for Windows Credential Manager (" +
             std::to_string(units) + " characters; it keeps at most " +
             std::to_string(kMaxSecretBytes / sizeof(wchar_t)) + ")";
    }
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.CredentialBlobSize = static_cast<DWORD>(secret.size() * sizeof(wchar_t));
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(secret.data());
    BOOL ok = ::CredWriteW(&credential, 0);
    DWORD code = ::GetLastError();
    ::SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
    if (!ok) return win::error_text("write credential", code);
    return std::nullopt;
  }

  std::optional<std::string> remove(const std::string& account) override {
    if (!::CredDeleteW(target_name(account).c_str(), CRED_TYPE_GENERIC, 0)) {
      DWORD code = ::GetLastError();
      if (code != ERROR_NOT_FOUND) return win::error_text("delete credential", code);
    }
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<CredentialStore> system_credential_store() {
  return std::make_unique<WinCredStore>();
}

const char* system_credential_store_name() {
  return "Windows Credential Manager";
}

const char* system_credential_store_advice() {
  return "Sign out of Windows and back in; if it stays so, check that the Credential Manager "
         "service (VaultSvc) is running.";
}

}  // namespace vornell::platform
