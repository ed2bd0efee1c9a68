// A real Engine for tests: register.db in a temporary folder, a file identity store, and
// clients pointed at whatever addresses the test serves.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "brennic/engine.h"
#include "temp_dir.h"

namespace brennic::testing {

struct EngineSetup {
  EngineConfig config;
  HttpClientOptions http;
  std::shared_ptr<const IdentityStore> store;  // a FileIdentityStore in the folder when unset
};

inline std::shared_ptr<Engine> make_engine(const TempDir& dir, EngineSetup setup = {}) {
  auto http = HttpClient::create(setup.http);
  if (!http) throw std::runtime_error("HTTP client: " + http.error());
  auto db = open_register(dir / "register.db");
  if (!db) throw std::runtime_error("register.db: " + format_db_error(db.error()));
  if (!setup.store) setup.store = std::make_shared<FileIdentityStore>(dir / "identity.json");
  Status status = initial_status(setup.config, setup.store->load());
  RegisterClient register_client(setup.config.register_url, setup.config.chunks_url, *http);
  Backend backend(setup.config.api_url, *http);
  return std::make_shared<Engine>(setup.config, std::move(register_client), std::move(backend),
                                  setup.store, std::move(*db), std::move(status));
}

}  // namespace brennic::testing
