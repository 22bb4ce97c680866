#include "internal/server/request.hpp"

namespace kestrix::server {

void Request::Fail(int status) {
  ResponseWriter.SetHeader("Content-Type", "text/html");
  ResponseWriter.WriteHeader(status);
  // The reply is already decided; a client that left cannot be told anything more.
  (void)ResponseWriter.Write(Error.message());
}

}  // namespace kestrix::server
