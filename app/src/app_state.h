// The application state that the shell keeps for the life of the process.
#pragma once

#include <memory>

#include "brennic/engine.h"
#include "brennic/stop_signal.h"

namespace brennic_app {

struct AppState {
  std::shared_ptr<brennic::Engine> engine;
  // Nothing sends on it: holding it keeps the engine task running until the process ends.
  std::shared_ptr<brennic::StopSignal> stop_tx;
};

}  // namespace brennic_app
