#include "watchdog/verify_bundle.h"

#include <exception>
#include <utility>

namespace watchdog {

namespace {

// Written once before the first tick; read by the bundle worker's threads, which start
// after it.
SignatureCheck& current() {
  static SignatureCheck check;
  return check;
}

}  // namespace

void set_signature_check(SignatureCheck check) { current() = std::move(check); }

bool signature_check_on() { return !current().team.empty() && current().verifier; }

std::string verify_bundle(const std::string& bundle, const std::function<std::string()>& stop) {
  try {
    return current().verifier(bundle, current().team, stop);
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace watchdog
