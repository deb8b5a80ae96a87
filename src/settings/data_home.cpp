/*
 * Picks the data folder: ZELT_HOME when env_value yields it, else app_data_dir.
 */
#include "settings/data_home.h"

#include "locations/locations.h"

namespace tavrin {

std::filesystem::path data_home_dir() {
  if (auto home = env_value("ZELT_HOME")) return std::filesystem::path(*home);
  return app_data_dir();
}

}  // namespace tavrin
