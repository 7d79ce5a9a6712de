/*
 * Tests for route matching, request validation and the OpenAPI document. Most validation tests
 * fill in a bare Route with just a spec and call prepare directly, because prepare needs no
 * router, pattern or handler. Refusals are checked through the thrown exception: ValidationError
 * carries the error array, HttpError a status. Helpers build the requests and a query spec that
 * several tests share.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace kesto::http {
namespace {

// Sets no headers. Without a Content-Type, prepare reads the body as JSON, so tests of the type
// check must add one themselves.
Request make(std::string method, std::string path,
             std::vector<std::pair<std::string, std::string>> query = {}, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  return r;
}

TEST(Router, MatchesInRegistrationOrderWithPathParameters) {
  Router router;
  auto ok = [](Request&) { return Response::text("x"); };
  // Each call returns the group, so registrations chain. The empty path makes the pattern equal to
  // the prefix, "/variants".
  router.group("variants", "/variants").get("", ok).get("/{rsid}", ok);
  // "/special" also fits "/{gene}" and wins only because it is registered first; swapping the two
  // would break the check below.
  router.group("genes", "/genes").get("/special", ok).get("/{gene}", ok);

  auto m = router.match("GET", "/variants/rs1");
  ASSERT_NE(m.route, nullptr);
  EXPECT_EQ(m.route->pattern, "/variants/{rsid}");
  EXPECT_EQ(m.params.at("rsid"), "rs1");

  EXPECT_EQ(router.match("GET", "/genes/special").route->pattern, "/genes/special");
  EXPECT_EQ(router.match("GET", "/variants").route->pattern, "/variants");
  EXPECT_EQ(router.match("GET", "/variants/").route, nullptr);  // an empty segment is no parameter
  EXPECT_EQ(router.match("GET", "/nowhere").route, nullptr);

  // The path fits a GET route only, so there is no route but the path is marked as known.
  auto wrong_method = router.match("POST", "/variants/rs1");
  EXPECT_EQ(wrong_method.route, nullptr);
  EXPECT_TRUE(wrong_method.path_matched);
}

// Shared by three tests. The OpenAPI test relies on there being four entries with "limit" first.
// "chrom" has no default, so when absent it comes out as null.
RouteSpec variants_spec() {
  RouteSpec spec;
  spec.query = {
      {.name = "limit", .type = ParamType::integer, .default_value = 200, .ge = 1, .le = 5000},
      {.name = "offset", .type = ParamType::integer, .default_value = 0, .ge = 0},
      {.name = "chrom", .type = ParamType::string},
      {.name = "annotated_only", .type = ParamType::boolean, .default_value = false},
  };
  return spec;
}

TEST(Router, QueryValidationAppliesDefaultsAndBounds) {
  Route route;
  route.spec = variants_spec();
  // 5000 is the upper bound itself and must pass; "TRUE" checks that letter case does not matter.
  Request ok = make("GET", "/variants", {{"annotated_only", "TRUE"}, {"limit", "5000"}});
  Router::prepare(route, ok);
  EXPECT_EQ(ok.params["limit"], 5000);
  EXPECT_EQ(ok.params["offset"], 0);
  EXPECT_TRUE(ok.params["chrom"].is_null());
  EXPECT_EQ(ok.params["annotated_only"], true);

  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    std::string type;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {{{"limit", "0"}}, "greater_than_equal", "Input should be greater than or equal to 1"},
      {{{"limit", "5001"}}, "less_than_equal", "Input should be less than or equal to 5000"},
      {{{"limit", "ten"}},
       "int_parsing",
       "Input should be a valid integer, unable to parse string as an integer"},
      {{{"offset", "-1"}}, "greater_than_equal", "Input should be greater than or equal to 0"},
      {{{"annotated_only", "maybe"}},
       "bool_parsing",
       "Input should be a valid boolean, unable to interpret input"},
  };
  for (const auto& c : cases) {
    Request r = make("GET", "/variants", c.query);
    try {
      Router::prepare(route, r);
      ADD_FAILURE() << "no validation error for " << c.query[0].first << "=" << c.query[0].second;
    } catch (const ValidationError& e) {
      // Each case sends one bad parameter and the others are optional, so exactly one error is
      // expected.
      ASSERT_EQ(e.errors.size(), 1u);
      EXPECT_EQ(e.errors[0]["type"], c.type);
      EXPECT_EQ(e.errors[0]["msg"], c.msg);
      EXPECT_EQ(e.errors[0]["loc"], Json::array({"query", c.query[0].first}));
      // The error repeats the text as sent, "0" and not the number 0.
      EXPECT_EQ(e.errors[0]["input"], c.query[0].second);
    }
  }
}

TEST(Router, JsonBodyValidation) {
  Route route;
  route.spec.body = {{.name = "passphrase", .type = ParamType::string, .required = true},
                     {.name = "max_results", .type = ParamType::integer, .default_value = 4},
                     {.name = "api_key", .type = ParamType::string, .nullable = true}};
  // The string "7" must arrive as the number 7, and null is accepted for api_key because that
  // field is nullable.
  Request ok =
      make("POST", "/x", {}, R"({"passphrase":"secret words","max_results":"7","api_key":null})");
  Router::prepare(route, ok);
  EXPECT_EQ(ok.json["passphrase"], "secret words");
  EXPECT_EQ(ok.json["max_results"], 7);
  EXPECT_TRUE(ok.json["api_key"].is_null());

  // Each body is paired with the type of its first error. The empty body and "{}" both give
  // "missing", the first for the whole body and the second for passphrase. The last one has a
  // valid passphrase, so its error comes from max_results.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "missing"},
      {"{}", "missing"},
      {"{\"passphrase\": 12345678}", "string_type"},
      {"{\"passphrase\": null}", "string_type"},
      {"not json", "json_invalid"},
      {"[1]", "model_attributes_type"},
      {R"({"passphrase":"x","max_results":1.5})", "int_from_float"},
  };
  for (const auto& [body, type] : bad) {
    Request r = make("POST", "/x", {}, body);
    try {
      Router::prepare(route, r);
      ADD_FAILURE() << "accepted " << body;
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.errors[0]["type"], type) << body;
    }
  }
}

// Hostile bodies: nesting beyond the cap is refused before the parser runs (brackets inside
// strings do not count), an error never repeats a body or a long text, and a body declared as
// another type than JSON is refused.
TEST(Router, HostileJsonBodiesAreRefusedWithoutBeingCopied) {
  Route route;
  route.spec.body = {{.name = "passphrase", .type = ParamType::string, .required = true}};
  // Builds an object whose one field holds the given number of nested arrays, so the total depth
  // is levels + 1.
  auto nested = [](std::size_t levels) {
    return R"({"passphrase":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  const std::string deep = nested(100000);
  Request r = make("POST", "/x", {}, deep);
  try {
    Router::prepare(route, r);
    ADD_FAILURE() << "accepted a body nested 100,000 levels deep";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.errors[0]["type"], "json_invalid");
    // The body has over 200,000 characters, so a small dump shows that it was not repeated in the
    // error.
    EXPECT_LT(e.errors.dump().size(), 400u);
  }
  EXPECT_TRUE(json_nesting_exceeds(nested(MAX_JSON_DEPTH)));  // the object itself is one level
  EXPECT_FALSE(json_nesting_exceeds(nested(MAX_JSON_DEPTH - 1)));
  // The string begins with an escaped quote. A scan that took it for the closing quote would count
  // the 1000 brackets after it as nesting.
  EXPECT_FALSE(json_nesting_exceeds(R"({"passphrase":"\")" + std::string(1000, '[') + R"("})"));

  const std::string long_text(5000, 'x');
  // Pairs a body with the input its error should show. Lists and objects shrink to their empty
  // kind, while the scalar 12 is repeated as it is.
  const std::vector<std::pair<std::string, Json>> echoed = {
      {R"({"other":[[[1]]],"more":{"a":"b"}})",
       Json::object()},  // missing: the body is not repeated
      {R"({"passphrase":[[[[1]]]]})", Json::array()},
      {R"({"passphrase":{"a":[1,2,3]}})", Json::object()},
      {R"({"passphrase":12})", 12},
  };
  for (const auto& [body, input] : echoed) {
    Request bad = make("POST", "/x", {}, body);
    try {
      Router::prepare(route, bad);
      ADD_FAILURE() << "accepted " << body;
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.errors[0]["input"], input) << body;
    }
  }
  Route query_route;
  query_route.spec = variants_spec();
  // The letters fail as an integer, and the error repeats only the first 200 of the 5,000.
  Request long_query = make("GET", "/variants", {{"limit", long_text}});
  try {
    Router::prepare(query_route, long_query);
    ADD_FAILURE() << "accepted a limit of 5,000 letters";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.errors[0]["input"].get<std::string>().size(), 200u);
  }

  for (const char* type :
       {"text/plain", "text/plain; charset=utf-8", "application/x-www-form-urlencoded",
        "multipart/form-data; boundary=x"}) {
    // The body is valid for this route, so only the declared type can cause the refusal.
    Request plain = make("POST", "/x", {}, R"({"passphrase":"secret words"})");
    plain.headers.add("Content-Type", type);
    try {
      Router::prepare(route, plain);
      ADD_FAILURE() << "accepted a JSON body sent as " << type;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status, 415) << type;
    }
  }
  // Covers the plain type, mixed case with a parameter, and the "+json" suffix.
  for (const char* type :
       {"application/json", "Application/JSON; charset=utf-8", "application/merge-patch+json"}) {
    Request ok = make("POST", "/x", {}, R"({"passphrase":"secret words"})");
    ok.headers.add("Content-Type", type);
    EXPECT_NO_THROW(Router::prepare(route, ok)) << type;
  }
}

TEST(Router, DependenciesRunBeforeValidation) {
  Router router;
  auto& g = router.group("admin", "/admin");
  g.post("/annotate", [](Request&) { return Response::text("ok"); },
         {.body = {{.name = "x", .type = ParamType::integer, .required = true}}});
  // Added after the route on purpose: it must still apply to routes the group already has.
  g.depends([](Request&) { throw HttpError(401, "Admin token required"); });
  auto m = router.match("POST", "/admin/annotate");
  // This body would fail validation too, so the test depends on the dependency throwing first.
  Request r = make("POST", "/admin/annotate", {}, "not json");
  EXPECT_THROW(Router::prepare(*m.route, r), HttpError);
}

TEST(Router, OpenApiListsRoutesParametersAndOneTagPerGroup) {
  Router router;
  // Has no routes, yet its tag must appear in the document.
  router.group("auth", "/auth");
  router.group("variants", "/variants")
      .get(
          "", [](Request&) { return Response::text(""); }, variants_spec());
  Json doc = router.openapi({"KESTO", "0.9.0", "DNA insights — BYO LLM key."});
  EXPECT_EQ(doc["info"]["title"], "KESTO");
  EXPECT_EQ(doc["info"]["version"], "0.9.0");
  EXPECT_EQ(doc["tags"], Json::parse(R"([{"name":"auth"},{"name":"variants"}])"));
  // The document is keyed by the full pattern and the lower-case method. The pattern has no path
  // parameters, so the four entries are the query fields in declared order.
  const auto& params = doc["paths"]["/variants"]["get"]["parameters"];
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0]["name"], "limit");
  EXPECT_EQ(params[0]["schema"]["maximum"], 5000);
  EXPECT_EQ(doc["paths"]["/variants"]["get"]["tags"], Json::array({"variants"}));
}

}  // namespace
}  // namespace kesto::http
