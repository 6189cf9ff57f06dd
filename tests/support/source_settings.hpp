// The settings file every test and benchmark reads: the package's own, in the source tree.
#pragma once

namespace fgtest {

// Points the presets at the settings file of the source tree (the package's own file, with the
// brokers' AppIDs and AuthCodes). Returns true, so that a program can call it from the
// initialiser of a namespace-scope constant, before any test or benchmark builds a gateway.
bool use_source_settings();

}  // namespace fgtest
