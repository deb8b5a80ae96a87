#pragma once

#include <span>

#include "manifest/asset_map.h"

namespace tavrin::manifest {

// Defined in the file that tools/embed_assets generates from dist/ at build time.
std::span<const StoredAsset> embedded_asset_entries();

}  // namespace tavrin::manifest
