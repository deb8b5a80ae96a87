#include "state/app_state.h"

namespace tavrin {

std::string_view contribution_state_name(ContributionState state) {
  switch (state) {
    case ContributionState::sleeping:
      return "SLEEPING";
    case ContributionState::working:
      return "WORKING";
    case ContributionState::paused:
      return "PAUSED";
  }
  return "SLEEPING";
}

AppSettings default_app_settings() {
  AppSettings settings;
  settings.scheduler_url = std::string(kDefaultSchedulerUrl);
  // Everything else: the member initializers (policy start values, engine_enabled true, min_allowed_build 1,
  // consent with the empty version, the rest empty, false or absent).
  return settings;
}

std::shared_ptr<AppState> new_app_state() { return std::make_shared<AppState>(default_app_settings()); }

}  // namespace tavrin
