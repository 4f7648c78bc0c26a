/*
 * Reads a JSON update manifest and decides whether it offers one target something newer than the
 * running version. The versions are settled first; notes, date and package are looked at only for
 * a newer one, so a manifest that is not newer gives an empty reading even when its platforms are
 * unusable. A reading holds an offer, an error or neither.
 */
#include "update/update_manifest.h"

#include <nlohmann/json.hpp>

#include "update/semver.h"

namespace vornell::update {
namespace {

ManifestReading fail(std::string text) {
  return {std::nullopt, std::move(text)};
}

// A text member, or nullopt when it is absent or null; `bad` is set when it has another type.
std::optional<std::string> text_member(const nlohmann::json& object, const char* name, bool* bad) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    *bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

ManifestReading read_manifest(std::string_view json, std::string_view running_version,
                              std::string_view target) {
  // With exceptions off, broken JSON comes back as a discarded value, which has to be tested
  // before anything else is asked of it.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("manifest is not JSON");
  if (!doc.is_object()) return fail("manifest is not a JSON object");

  // Shared by all the text_member calls and never cleared, so each test of it also covers the
  // members read earlier.
  bool bad = false;
  auto version = text_member(doc, "version", &bad);
  if (!version || bad) return fail("manifest has no version");
  auto offered = parse_semver(*version);
  if (!offered) return fail("manifest version is not a semantic version: " + *version);
  auto running = parse_semver(running_version);
  if (!running)
    return fail("running version is not a semantic version: " + std::string(running_version));
  if (compare_semver(*offered, *running) <= 0) return {};

  UpdateOffer offer;
  offer.version = *version;
  // A member of the wrong type also becomes empty text here; only `bad`, tested below, tells it
  // from an absent one.
  offer.notes = text_member(doc, "notes", &bad).value_or("");
  offer.pub_date = text_member(doc, "pub_date", &bad).value_or("");
  if (bad) return fail("manifest notes or pub_date is not text");

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return fail("manifest has no platforms");
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object()) {
    return fail("manifest has no package for " + std::string(target));
  }
  auto url = text_member(*entry, "url", &bad);
  auto signature = text_member(*entry, "signature", &bad);
  if (!url || url->empty() || bad)
    return fail("manifest has no package url for " + std::string(target));
  if (!signature || signature->empty()) {
    return fail("manifest has no signature for " + std::string(target));
  }
  offer.url = *url;
  offer.signature = *signature;
  return {std::move(offer), {}};
}

}  // namespace vornell::update
