// Whether the agent's bundle is what its maker signed: the check of its code signature
// against a requirement built into the daemon, behind one seam. The shipped daemon checks
// with the system (verify_bundle_macos.cpp) when it is built with the maker's team
// identifier (WATCHDOG_TEAM_ID); built without one, the check is off and nothing of it
// runs. The test-only sandbox checks with a stand-in (verify_bundle_standin.h).
#pragma once

#include <functional>
#include <string>

namespace watchdog {

// Answers "" when the bundle at `bundle` is signed, intact, by the team `team`; else why
// not. May read the whole bundle and may wait on the file system it lies on, so it runs on
// the bundle worker; `stop` answers, when asked between steps, why to give up (""
// otherwise). Never throws for the bundle's sake.
using BundleVerifier = std::function<std::string(const std::string& bundle, const std::string& team,
                                                 const std::function<std::string()>& stop)>;

struct SignatureCheck {
  std::string team;  // the maker's team identifier; empty: the check is off
  BundleVerifier verifier;
};

// Called once, before the first tick, by each entry point.
void set_signature_check(SignatureCheck check);

// Whether the bundle's signature is checked at all.
bool signature_check_on();

// The check in force; call only while signature_check_on().
std::string verify_bundle(const std::string& bundle, const std::function<std::string()>& stop);

// The system's check; none (an empty function) where the system has no code signatures.
BundleVerifier system_bundle_verifier();

}  // namespace watchdog
