#pragma once
// The update manifest served by the maker's web service, and what it offers this build:
//
//   {
//     "version": "1.0.2",
//     "notes": "What changed",                 (optional)
//     "pub_date": "2026-01-31T12:00:00Z",      (optional)
//     "platforms": {
//       "linux-x86_64": {"url": "https://…/vornell-1.0.2", "signature": "<base64 of the .minisig>"}
//       "windows-x86_64": {"url": "https://…/vornell-1.0.2-setup.exe", "signature": "…"}
//     }
//   }

#include <optional>
#include <string>
#include <string_view>

namespace vornell::update {

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // the package for our target
  std::string signature;  // its minisign signature (file text or base64 of it)
};

struct ManifestReading {
  std::optional<UpdateOffer> offer;  // absent: nothing newer (or an error)
  std::string error;                 // empty unless the manifest is unusable
};

// Reads the manifest and decides whether it offers a version newer than `running_version` for
// `target`. A newer version without a package and signature for our target is an error, so a
// half-published release is reported rather than offered.
ManifestReading read_manifest(std::string_view json, std::string_view running_version,
                              std::string_view target);

}  // namespace vornell::update
