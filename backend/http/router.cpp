/*
 * Registers routes, finds the one for a method and path, checks a request against the fields that
 * route declares, and describes the routes as an OpenAPI document. Groups append to the router's
 * single route list and remember indices into it, and matching walks that list in order. For a
 * matched route, prepare runs the dependencies first, then checks query, JSON body and form,
 * gathering errors in one array that it throws at the end. The validators follow one contract:
 * return the converted value, or append to that array and return nullopt.
 */
#include "http/router.h"

#include "text.h"

#include <cstdint>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "http/multipart.h"

namespace kesto::http {
namespace {

// Drops one leading slash and keeps empty segments, so "/variants" gives one segment and
// "/variants/" gives two, the second empty. Both "" and "/" give a single empty segment. Patterns
// and request paths must go through the same split for match to compare them.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  if (!path.empty() && path[0] == '/') start = 1;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    out.emplace_back(path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The size test keeps "{}" a literal segment, since it has no name to store a value under.
bool is_param_segment(const std::string& s) {
  return s.size() > 2 && s.front() == '{' && s.back() == '}';
}

const char* type_name(ParamType t) {
  switch (t) {
    case ParamType::string:
      return "string";
    case ParamType::integer:
      return "integer";
    case ParamType::number:
      return "number";
    case ParamType::boolean:
      return "boolean";
    case ParamType::object_list:
      return "array";
  }
  return "string";
}

// What an error repeats of the value it refuses: a scalar as it came (text cut to 200
// characters), a list or an object only as its empty kind. An error never carries a whole body,
// which may be large or deeply nested.
Json brief(const Json& input) {
  if (input.is_array()) return Json::array();
  if (input.is_object()) return Json::object();
  if (input.is_string()) {
    const auto& s = input.get_ref<const std::string&>();
    if (s.size() > 200) return Json(text::utf8_prefix(s, 200));
  }
  return input;
}

// Builds one entry of the error array. Every input passes through brief here, so callers can hand
// over a whole body. A null ctx leaves the key out.
Json error(const char* type, Json loc, std::string msg, const Json& input, Json ctx = nullptr) {
  Json e = {
      {"type", type}, {"loc", std::move(loc)}, {"msg", std::move(msg)}, {"input", brief(input)}};
  if (!ctx.is_null()) e["ctx"] = std::move(ctx);
  return e;
}

// The whole text must be a number that fits 64 bits: "1.5" stops at the dot and fails, and
// 9223372036854775808 fails as out of range. The plus sign is removed by hand because from_chars
// does not accept one.
bool parse_int_text(std::string_view text, std::int64_t& out) {
  text = kesto::text::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Text outside the two word lists is nullopt, not false, so the caller can report it.
std::optional<bool> parse_bool_text(std::string_view text) {
  const std::string v = kesto::text::lower(text);
  if (v == "1" || v == "true" || v == "t" || v == "yes" || v == "y" || v == "on") return true;
  if (v == "0" || v == "false" || v == "f" || v == "no" || v == "n" || v == "off") return false;
  return std::nullopt;
}

// Range checks shared by query and body integers.
bool check_bounds(const Param& p, std::int64_t v, const Json& loc, const Json& input,
                  Json& errors) {
  // Both bounds are inclusive and an unset one leaves that side open. With ge 1 and le 5000, 0 and
  // 5001 fail while 1 and 5000 pass.
  if (p.ge && v < *p.ge) {
    errors.push_back(error("greater_than_equal", loc,
                           "Input should be greater than or equal to " + std::to_string(*p.ge),
                           input, {{"ge", *p.ge}}));
    return false;
  }
  if (p.le && v > *p.le) {
    errors.push_back(error("less_than_equal", loc,
                           "Input should be less than or equal to " + std::to_string(*p.le), input,
                           {{"le", *p.le}}));
    return false;
  }
  return true;
}

// Converts text to the declared type. Query values come here, and so do JSON strings given for
// number and boolean fields; loc tells the two apart in the error.
std::optional<Json> validate_text(const Param& p, const std::string& raw, const Json& loc,
                                  Json& errors) {
  switch (p.type) {
    case ParamType::string:
      return Json(raw);
    case ParamType::integer: {
      std::int64_t v = 0;
      if (!parse_int_text(raw, v)) {
        errors.push_back(error("int_parsing", loc,
                               "Input should be a valid integer, unable to parse string as an "
                               "integer",
                               raw));
        return std::nullopt;
      }
      if (!check_bounds(p, v, loc, raw, errors)) return std::nullopt;
      return Json(v);
    }
    case ParamType::number: {
      char* end = nullptr;
      double d = std::strtod(raw.c_str(), &end);
      // strtod stops at the first character it cannot use, so end must reach the end of the text:
      // "1.5x" fails. Empty text needs its own test because there end already equals the end. The
      // finite test refuses "nan", "inf" and overflow such as 1e999.
      if (raw.empty() || end != raw.c_str() + raw.size() || !std::isfinite(d)) {
        errors.push_back(error("float_parsing", loc,
                               "Input should be a valid number, unable to parse string as a number",
                               raw));
        return std::nullopt;
      }
      return Json(d);
    }
    case ParamType::boolean: {
      auto b = parse_bool_text(raw);
      if (!b) {
        errors.push_back(error("bool_parsing", loc,
                               "Input should be a valid boolean, unable to interpret input", raw));
        return std::nullopt;
      }
      return Json(*b);
    }
    // A list of objects has no text form here, so this type fails whatever the value.
    case ParamType::object_list:
      errors.push_back(error("list_type", loc, "Input should be a valid list", raw));
      return std::nullopt;
  }
  return std::nullopt;
}

// Checks one body field. Strings are converted for integer, number and boolean fields, but nothing
// is converted into a string: 12345678 for a string field is an error.
std::optional<Json> validate_json_value(const Param& p, const Json& value, const Json& loc,
                                        Json& errors) {
  // Comes before the type switch so that an accepted null skips both type and bounds checks.
  if (value.is_null() && p.nullable) return value;
  switch (p.type) {
    case ParamType::string:
      if (!value.is_string()) {
        errors.push_back(error("string_type", loc, "Input should be a valid string", value));
        return std::nullopt;
      }
      return value;
    case ParamType::integer: {
      std::int64_t v = 0;
      // The unsigned test has to come first, because is_number_integer is also true for unsigned
      // values. 9223372036854775808, one above INT64_MAX, becomes INT64_MAX and then still faces
      // the bounds check.
      if (value.is_number_unsigned()) {
        // Larger than any stored count: saturate rather than wrap to a negative number.
        auto u = value.get<std::uint64_t>();
        v = u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
      } else if (value.is_number_integer()) {
        v = value.get<std::int64_t>();
      } else if (value.is_number_float()) {
        double d = value.get<double>();
        // 7.0 passes and becomes 7, while 1.5 is refused.
        if (d != std::floor(d) || !std::isfinite(d)) {
          errors.push_back(error("int_from_float", loc,
                                 "Input should be a valid integer, got a number with a fractional "
                                 "part",
                                 value));
          return std::nullopt;
        }
        // A whole number beyond the 64-bit range saturates (the cast alone would be undefined).
        if (d >= 9.2233720368547758e18)
          v = INT64_MAX;
        else if (d <= -9.2233720368547758e18)
          v = INT64_MIN;
        else
          v = static_cast<std::int64_t>(d);
      } else if (value.is_string()) {
        // Digits in a string that exceed 64 bits fail here, whereas a JSON number of that size
        // saturates above.
        if (!parse_int_text(value.get<std::string>(), v)) {
          errors.push_back(error("int_parsing", loc,
                                 "Input should be a valid integer, unable to parse string as an "
                                 "integer",
                                 value));
          return std::nullopt;
        }
      } else if (value.is_boolean()) {
        v = value.get<bool>() ? 1 : 0;
      } else {
        errors.push_back(error("int_type", loc, "Input should be a valid integer", value));
        return std::nullopt;
      }
      // The bounds apply to the converted value, but the error shows the value as it was sent.
      if (!check_bounds(p, v, loc, value, errors)) return std::nullopt;
      return Json(v);
    }
    case ParamType::number:
      // A JSON number is returned as it came, so 3 stays an integer and is not turned into 3.0.
      if (value.is_number()) return value;
      if (value.is_string()) return validate_text(p, value.get<std::string>(), loc, errors);
      errors.push_back(error("float_type", loc, "Input should be a valid number", value));
      return std::nullopt;
    case ParamType::boolean:
      if (value.is_boolean()) return value;
      if (value.is_string()) return validate_text(p, value.get<std::string>(), loc, errors);
      // Of the numbers, only the integers 0 and 1 stand for a boolean; 2 and 1.0 fall through to
      // the error.
      if (value.is_number_integer() && (value == 0 || value == 1)) return Json(value == 1);
      errors.push_back(error("bool_type", loc, "Input should be a valid boolean", value));
      return std::nullopt;
    case ParamType::object_list: {
      if (!value.is_array()) {
        errors.push_back(error("list_type", loc, "Input should be a valid list", value));
        return std::nullopt;
      }
      bool ok = true;
      for (std::size_t i = 0; i < value.size(); ++i) {
        // The loop goes on after a bad item, so each one gets its own error. Its index is added to
        // the location: a bad third item of "rows" is at ["body", "rows", 2].
        if (value[i].is_object()) continue;
        Json item_loc = loc;
        item_loc.push_back(i);
        errors.push_back(
            error("dict_type", item_loc, "Input should be a valid dictionary", value[i]));
        ok = false;
      }
      if (!ok) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

// The order of the steps matters. The file form replaces the whole schema, so it precedes the
// bounds and the default; the nullable step then wraps all of those in anyOf, and the description
// is set last to stay outside the wrapper.
Json param_schema(const Param& p) {
  Json schema = {{"type", type_name(p.type)}};
  if (p.type == ParamType::object_list) schema["items"] = {{"type", "object"}};
  if (p.file) schema = {{"type", "string"}, {"format", "binary"}};
  if (p.ge) schema["minimum"] = *p.ge;
  if (p.le) schema["maximum"] = *p.le;
  if (!p.default_value.is_null()) schema["default"] = p.default_value;
  if (p.nullable) schema = {{"anyOf", Json::array({schema, {{"type", "null"}}})}};
  if (!p.description.empty()) schema["description"] = p.description;
  return schema;
}

Json object_schema(const std::vector<Param>& fields) {
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& f : fields) {
    props[f.name] = param_schema(f);
    if (f.required) required.push_back(f.name);
  }
  Json schema = {{"type", "object"}, {"properties", props}};
  // The key is left out when no field is required, rather than written as an empty list.
  if (!required.empty()) schema["required"] = required;
  return schema;
}

}  // namespace

bool is_json_media_type(std::string_view content_type) {
  // Without a semicolon find returns npos and substr keeps the whole text.
  // "application/merge-patch+json; charset=utf-8" is cut to its type and accepted by its suffix,
  // which counts only if the type has a slash.
  auto type = text::lower(text::trim(content_type.substr(0, content_type.find(';'))));
  if (type == "application/json") return true;
  auto slash = type.find('/');
  return slash != std::string::npos && type.size() > 5 && type.ends_with("+json");
}

std::optional<Json> validate_query_value(const Param& p, const std::string& raw, Json& errors) {
  return validate_text(p, raw, Json::array({"query", p.name}), errors);
}

// All registration calls end here. The pattern is split once, so match does not have to split it
// for each request.
RouteGroup& RouteGroup::add(const std::string& method, const std::string& path, Handler h,
                            WsHandler ws, RouteSpec spec) {
  Route route;
  route.method = method;
  route.pattern = prefix_ + path;
  route.segments = split_path(route.pattern);
  route.tag = tag_;
  // Copies the dependencies the group has so far; depends adds later ones to the routes already
  // registered.
  route.group_dependencies = deps_;
  route.spec = std::move(spec);
  route.handler = std::move(h);
  route.ws_handler = std::move(ws);
  router_.routes_.push_back(std::move(route));
  // Must follow the push. The index stays right because routes are only ever appended.
  routes_.push_back(router_.routes_.size() - 1);
  return *this;
}

RouteGroup& RouteGroup::get(const std::string& path, Handler h, RouteSpec spec) {
  return add("GET", path, std::move(h), nullptr, std::move(spec));
}
RouteGroup& RouteGroup::post(const std::string& path, Handler h, RouteSpec spec) {
  return add("POST", path, std::move(h), nullptr, std::move(spec));
}
RouteGroup& RouteGroup::put(const std::string& path, Handler h, RouteSpec spec) {
  return add("PUT", path, std::move(h), nullptr, std::move(spec));
}
RouteGroup& RouteGroup::del(const std::string& path, Handler h, RouteSpec spec) {
  return add("DELETE", path, std::move(h), nullptr, std::move(spec));
}
// Stored under the method "WS", so match finds it only when asked for "WS".
RouteGroup& RouteGroup::websocket(const std::string& path, WsHandler h, RouteSpec spec) {
  return add("WS", path, nullptr, std::move(h), std::move(spec));
}

RouteGroup& RouteGroup::depends(Dependency dep) {
  // Existing routes get copies first, because the next line moves dep away. Keeping it in deps_ as
  // well covers routes added afterwards.
  for (auto index : routes_) router_.routes_[index].group_dependencies.push_back(dep);
  deps_.push_back(std::move(dep));
  return *this;
}

// The returned reference stays valid as more groups are added, since a deque does not move its
// elements when it grows at the end.
RouteGroup& Router::group(std::string tag, std::string prefix) {
  groups_.emplace_back(*this, std::move(tag), std::move(prefix));
  return groups_.back();
}

// Segments are compared exactly, and the number of segments must agree. For "/variants/{rsid}",
// the path "/variants/rs1" gives rsid = "rs1". The route pointer in the result points into this
// router, which must outlive it.
Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  auto segments = split_path(path);
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool ok = true;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      const auto& pattern = route.segments[i];
      if (is_param_segment(pattern)) {
        // A parameter needs a value, so "/variants/" does not fit "/variants/{rsid}".
        if (segments[i].empty())
          ok = false;
        else
          params[pattern.substr(1, pattern.size() - 2)] = segments[i];
      } else if (pattern != segments[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    // The search goes on, as a later route may have the same path and the right method. With a
    // null route, path_matched tells a wrong method from an unknown path.
    if (route.method != method) {
      result.path_matched = true;
      continue;
    }
    result.route = &route;
    result.params = std::move(params);
    return result;
  }
  return result;
}

// Group dependencies run before the route's own. If one throws, the rest are skipped and the done
// mark is not set.
void Router::run_dependencies(const Route& route, Request& req) {
  for (const auto& dep : route.group_dependencies) dep(req);
  for (const auto& dep : route.spec.dependencies) dep(req);
  req.dependencies_done = true;
}

// Fills req.params, req.json and req.form for the handler. A failed dependency or a wrong content
// type throws at once; other failures are collected, so one answer can report query and body
// errors together.
void Router::prepare(const Route& route, Request& req) {
  if (!req.dependencies_done) run_dependencies(route, req);

  Json errors = Json::array();
  const auto& spec = route.spec;
  // Query names that the route does not declare are ignored.
  for (const auto& p : spec.query) {
    // The last value of a repeated parameter counts.
    std::optional<std::string> raw;
    for (const auto& [k, v] : req.query)
      if (k == p.name) raw = v;
    if (!raw) {
      if (p.required) {
        errors.push_back(
            error("missing", Json::array({"query", p.name}), "Field required", nullptr));
      } else {
        // Stored even when the default is null, so after a successful run every declared query
        // name has an entry.
        req.params[p.name] = p.default_value;
      }
      continue;
    }
    if (auto v = validate_query_value(p, *raw, errors)) req.params[p.name] = *v;
  }

  if (!spec.body.empty()) {
    std::string_view body = req.body;
    // A body declared as something else (text/plain, a form) is not read as JSON: a page may
    // send those types to any address without asking first.
    if (auto type = req.header("Content-Type"); type && !is_json_media_type(*type))
      throw HttpError(415, "Content-Type must be application/json");
    // An absent or blank body is reported as a missing field, not as invalid JSON.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      errors.push_back(error("missing", Json::array({"body"}), "Field required", nullptr));
    } else if (json_nesting_exceeds(body)) {
      errors.push_back(
          error("json_invalid", Json::array({"body", 0}), "JSON decode error", Json::object(),
                {{"error", "Nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels"}}));
    } else {
      // The false argument turns parser exceptions off, so bad input comes back as a discarded
      // value, tested next.
      Json parsed = Json::parse(body, nullptr, false);
      if (parsed.is_discarded()) {
        errors.push_back(error("json_invalid", Json::array({"body", 0}), "JSON decode error",
                               Json::object(), {{"error", "Invalid JSON"}}));
      } else if (!parsed.is_object()) {
        errors.push_back(error("model_attributes_type", Json::array({"body"}),
                               "Input should be a valid dictionary or object to extract fields "
                               "from",
                               parsed));
      } else {
        // Only declared fields are copied, so unknown ones never reach the handler. An absent
        // optional field gets its default; where that is null, the handler cannot tell it from a
        // null that was sent.
        Json out = Json::object();
        for (const auto& p : spec.body) {
          auto it = parsed.find(p.name);
          Json loc = Json::array({"body", p.name});
          if (it == parsed.end()) {
            if (p.required)
              errors.push_back(error("missing", loc, "Field required", parsed));
            else
              out[p.name] = p.default_value;
            continue;
          }
          if (auto v = validate_json_value(p, *it, loc, errors)) out[p.name] = *v;
        }
        req.json = std::move(out);
      }
    }
  }

  if (!spec.form.empty()) {
    std::optional<std::vector<FormPart>> parts;
    // With no boundary or a malformed body, parts stays empty and each required field below is
    // reported missing, provided the form held nothing before.
    if (auto boundary = multipart_boundary(req.header("Content-Type").value_or(""))) {
      parts = parse_multipart(req.body, *boundary);
    }
    // The parts are views into req.body, so the body must not change while the form is in use.
    if (parts) req.form = std::move(*parts);
    for (const auto& p : spec.form) {
      const FormPart* part = req.form_part(p.name);
      // A file field counts as present only if its part carries a filename, even an empty one.
      // Form fields are checked for presence alone; no type, bound or default is applied.
      bool present = part != nullptr && (!p.file || part->filename.has_value());
      if (!present && p.required) {
        errors.push_back(
            error("missing", Json::array({"body", p.name}), "Field required", nullptr));
      }
    }
  }

  if (!errors.empty()) throw ValidationError(std::move(errors));
}

// Builds the document anew on each call, from the same specs that prepare checks against.
Json Router::openapi(const ApiInfo& info) const {
  Json doc = {
      {"openapi", "3.1.0"},
      {"info",
       {{"title", info.title}, {"description", info.description}, {"version", info.version}}},
      {"paths", Json::object()}};
  for (const auto& route : routes_) {
    if (route.method == "WS") continue;  // OpenAPI has no place for WebSocket routes
    Json op = {{"tags", Json::array({route.tag})}};
    if (!route.spec.summary.empty()) op["summary"] = route.spec.summary;
    std::string op_id;
    // Other characters become underscores: GET on "/variants/{rsid}" gives "_variants__rsid__GET".
    // The cast is needed because isalnum is undefined for negative char values.
    for (char c : route.pattern) op_id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    op["operationId"] = op_id + "_" + route.method;
    Json params = Json::array();
    for (const auto& seg : route.segments) {
      if (!is_param_segment(seg)) continue;
      params.push_back({{"name", seg.substr(1, seg.size() - 2)},
                        {"in", "path"},
                        {"required", true},
                        {"schema", {{"type", "string"}}}});
    }
    for (const auto& p : route.spec.query) {
      params.push_back({{"name", p.name},
                        {"in", "query"},
                        {"required", p.required},
                        {"schema", param_schema(p)}});
    }
    if (!params.empty()) op["parameters"] = params;
    if (!route.spec.body.empty()) {
      op["requestBody"] = {
          {"required", true},
          {"content", {{"application/json", {{"schema", object_schema(route.spec.body)}}}}}};
    } else if (!route.spec.form.empty()) {
      op["requestBody"] = {
          {"required", true},
          {"content", {{"multipart/form-data", {{"schema", object_schema(route.spec.form)}}}}}};
    }
    op["responses"] = {{"200", {{"description", "Successful Response"}}}};
    if (!params.empty() || !route.spec.body.empty() || !route.spec.form.empty()) {
      op["responses"]["422"] = {{"description", "Validation Error"}};
    }
    // Methods on the same pattern share one path entry, keyed by method in lower case as OpenAPI
    // requires.
    doc["paths"][route.pattern][text::lower(route.method)] = op;
  }
  Json tags = Json::array();
  // Tags come from the groups, not the routes, so a group without routes is listed too.
  for (const auto& g : groups_) tags.push_back({{"name", g.tag()}});
  doc["tags"] = tags;
  return doc;
}

}  // namespace kesto::http
