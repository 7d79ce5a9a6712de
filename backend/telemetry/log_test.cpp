/*
 * Pins the text that redact and render return, calling both directly with a fixed timestamp so
 * that no output has to be captured. Redaction is checked as a table of whole strings, while the
 * render tests search the finished line for fragments, leaving padding and layout free to change.
 * The only state outside a call is the thread's bound context, which one test sets up and its
 * ScopedContext takes down again.
 */
#include "telemetry/log.h"

#include <gtest/gtest.h>

namespace kesto::log {
namespace {

// The match ignores case but the replacement is written in lower case, so "RS4680" comes out as
// "rs[REDACTED]". A letter touching either end makes it another word, as in "prs123" and
// "rs12abc", and the stray byte 0xFF counts as such a letter. Genotypes need the parentheses and
// upper-case bases: "(a;g)" and "(D;I)" stay.
TEST(LogRedaction, MarkersAndGenotypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"carrier of rs53576 today", "carrier of rs[REDACTED] today"},
      {"RS4680", "rs[REDACTED]"},
      {"Rs1,rS2", "rs[REDACTED],rs[REDACTED]"},
      {"rs12abc", "rs12abc"},
      {"prs123", "prs123"},
      {"rs", "rs"},
      {"rs_1", "rs_1"},
      {"x(rs7)", "x(rs[REDACTED])"},
      {"genotype (A;G) seen", "genotype ([REDACTED]) seen"},
      {"A;G", "A;G"},
      {"(a;g)", "(a;g)"},
      {"(D;I)", "(D;I)"},
      {"(A;G)(C;T)", "([REDACTED])([REDACTED])"},
      {"élan rs5", "élan rs[REDACTED]"},
      // letters of other scripts are word characters; punctuation and spaces outside ASCII are not
      {"érs5", "érs5"},
      {"rs5é", "rs5é"},
      {"жrs5", "жrs5"},
      {"\u201crs53576\u201d", "\u201crs[REDACTED]\u201d"},
      {"rs53576\u2019s effect", "rs[REDACTED]\u2019s effect"},
      {"rs1\u2014rs2", "rs[REDACTED]\u2014rs[REDACTED]"},
      {"carrier\u00a0rs7\u00a0x", "carrier\u00a0rs[REDACTED]\u00a0x"},
      {"\xffrs7", "\xffrs7"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact(in), out) << in;
}

TEST(LogRender, TextFieldsStayOnTheEventsLine) {
  std::string line = render(Level::error, "health_db_failed",
                            {{"error", "connection refused\n\tIs the server running?\r\n"}}, "t");
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  // Line breaks become a backslash and a letter, while the tab passes through raw.
  EXPECT_NE(line.find("error=connection refused\\n\tIs the server running?\\r\\n"),
            std::string::npos)
      << line;
}

TEST(LogRender, FieldsSortedAndOnlyTextScrubbed) {
  std::string line = render(Level::info, "upload.complete",
                            {{"source", "23andme"},
                             {"note", "rs123 (A;G)"},
                             {"ids", Value::array({"rs123"})},
                             {"ms", 42}},
                            "2026-01-01T00:00:00.000000Z");
  EXPECT_NE(line.find("upload.complete"), std::string::npos);
  EXPECT_NE(line.find("[info"), std::string::npos);
  // The array holds a marker yet stays as it is, because only values that are themselves text are
  // scrubbed.
  auto ids = line.find("ids=[\"rs123\"]");
  auto ms = line.find("ms=42");
  auto note = line.find("note=rs[REDACTED] ([REDACTED])");
  auto source = line.find("source=23andme");
  ASSERT_NE(ids, std::string::npos) << line;
  ASSERT_NE(ms, std::string::npos) << line;
  ASSERT_NE(note, std::string::npos) << line;
  ASSERT_NE(source, std::string::npos) << line;
  // Positions are compared because the fields were passed as source, note, ids, ms and must come
  // out in name order.
  EXPECT_LT(ids, ms);
  EXPECT_LT(ms, note);
  EXPECT_LT(note, source);
}

TEST(LogRender, EventNameIsScrubbedAndDebugIsDropped) {
  EXPECT_NE(render(Level::warning, "lookup rs42", {}, "t").find("lookup rs[REDACTED]"),
            std::string::npos);
  EXPECT_EQ(render(Level::debug, "noisy", {}, "t"), "");
}

TEST(LogRender, ContextFieldsAreMergedAndEventFieldsWin) {
  ScopedContext ctx({{"request_id", "abc"}, {"tool", "outer"}});
  std::string line = render(Level::info, "e", {{"tool", "inner"}}, "t");
  EXPECT_NE(line.find("request_id=abc"), std::string::npos);
  EXPECT_NE(line.find("tool=inner"), std::string::npos);
  // The overridden value has to be absent, not merely printed second.
  EXPECT_EQ(line.find("tool=outer"), std::string::npos);
}

TEST(LogRender, ExceptionCarriesTypeAndScrubbedMessage) {
  std::runtime_error err("bad rs99");
  std::string line = render(Level::error, "chat.error", {}, "t", &err);
  EXPECT_NE(line.find("std::runtime_error: bad rs[REDACTED]"), std::string::npos) << line;
}

}  // namespace
}  // namespace kesto::log
