/*
 * Resolves a destination's ingest name, an empty one to the primary.
 */
#include "state/engine_state.h"

namespace vornell {

const std::string& StreamDestination::effective_input() const {
  static const std::string primary = kPrimaryInput;
  return input.empty() ? primary : input;
}

}  // namespace vornell
