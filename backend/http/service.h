// The request pipeline in front of the router: loopback hardening, cross-origin rule, routing,
// validation, error mapping. Beast-free: the server hands it plain Requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/router.h"

namespace kesto::http {

struct CorsPolicy {
  bool allow_any = false;            // "*"
  std::vector<std::string> origins;  // exact origins when not allow_any
  bool allows(std::string_view origin) const;
};

struct ServiceOptions {
  ApiInfo info;
  CorsPolicy cors;
  // Refuse requests whose Host is not a loopback name (DNS-rebinding defence) and requests
  // carrying an Origin that the cross-origin rule does not allow. Off only for a service whose
  // callers each prove who they are (hosted identity).
  bool loopback_guard = true;
  // Turns a failure that escaped a handler into the answer it means (a store that is closed, for
  // one), or nullopt for the plain 500.
  std::function<std::optional<HttpError>(const std::exception&)> map_error;
};

class Service {
 public:
  Service(Router& router, ServiceOptions options);

  // Port the server listens on; the Host check accepts loopback names with this port.
  void set_port(std::uint16_t port) { port_.store(port); }

  // Answers one request. Never throws.
  Response handle(Request& req) const;

  // For a WebSocket upgrade: the route and a null refusal, or no route and the refusal to send.
  const Route* websocket_route(Request& req, Response& refusal) const;

  // What the header alone decides, before the body is read: the loopback refusal, then the
  // route's dependencies (who the caller is, an admin token). The refusal to send, with the
  // cross-origin headers, or nullopt to read the body. Never throws.
  std::optional<Response> before_body(Request& req) const;

  // Takes the admission of the route that would serve this request (waiting for it), before its
  // body is read. Nothing when the route has none.
  void admit(Request& req) const;

  // Body limit of the route that would serve this request, and its 413 detail.
  std::pair<std::size_t, std::string> body_limit(std::string_view method,
                                                 std::string_view path) const;

  // The answer to a request whose body is over that limit, decided from its header alone: the
  // loopback refusal where it applies, otherwise 413 with `detail` and the cross-origin headers,
  // so that a page on an allowed origin can read why.
  Response too_large(const Request& req, const std::string& detail) const;

  const Router& router() const { return router_; }

 private:
  std::optional<Response> guard(const Request& req) const;
  void add_cors_headers(const Request& req, Response& res) const;
  Response dispatch(Request& req) const;

  Router& router_;
  ServiceOptions options_;
  std::atomic<std::uint16_t> port_{0};
  std::string openapi_json_;
};

}  // namespace kesto::http
