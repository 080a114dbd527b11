#include "watchdog/verify_bundle.h"

namespace watchdog {

// Linux has no code signatures of bundles: a build here never checks, whatever its team
// identifier (only the sandbox's stand-in does).
BundleVerifier system_bundle_verifier() { return {}; }

}  // namespace watchdog
