/*
 * Takes a request from its header checks to a finished answer: preflight and the API description
 * come first, then the matched route's handler, and exceptions that escape become error answers.
 * The same header checks also back before_body and too_large, which can answer without a body.
 * Each step looks the route up again, since the match is not kept; what passes between steps
 * travels in the Request, as admission and dependencies_done. Routes must be registered before
 * construction and the port set before Host checks can pass with an explicit port.
 */
#include "http/service.h"

#include <algorithm>

#include "telemetry/log.h"

namespace kesto::http {
namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get_logger("kesto.http");
  return l;
}

// Splits the header into name and port, then compares both. Brackets stay in the name, so
// "[::1]:8080" gives "[::1]" and "8080". An unbracketed "::1" is cut at its last colon and matches
// no name. The port is compared as text: with port 8080, "localhost:8080" passes and
// "localhost:08080" does not, while a missing or empty port passes.
bool loopback_host(std::string_view host, std::uint16_t port) {
  std::string_view name = host;
  std::string_view port_text;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      port_text = host.substr(close + 2);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
  }
  bool loopback_name = iequals(name, "127.0.0.1") || iequals(name, "localhost") || name == "[::1]";
  if (!loopback_name) return false;
  return port_text.empty() || port_text == std::to_string(port);
}

Response error_response(int status, const Json& detail) {
  return Response::json({{"detail", detail}}, status);
}

}  // namespace

