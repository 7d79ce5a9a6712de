// Requests against the service's real route table: matching, path parameters, query and JSON body
// validation, multipart forms and the dependencies that run before a handler (the handlers
// themselves do not run). Input: "METHOD TARGET" on the first line, header lines, an empty line,
// then the body.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "api/routes.h"
#include "http/router.h"
#include "http/types.h"

namespace {

kesto::http::Router& routes() {
  static kesto::http::Router* router = [] {
    auto* r = new kesto::http::Router;
    auto* job = new kesto::api::AnnotationJob;
    kesto::api::mount_routes(
        *r, {*job, *new kesto::api::GeneTableFetch(*job), *new kesto::api::SnpediaPrefetch});
    return r;
  }();
  return *router;
}

std::string_view next_line(std::string_view& in) {
  auto eol = in.find('\n');
  std::string_view line = in.substr(0, eol);
  in.remove_prefix(eol == std::string_view::npos ? in.size() : eol + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The settings read the environment: a throw-away home, and no outside service reachable.
  static char home[] = "/tmp/kesto-fuzz-XXXXXX";
  if (mkdtemp(home) != nullptr) setenv("HOME", home, 1);
  setenv("KESTO_SNPEDIA_API_URL", "http://127.0.0.1:9/w/api.php", 1);
  routes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view request_line = next_line(in);
  auto space = request_line.find(' ');
  if (space == std::string_view::npos) return 0;
  kesto::http::Request req;
  req.method = std::string(request_line.substr(0, space));
  req.target = std::string(request_line.substr(space + 1));
  std::string_view target = req.target;
  auto q = target.find('?');
  req.path = kesto::http::url_decode(target.substr(0, q), false);
  if (q != std::string_view::npos) req.query = kesto::http::parse_query(target.substr(q + 1));
  while (!in.empty()) {
    std::string_view line = next_line(in);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  req.body = std::string(in);
  req.remote_address = "127.0.0.1";

  auto match = routes().match(req.method, req.path);
  if (match.route == nullptr) return 0;
  req.path_params = match.params;
  try {
    kesto::http::Router::prepare(*match.route, req);
  } catch (const kesto::http::HttpError&) {
  } catch (const kesto::http::ValidationError&) {
  }
  return 0;
}
