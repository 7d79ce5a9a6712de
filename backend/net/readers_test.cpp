#include "net/readers.h"

#include <gtest/gtest.h>

#include "net/http_client.h"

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

TEST(LineReader, ALineLongerThanTheLimitFailsTheStream) {
  std::vector<std::size_t> lengths;
  auto counting = [&](std::string_view l) {
    lengths.push_back(l.size());
    return true;
  };
  const std::string kib(1024, 'x');
  // Exactly the limit, arriving in pieces, with a "\r\n" line break: taken.
  {
    LineReader r(counting);
    for (int i = 0; i < 1024; ++i) EXPECT_TRUE(r.feed(kib));
    EXPECT_TRUE(r.feed("\r"));
    EXPECT_TRUE(r.feed("\nnext\n"));
    EXPECT_EQ(lengths, (std::vector<std::size_t>{MAX_LINE_BYTES, 4}));
  }
  // One byte more fails as soon as it arrives, without waiting for a line break that may never
  // come; so does a whole oversized line in one chunk.
  {
    LineReader r(counting);
    for (int i = 0; i < 1024; ++i) r.feed(kib);
    try {
      r.feed("y");
      FAIL() << "no failure";
    } catch (const NetError& e) {
      EXPECT_STREQ(e.what(), "a line of the stream is longer than 1 MiB");
    }
    LineReader whole(counting);
    EXPECT_THROW(whole.feed("ok\n" + std::string(MAX_LINE_BYTES + 1, 'z') + "\n"), NetError);
  }
  // Server-sent events read their lines the same way.
  SseReader events([](const SseEvent&) { return true; });
  EXPECT_THROW(events.feed("data: " + std::string(MAX_LINE_BYTES, 'd')), NetError);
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
