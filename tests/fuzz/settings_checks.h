#pragma once

// What every reader of a settings record must keep: a record that reads comes back unchanged through its value
// form (the store), its text form (the reply the page gets and may send back) and its positional form.

#include "state/app_settings.h"

namespace tavrin::fuzz {

void check_settings_round_trips(const AppSettings& settings);

}  // namespace tavrin::fuzz
