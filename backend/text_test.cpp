#include "text.h"

#include <gtest/gtest.h>

namespace kesto::text {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

// Every maximal invalid subpart becomes one replacement character: a truncated sequence is one
// replacement however many of its bytes are present, while bytes that can start nothing are one
// each.
TEST(Text, RepairReplacesEachMaximalInvalidSubpart) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ascii", "BRCA1", "BRCA1"},
      {"empty", "", ""},
      {"valid two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation byte", "a\x80z", std::string("a") + R + "z"},
      {"two continuation bytes", "\x80\xBF", std::string(R) + R},
      {"truncated three-byte sequence", "\xE2\x82z", std::string(R) + "z"},
      {"truncated four-byte sequence at the end", "x\xF0\x9F\x98", std::string("x") + R},
      {"overlong two-byte lead", "\xC0\xAF", std::string(R) + R},
      {"overlong three-byte form", "\xE0\x80\xAF", std::string(R) + R + R},
      {"surrogate", "\xED\xA0\x80", std::string(R) + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::string(R) + R + R + R},
      {"bytes that start nothing", "\xF5\xFF", std::string(R) + R},
      {"lead byte followed by ascii", "\xC3(", std::string(R) + "("},
      {"valid after a truncated one", "\xE2\x82\xE2\x82\xAC", std::string(R) + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_replace_invalid(c.in), c.out) << c.name;
    EXPECT_TRUE(utf8_valid(utf8_replace_invalid(c.in))) << c.name;
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out) << c.name;
  }
}

TEST(Text, CaseAndComparisonAreAsciiOnly) {
  EXPECT_EQ(lower("Content-TYPE 1"), "content-type 1");
  EXPECT_EQ(upper("chr1_gl000191"), "CHR1_GL000191");
  // Bytes above ASCII (here a UTF-8 "É") are left alone whatever the locale says.
  EXPECT_EQ(lower("\xC3\x89X"), "\xC3\x89x");
  EXPECT_EQ(upper("\xC3\xA9x"), "\xC3\xA9X");
  EXPECT_TRUE(iequals("User-Agent", "user-agent"));
  EXPECT_TRUE(iequals("", ""));
  EXPECT_FALSE(iequals("User-Agent", "User-Agent "));
  EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(iequals("a[", "A{"));  // '[' and '{' differ by the case bit but are not letters
}

TEST(Text, TrimRemovesAsciiWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\r\n\f\vx y\r\n"), "x y");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\xC2\xA0x"), "\xC2\xA0x");  // no-break space is not ASCII white space
  EXPECT_EQ(trim_if("--x-", [](char c) { return c == '-'; }), "x");
}

}  // namespace
}  // namespace kesto::text
