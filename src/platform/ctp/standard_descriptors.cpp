// Keeps a closed standard output or error from being taken by a descriptor of ours as this
// library loads (before anything of ours makes a socket, a file or a wake-up descriptor); see
// frame/standard_descriptors.hpp, which the gateways run again as they are built.
#include "frame/standard_descriptors.hpp"

namespace {

// Run by the loader as the library loads, before any code of the process calls into it.
[[maybe_unused]] const bool held = (fg::hold_closed_standard_descriptors(), true);

}  // namespace
