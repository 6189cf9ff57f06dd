// The settings file of the source tree, for tests and benchmarks.
#include "source_settings.hpp"

#include "frame/presets.hpp"

namespace fgtest {

bool use_source_settings() {
  fg::set_default_settings_path(FG_SOURCE_DIR "/python/stratafold/settings.json");
  return true;
}

}  // namespace fgtest
