/*
 * Hands the same resolved settings to each place in turn, going on only while no error comes back.
 */
#include "internal/server/start_up.hpp"

namespace kestrix::server {

errors::Error StartUp(const config::Resolved& resolved, StartUpPlaces& places) {
  if (errors::Error err = places.Configuration(resolved)) return err;
  if (errors::Error err = places.HttpServer(resolved)) return err;
  return places.Scripts(resolved);
}

}  // namespace kestrix::server
