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

// Times in milliseconds from just before the request is sent. A field stays at -1 until its event
// is seen, so callers test for a negative value to detect a missing event.
struct ChatTiming {
  double router_ms = -1, first_delta_ms = -1, tool_start_ms = -1, tool_end_ms = -1, total_ms = -1;
};

// Streams one chat and stamps each event type when it first appears in the text received so far.
// The total is taken once the stream call returns.
ChatTiming timed_chat(const Client& c, const std::string& message) {
  ChatTiming t;
  std::string seen;
  auto t0 = Clock::now();
  c.stream(
      "POST", "/chat", Json{{"message", message}}.dump(), {{"Content-Type", "application/json"}},
      [&](const std::string& chunk) {
        // The search runs over the accumulated text because an event's type may be split between
        // chunks: if "rou" ends one chunk and "ter" starts the next, the router is stamped on the
        // second.
        seen += chunk;
        double now = ms_since(t0);
        auto mark = [&](const char* type, double& slot) {
          // Only the first sighting counts, so later deltas leave the time alone. Events arriving
          // in the same chunk share one time, which can make a tool's measured duration 0.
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
  Report report;
  Client c(s.base_url());

  for (auto [path, body] : {std::pair<const char*, Json>{"/enrich/clinvar", {{"rsid", "rs429358"}}},
                            std::pair<const char*, Json>{"/enrich/pubmed", {{"query", "APOE"}}}}) {
    const std::string what = std::string("cached POST ") + path;
    if (!report.status_ok(what, c.post_json(path, body).status)) continue;  // fills the cache
    std::vector<double> t;
    long status = 200;
    // An odd count gives median() a true middle value, here index 100 of the sorted 201.
    for (int i = 0; i < 201; ++i) {
      auto t0 = Clock::now();
      auto r = c.post_json(path, body);
      t.push_back(ms_since(t0));
      // One bad reply among the 201 is remembered and fails the whole figure.
      if (r.status != 200) status = r.status;
    }
    if (report.status_ok(what, status)) report.at_most(what, median(t), 2, "ms", "median of 201");
  }

  std::vector<double> router, delta;
  for (int i = 0; i < 51; ++i) {
    model.say({"Hello", " there"});
    auto t = timed_chat(c, "Tell me about my DNA");
    if (t.router_ms < 0 || t.first_delta_ms < 0) {
      report.failed("chat: request to router event and first delta",
                    "the answer lacked the router or a delta event");
      // Stopping early leaves fewer than 51 samples, so the size check below prints no median
      // beside the failure already reported.
      break;
    }
    router.push_back(t.router_ms);
    delta.push_back(t.first_delta_ms);
  }
  if (router.size() == 51) {
    report.at_most("chat: request to router event", median(router), 5, "ms", "median of 51");
    report.at_most("chat: request to first delta", median(delta), 10, "ms", "median of 51");
  }

  std::vector<double> round, tool;
  for (int i = 0; i < 51; ++i) {
    // Two model turns are set up for each chat: a tool call, then the cited answer. The rsid is
    // the one requested from /enrich/clinvar above, so its answer is already cached.
    model.call_tools({{"c1", "clinvar_lookup", {{"rsid", "rs429358"}}}});
    model.say({"Cited [1]."});
    auto t = timed_chat(c, "What about APOE?");
    if (t.tool_start_ms < 0 || t.tool_end_ms < 0) {
      report.failed("chat with one tool round", "the answer lacked its tool events");
      break;
    }
    round.push_back(t.total_ms);
    tool.push_back(t.tool_end_ms - t.tool_start_ms);
  }
  if (round.size() == 51)
    report.at_most("chat with one tool round (cached ClinVar): whole answer", median(round), 20,
                   "ms",
                   "median of 51; tool_start to tool_end " + std::to_string(median(tool)) + " ms");

  // A chat before the baseline reading keeps first-use allocations out of the measured growth.
  model.say({"warm"});
  timed_chat(c, "warm up");
  long before = proc_status_kib(s.pid(), "VmRSS:");
  for (int i = 0; i < 100; ++i) {
    model.call_tools({{"c", "pubmed_search", {{"query", "APOE"}}}});
    model.say({"Answer number ", std::to_string(i)});
    timed_chat(c, "APOE and memory " + std::to_string(i));
  }
  long after = proc_status_kib(s.pid(), "VmRSS:");
  char note[96];
  std::snprintf(note, sizeof note, "%.1f MB -> %.1f MB", before / 1024.0, after / 1024.0);
  // Readings are in KiB: 51200 before and 56320 after give 5.0 MB, within the limit of 10.
  report.at_most("100 sequential chats: growth of resident memory", (after - before) / 1024.0, 10,
                 "MB", note);
  return report.finish();
}
