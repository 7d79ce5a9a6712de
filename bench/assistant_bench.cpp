// The assistant's figures over loopback (Release build), against zero-latency stand-ins:
//   - cached POST /enrich/clinvar and /enrich/pubmed answers;
//   - POST /chat: request to the "router" event and to the first "delta";
//   - one tool round with cached knowledge (the whole chat, and its tool_start to tool_end);
//   - resident memory of the sidecar across 100 sequential chats.
#include <fstream>
#include <string>

#include "bench_util.h"
#include "chat_model.h"
#include "client.h"
#include "eutils.h"
#include "sidecar.h"

using namespace kesto::testing;
using namespace kesto::bench;
namespace oai = kesto::standins::oai;

namespace {

struct ChatTiming {
  double router_ms = -1, first_delta_ms = -1, tool_start_ms = -1, tool_end_ms = -1, total_ms = -1;
};

ChatTiming timed_chat(const Client& c, const std::string& message) {
  ChatTiming t;
  std::string seen;
  auto t0 = Clock::now();
  c.stream(
      "POST", "/chat", Json{{"message", message}}.dump(), {{"Content-Type", "application/json"}},
      [&](const std::string& chunk) {
        seen += chunk;
        double now = ms_since(t0);
        auto mark = [&](const char* type, double& slot) {
          if (slot < 0 && seen.find(std::string("\"type\":\"") + type + "\"") != std::string::npos)
            slot = now;
        };
        mark("router", t.router_ms);
        mark("delta", t.first_delta_ms);
        mark("tool_start", t.tool_start_ms);
        mark("tool_end", t.tool_end_ms);
        return true;
      });
  t.total_ms = ms_since(t0);
  return t;
}

}  // namespace

int main() {
  kesto::standins::EutilsStandin ncbi;
  ncbi.ids("clinvar", "rs429358[Variant ID]", {"17864"});
  ncbi.summary("clinvar", "17864",
               {{"title", "APOE"}, {"germline_classification", {{"description", "risk factor"}}}});
  ncbi.ids("pubmed", "APOE", {"1", "2", "3"});
  kesto::standins::ChatModelStandin model;
  Sidecar s({.env = {{"KESTO_EUTILS_BASE_URL", ncbi.base_url()},
                     {"KESTO_LOCAL_BASE_URL", model.base_url()}}});
  Client c(s.base_url());

  for (auto [path, body] : {std::pair<const char*, Json>{"/enrich/clinvar", {{"rsid", "rs429358"}}},
                            std::pair<const char*, Json>{"/enrich/pubmed", {{"query", "APOE"}}}}) {
    c.post_json(path, body);  // fills the cache
    std::vector<double> t;
    for (int i = 0; i < 201; ++i) {
      auto t0 = Clock::now();
      c.post_json(path, body);
      t.push_back(ms_since(t0));
    }
    std::printf("cached POST %s: %.2f ms median of 201 (target <= 2 ms)\n", path, median(t));
  }

  std::vector<double> router, delta;
  for (int i = 0; i < 51; ++i) {
    model.say({"Hello", " there"});
    auto t = timed_chat(c, "Tell me about my DNA");
    router.push_back(t.router_ms);
    delta.push_back(t.first_delta_ms);
  }
  std::printf(
      "chat: request to router event %.2f ms, to first delta %.2f ms (median of 51; targets <= 5 "
      "and <= 10 ms)\n",
      median(router), median(delta));

  std::vector<double> round, tool;
  for (int i = 0; i < 51; ++i) {
    model.call_tools({{"c1", "clinvar_lookup", {{"rsid", "rs429358"}}}});
    model.say({"Cited [1]."});
    auto t = timed_chat(c, "What about APOE?");
    round.push_back(t.total_ms);
    tool.push_back(t.tool_end_ms - t.tool_start_ms);
  }
  std::printf(
      "chat with one tool round (cached ClinVar): %.2f ms whole answer, %.2f ms tool_start to "
      "tool_end "
      "(median of 51; target <= 20 ms of backend time)\n",
      median(round), median(tool));

  model.say({"warm"});
  timed_chat(c, "warm up");
  long before = proc_status_kib(s.pid(), "VmRSS:");
  for (int i = 0; i < 100; ++i) {
    model.call_tools({{"c", "pubmed_search", {{"query", "APOE"}}}});
    model.say({"Answer number ", std::to_string(i)});
    timed_chat(c, "APOE and memory " + std::to_string(i));
  }
  long after = proc_status_kib(s.pid(), "VmRSS:");
  std::printf(
      "100 sequential chats: resident memory %.1f MB -> %.1f MB (%+.1f MB; target within 10 MB)\n",
      before / 1024.0, after / 1024.0, (after - before) / 1024.0);
  return 0;
}
