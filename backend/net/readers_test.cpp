#include "net/readers.h"

#include <gtest/gtest.h>

#include <vector>

namespace kesto::net {
namespace {

TEST(LineReader, SplitsAcrossChunksAndStripsCarriageReturns) {
  std::vector<std::string> lines;
  LineReader r([&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  r.feed("alpha\r\nbe");
  r.feed("ta\n\ngam");
  r.feed("ma");
  r.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"alpha", "beta", "", "gamma"}));
}

TEST(LineReader, StopsWhenTheCallbackSaysSo) {
  int seen = 0;
  LineReader r([&](std::string_view) { return ++seen < 2; });
  EXPECT_FALSE(r.feed("a\nb\nc\n"));
  EXPECT_EQ(seen, 2);
}

TEST(SseReader, EventsWithMultiLineDataCommentsAndNames) {
  std::vector<SseEvent> events;
  SseReader r([&](const SseEvent& e) {
    events.push_back(e);
    return true;
  });
  r.feed(": keep-alive\n\nevent: message_start\ndata: {\"a\":1}\n\nda");
  r.feed("ta: line1\ndata:line2\nid: 7\n\n");
  r.feed("data: [DONE]");
  r.finish();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "message_start");
  EXPECT_EQ(events[0].data, "{\"a\":1}");
  EXPECT_EQ(events[1].event, "message");
  EXPECT_EQ(events[1].data, "line1\nline2");
  EXPECT_EQ(events[1].id, "7");
  EXPECT_EQ(events[2].data, "[DONE]");
}

}  // namespace
}  // namespace kesto::net
