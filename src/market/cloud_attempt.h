// The failures of a cloud attempt that the gateway answers from stored data:
// exactly the cloud's own, the file system's and a value that breaks a rule.
// Anything else is a fault of the program and goes on.
#pragma once

#include <optional>
#include <string>

#include "core/errors.h"

namespace corvanel {

// Runs `attempt` and gives its result; after one of those failures, gives
// nothing and leaves the failure's text in `failure`.
template <typename Attempt>
auto try_cloud_attempt(Attempt&& attempt, std::string& failure)
    -> std::optional<decltype(attempt())> {
  try {
    return attempt();
  } catch (const CloudApiError& error) {
    failure = error.what();
  } catch (const IoError& error) {
    failure = error.what();
  } catch (const ValidationError& error) {
    failure = error.what();
  }
  return std::nullopt;
}

}  // namespace corvanel
