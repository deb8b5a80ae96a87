/*
 * Holds the model catalog as JSON text compiled into the program. load_model_catalog parses it on
 * every call, and any fault in it stops the program there.
 */
#include "dormiq-core/model_manager/catalog/catalog.h"

namespace dormiq {

// The catalog ships inside the program: changing it takes a new build, never a file edit.
std::string_view builtin_catalog_text() {
  // The text must meet the reader's rules. Each model entry carries all eight entry keys, and no
  // known key appears twice in the root or in an entry. The underscore note is not among the
  // catalog keys, so the reader passes it over. Ids missing from models are dropped by
  // filter_ids_in_catalog and recommended_models_for_ids. The tier names and disk classes are the
  // keys the set lookups use, and a name missing here gives an empty list.
  static constexpr std::string_view kText = R"CATALOG({
  "version": "2026.06.2",
  "_required_models_note": "Every search mode needs the required models before it can start, so they are downloaded first on every machine whatever its tier or free disk. Keep each of them listed under models.",
  "required_models": ["llama3.2:3b"],
  "models": [
    {"id": "nomic-embed-text", "runtime": "ollama", "download_size_gb": 0.3, "min_ram_gb": 2.0, "min_vram_gb": 0.0, "gpu_required": false, "role_hint": "embed", "tiers": ["T0", "T1", "T2", "T3", "T4"]},
    {"id": "llama3.2:3b", "runtime": "ollama", "download_size_gb": 2.0, "min_ram_gb": 3.0, "min_vram_gb": 0.0, "gpu_required": false, "role_hint": "write", "tiers": ["T0", "T1"]},
    {"id": "phi3:mini", "runtime": "ollama", "download_size_gb": 2.3, "min_ram_gb": 3.0, "min_vram_gb": 0.0, "gpu_required": false, "role_hint": "ideate", "tiers": ["T0"]},
    {"id": "granite4.1:8b", "runtime": "ollama", "download_size_gb": 5.0, "min_ram_gb": 6.0, "min_vram_gb": 0.0, "gpu_required": false, "role_hint": "write", "tiers": ["T1", "T2", "T3", "T4"]},
    {"id": "gemma4:e4b", "runtime": "ollama", "download_size_gb": 4.0, "min_ram_gb": 5.0, "min_vram_gb": 0.0, "gpu_required": false, "role_hint": "ideate", "tiers": ["T2", "T3", "T4"]},
    {"id": "qwen2.5:7b", "runtime": "ollama", "download_size_gb": 4.7, "min_ram_gb": 6.0, "min_vram_gb": 0.0, "gpu_required": false, "role_hint": "improve", "tiers": ["T2", "T3", "T4"]},
    {"id": "qwen2.5-coder:7b", "runtime": "ollama", "download_size_gb": 4.7, "min_ram_gb": 6.0, "min_vram_gb": 0.0, "gpu_required": false, "role_hint": "code", "tiers": ["T2", "T3", "T4"]},
    {"id": "mistral-nemo:12b", "runtime": "ollama", "download_size_gb": 7.5, "min_ram_gb": 10.0, "min_vram_gb": 0.0, "gpu_required": false, "role_hint": "develop", "tiers": ["T3", "T4"]},
    {"id": "phi4:14b", "runtime": "ollama", "download_size_gb": 9.0, "min_ram_gb": 12.0, "min_vram_gb": 0.0, "gpu_required": false, "role_hint": "improve", "tiers": ["T3", "T4"]},
    {"id": "qwen2.5:32b", "runtime": "ollama", "download_size_gb": 20.0, "min_ram_gb": 24.0, "min_vram_gb": 18.0, "gpu_required": true, "role_hint": "judge", "tiers": ["T3", "T4"]},
    {"id": "granite4.1:30b", "runtime": "ollama", "download_size_gb": 18.0, "min_ram_gb": 22.0, "min_vram_gb": 16.0, "gpu_required": true, "role_hint": "judge", "tiers": ["T3", "T4"]}
  ],
  "tier_warm_sets": {
    "T0": ["nomic-embed-text", "llama3.2:3b"],
    "T1": ["nomic-embed-text", "granite4.1:8b"],
    "T2": ["nomic-embed-text", "granite4.1:8b", "qwen2.5:7b", "gemma4:e4b", "qwen2.5-coder:7b"],
    "T3": ["nomic-embed-text", "granite4.1:8b", "qwen2.5:7b", "gemma4:e4b", "phi4:14b", "qwen2.5-coder:7b", "mistral-nemo:12b"],
    "T4": ["nomic-embed-text", "granite4.1:8b", "qwen2.5:7b", "gemma4:e4b", "phi4:14b", "qwen2.5-coder:7b", "mistral-nemo:12b", "qwen2.5:32b", "granite4.1:30b"]
  },
  "tier_optional": {
    "T0": ["phi3:mini"],
    "T1": ["qwen2.5:7b"],
    "T2": ["phi4:14b"],
    "T3": ["granite4.1:30b"],
    "T4": []
  },
  "disk_warm_sets": {
    "constrained": ["nomic-embed-text", "granite4.1:8b"],
    "moderate": ["nomic-embed-text", "granite4.1:8b", "qwen2.5:7b", "gemma4:e4b", "qwen2.5-coder:7b"],
    "generous": ["nomic-embed-text", "granite4.1:8b", "qwen2.5:7b", "gemma4:e4b", "phi4:14b", "qwen2.5-coder:7b", "mistral-nemo:12b"]
  }
}
)CATALOG";
  // The view refers to static storage and stays valid for the whole run.
  return kText;
}

}  // namespace dormiq