bool CorsPolicy::allows(std::string_view origin) const {
  if (allow_any) return true;
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// Renders the API description once, so routes added to the router later are absent from
// /openapi.json. The router is held by reference and must outlive the service.
Service::Service(Router& router, ServiceOptions options)
    : router_(router), options_(std::move(options)) {
  openapi_json_ = router_.openapi(options_.info).dump();
}

std::optional<Response> Service::guard(const Request& req) const {
  // Two Host or Origin headers leave open which one a check read and which one a proxy or the
  // browser meant: such a request is refused in every mode.
  for (const char* name : {"Host", "Origin"}) {
    std::size_t count = 0;
    for (const auto& [k, v] : req.headers.items())
      if (iequals(k, name)) ++count;
    if (count > 1) return error_response(400, std::string("more than one ") + name + " header");
  }
  // With the guard off, the duplicate-header check above is the only one that applies.
  if (!options_.loopback_guard) return std::nullopt;
  // Every HTTP/1.1 client names the host; a request without one is malformed, whoever sent it.
  auto host = req.header("Host");
  if (!host) return error_response(400, "Host header required");
  if (!loopback_host(*host, port_.load())) return error_response(403, "Host not allowed");
  // "null" is the origin of a sandboxed frame, a file or a data: page, which any page can make:
  // it is never trusted, even when listed.
  if (auto origin = req.header("Origin");
      origin && (*origin == "null" || !options_.cors.allows(*origin))) {
    return error_response(403, "Origin not allowed");
  }
  return std::nullopt;
}

void Service::add_cors_headers(const Request& req, Response& res) const {
  auto origin = req.header("Origin");
  if (!origin || !options_.cors.allows(*origin)) return;
  if (options_.cors.allow_any) {
    res.headers.set("Access-Control-Allow-Origin", "*");
  } else {
    // The answer names one origin out of a list, so a cache must keep answers for different
    // origins apart; hence Vary.
    res.headers.set("Access-Control-Allow-Origin", *origin);
    res.headers.set("Vary", "Origin");
  }
}

std::pair<std::size_t, std::string> Service::body_limit(std::string_view method,
                                                        std::string_view path) const {
  auto m = router_.match(method, path);
  if (m.route != nullptr) return {m.route->spec.max_body, m.route->spec.too_large_detail};
  // No route matches, so there is no limit to read: 1 MiB still bounds the body before the request
  // gets its 404 or 405.
  return {1 << 20, "request body too large"};
}

void Service::admit(Request& req) const {
  // An admission already held is kept, so a second call neither waits again nor replaces it.
  if (req.admission) return;
  auto m = router_.match(req.method, req.path);
  if (m.route != nullptr && m.route->spec.admission) req.admission = m.route->spec.admission();
}

// An unknown route passes here with nullopt, leaving the 404 or 405 to dispatch.
std::optional<Response> Service::before_body(Request& req) const {
  if (auto refused = guard(req)) return refused;
  auto m = router_.match(req.method, req.path);
  if (m.route == nullptr || !m.route->handler) return std::nullopt;
  Response res;
  try {
    Router::run_dependencies(*m.route, req);
    return std::nullopt;
  } catch (const HttpError& e) {
    // HttpError derives from std::exception, so its handler has to stand first or refusals would
    // fall into the general case.
    res = error_response(e.status, e.detail);
    for (const auto& [k, v] : e.headers.items()) res.headers.set(k, v);
  } catch (const std::exception&) {
    // Left to the full pipeline, which maps it (a closed store, say) or logs it.
    req.dependencies_done = false;
    return std::nullopt;
  }
  add_cors_headers(req, res);
  return res;
}

Response Service::too_large(const Request& req, const std::string& detail) const {
  // The guard's refusal goes out without cross-origin headers, so a page on a refused origin
  // cannot read it.
  if (auto refused = guard(req)) return std::move(*refused);
  Response res = error_response(413, detail);
  add_cors_headers(req, res);
  return res;
}

Response Service::dispatch(Request& req) const {
  if (req.method == "OPTIONS" && req.header("Origin") &&
      req.header("Access-Control-Request-Method")) {
    // Preflight: every method and every requested header are allowed; never credentials.
    Response res = Response::text("OK");
    // With the loopback guard on, a disallowed origin was already answered 403 by handle; this 400
    // is reached when the guard is off.
    if (!options_.cors.allows(*req.header("Origin"))) {
      return Response::text("Disallowed CORS origin", 400);
    }
    res.headers.set("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    res.headers.set("Access-Control-Max-Age", "600");
    if (auto requested = req.header("Access-Control-Request-Headers")) {
      res.headers.set("Access-Control-Allow-Headers", *requested);
    }
    return res;
  }
  if (req.method == "GET" && req.path == "/openapi.json") {
    Response res = Response::text(openapi_json_, 200, "application/json");
    return res;
  }
  auto m = router_.match(req.method, req.path);
  // path_matched separates a known path asked with the wrong method (405) from an unknown path
  // (404).
  if (m.route == nullptr || !m.route->handler) {
    if (m.path_matched) return error_response(405, "Method Not Allowed");
    return error_response(404, "Not Found");
  }
  // The parameters move into the request first, so that prepare and the handler can both read
  // them.
  req.path_params = std::move(m.params);
  Router::prepare(*m.route, req);
  return m.route->handler(req);
}

Response Service::handle(Request& req) const {
  if (auto refused = guard(req)) return std::move(*refused);
  Response res;
  try {
    res = dispatch(req);
  } catch (const HttpError& e) {
    res = error_response(e.status, e.detail);
    for (const auto& [k, v] : e.headers.items()) res.headers.set(k, v);
  } catch (const ValidationError& e) {
    res = Response::json({{"detail", e.errors}}, 422);
  } catch (const std::exception& e) {
    std::optional<HttpError> mapped;
    try {
      // The mapper runs inside its own try: if it throws, mapped stays empty and the original
      // failure is still logged and answered 500.
      if (options_.map_error) mapped = options_.map_error(e);
    } catch (...) {
    }
    if (mapped) {
      res = error_response(mapped->status, mapped->detail);
    } else {
      logger().exception("http.unhandled_error", e, {{"method", req.method}, {"path", req.path}});
      res = Response::text("Internal Server Error", 500);
    }
  } catch (...) {
    logger().error("http.unhandled_error", {{"method", req.method}, {"path", req.path}});
    res = Response::text("Internal Server Error", 500);
  }
  // Reached by error answers too, so an allowed page can read a 404 or 500; a guard refusal
  // returned earlier skips it.
  add_cors_headers(req, res);
  return res;
}

// Leaves refusal untouched on success. The guard runs before the lookup, so a foreign origin gets
// 403 whether or not the path exists.
const Route* Service::websocket_route(Request& req, Response& refusal) const {
  if (auto refused = guard(req)) {
    refusal = std::move(*refused);
    return nullptr;
  }
  auto m = router_.match("WS", req.path);
  if (m.route == nullptr) {
    refusal = error_response(404, "Not Found");
    return nullptr;
  }
  req.path_params = std::move(m.params);
  try {
    Router::prepare(*m.route, req);
  } catch (const HttpError& e) {
    refusal = error_response(e.status, e.detail);
    return nullptr;
  } catch (const ValidationError& e) {
    refusal = Response::json({{"detail", e.errors}}, 422);
    return nullptr;
  }
  return m.route;
}

}  // namespace kesto::http
