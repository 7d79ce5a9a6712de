// Ordered route groups with path parameters, declarative query/body validation (answered 422 in
// the FastAPI form before the handler runs) and the OpenAPI document built from the routes.
#pragma once

#include <any>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/types.h"

namespace kesto::http {

// `object_list`: a JSON body field holding a list of objects (not accepted in queries or forms).
enum class ParamType { string, integer, number, boolean, object_list };

struct Param {
  std::string name;
  ParamType type = ParamType::string;
  bool required = false;
  Json default_value;     // applied when the parameter is absent and not required (null: none)
  bool nullable = false;  // JSON bodies: null is accepted
  std::optional<std::int64_t> ge;
  std::optional<std::int64_t> le;
  bool file = false;  // multipart forms: a file field
  std::string description;
};

using Handler = std::function<Response(Request&)>;
using WsHandler = std::function<void(Request&, WebSocket&)>;
// Runs before validation and the handler; refuses by throwing HttpError. May leave values for
// the handler in Request::locals.
using Dependency = std::function<void(Request&)>;

struct RouteSpec {
  std::string summary;
  std::vector<Param> query;
  std::vector<Param> body;  // fields of a JSON object body
  std::vector<Param> form;  // fields of a multipart/form-data body
  std::vector<Dependency> dependencies;
  std::size_t max_body = 1 << 20;
  std::string too_large_detail = "request body too large";
  // Taken by the server once the request's header is known and before its body is read, held
  // until the answer is written (it lives in Request::admission). Requests of a route that runs
  // one at a time wait here, so a queue of large uploads does not hold their bodies in memory.
  // A handler called without the server takes it itself when Request::admission is empty.
  std::function<std::shared_ptr<void>()> admission;
};

struct Route {
  std::string method;   // "GET", "POST", ... or "WS" for WebSocket routes
  std::string pattern;  // full path with "{name}" segments
  std::vector<std::string> segments;
  std::string tag;
  std::vector<Dependency> group_dependencies;
  RouteSpec spec;
  Handler handler;
  WsHandler ws_handler;
};

class Router;

class RouteGroup {
 public:
  RouteGroup(Router& router, std::string tag, std::string prefix)
      : router_(router), tag_(std::move(tag)), prefix_(std::move(prefix)) {}

  RouteGroup& get(const std::string& path, Handler h, RouteSpec spec = {});
  RouteGroup& post(const std::string& path, Handler h, RouteSpec spec = {});
  RouteGroup& put(const std::string& path, Handler h, RouteSpec spec = {});
  RouteGroup& del(const std::string& path, Handler h, RouteSpec spec = {});
  RouteGroup& websocket(const std::string& path, WsHandler h, RouteSpec spec = {});
  // Every route of the group, including those added later, first passes `dep`.
  RouteGroup& depends(Dependency dep);

  const std::string& tag() const { return tag_; }

 private:
  RouteGroup& add(const std::string& method, const std::string& path, Handler h, WsHandler ws,
                  RouteSpec spec);
  Router& router_;
  std::string tag_;
  std::string prefix_;
  std::vector<std::size_t> routes_;
  std::vector<Dependency> deps_;
};

struct ApiInfo {
  std::string title;
  std::string version;
  std::string description;
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  RouteGroup& group(std::string tag, std::string prefix = "");

  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    bool path_matched = false;  // some route has this path but another method
  };
  // First route, in registration order, whose method and path fit.
  Match match(std::string_view method, std::string_view path) const;

  // Runs the route's dependencies (they read only the request's header) and marks them done.
  static void run_dependencies(const Route& route, Request& req);

  // Runs dependencies unless done already, then validates query and body into `req` (throws
  // ValidationError; throws HttpError 415 for a body declared as another type than JSON where the
  // route reads JSON). A JSON body nested deeper than MAX_JSON_DEPTH is refused before it is
  // parsed, and an error repeats only scalars of what it refuses, never a whole body.
  static void prepare(const Route& route, Request& req);

  Json openapi(const ApiInfo& info) const;

 private:
  friend class RouteGroup;
  std::deque<RouteGroup> groups_;
  std::deque<Route> routes_;
};

// "application/json" or a "+json" type, parameters aside (case-insensitive).
bool is_json_media_type(std::string_view content_type);

// Value validation shared by query and body fields; exposed for tests.
// Returns the converted value, or appends an error to `errors` and returns nullopt.
std::optional<Json> validate_query_value(const Param& p, const std::string& raw, Json& errors);

}  // namespace kesto::http
