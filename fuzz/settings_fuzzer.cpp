// settings.json as a hand edit, a half-written disk or an older version may leave it.
//
// Checked: the parser either refuses the text or gives a state whose saved form reads back to the
// same state (serialize -> parse -> serialize is a fixed point), and nothing it accepts is outside
// the ranges the program relies on.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "state/engine_state.h"
#include "state/settings_file.h"

using namespace vornell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_settings(text);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  const EngineState& state = parsed.value();
  FUZZ_CHECK(state.protective_buffer_secs <= 300);

  std::string saved = serialize_settings(state);
  auto reread = parse_settings(saved);
  if (!reread) {
    std::fprintf(stderr, "saved settings do not read back: %s\n%s\n", reread.error().c_str(),
                 saved.c_str());
  }
  FUZZ_CHECK(reread);
  FUZZ_CHECK(serialize_settings(reread.value()) == saved);
  // Keys never reach the file; everything else of a destination survives the round trip.
  const auto& before = state.destinations;
  const auto& after = reread.value().destinations;
  FUZZ_CHECK(before.size() == after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    StreamDestination expected = before[i];
    expected.key.clear();
    FUZZ_CHECK(after[i] == expected);
  }
  return 0;
}
