// How the SDK tests read what a call threw (support/client_fixture.hpp checks
// the SDK's own Error and its code).
#pragma once

#include <exception>
#include <string>

namespace orvex::test {

// The text of the E that `fn` threw; "accepted" when it returned. Any other
// exception passes through.
template <typename E = std::exception, typename Fn>
std::string failureText(Fn &&fn) {
  try {
    fn();
  } catch (const E &e) {
    return e.what();
  }
  return "accepted";
}

}  // namespace orvex::test
