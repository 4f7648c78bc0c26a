// vornell: holds a live stream back by a delay that can be raised, lowered or dropped while live.
#include "app/engine_state.h"
#include "app/log.h"
#include "app/settings_file.h"

int main() {
  using namespace vornell;
  SettingsFile settings(settings_path());
  SharedState state(settings.load(), settings);
  log_info("Settings persisted to: ", settings.path().string());
  return 0;
}
