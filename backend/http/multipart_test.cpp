/*
 * Tests for the multipart parser: reading the boundary out of a content type, splitting a body
 * into parts, and refusing malformed bodies. The literals spell out each CRLF because the framing
 * depends on it.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

namespace kesto::http {
namespace {

// The second header mixes letter case and quotes a boundary holding a space and a semicolon, so
// cutting at each semicolon would truncate it.
TEST(Multipart, BoundaryFromContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b;c\""), "a b;c");
  EXPECT_FALSE(multipart_boundary("application/json").has_value());
  EXPECT_FALSE(multipart_boundary("multipart/form-data").has_value());
}

TEST(Multipart, PartsPointIntoTheBody) {
  // The parts are views into this string, so it must outlive them. "--XY not the end" starts like
  // the delimiter "--XYZ" but has to stay file data.
  std::string body =
      "--XYZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"genome; v2.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nrs1\t1\t100\tAA\r\n--XY not the end\r\n"
      "--XYZ--\r\n";
  auto parts = parse_multipart(body, "XYZ");
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "note");
  EXPECT_FALSE((*parts)[0].filename.has_value());
  EXPECT_EQ((*parts)[0].data, "hello");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename, "genome; v2.txt");
  EXPECT_EQ((*parts)[1].content_type, "text/plain");
  EXPECT_EQ((*parts)[1].data, "rs1\t1\t100\tAA\r\n--XY not the end");
  EXPECT_GE((*parts)[1].data.data(), body.data());
  EXPECT_LT((*parts)[1].data.data(), body.data() + body.size());
}

TEST(Multipart, EmptyFilenameAndMalformedBodies) {
  auto parts = parse_multipart(
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n\r\n--b--", "b");
  ASSERT_TRUE(parts.has_value());
  // An empty filename is still a filename, unlike the absent one of a plain field.
  EXPECT_EQ((*parts)[0].filename, "");
  EXPECT_EQ((*parts)[0].data, "");
  EXPECT_FALSE(parse_multipart("no delimiter at all", "b").has_value());
  EXPECT_FALSE(
      parse_multipart("--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nunterminated", "b")
          .has_value());
  // An empty body may be a view without storage (found by fuzzing: memmem was handed a null
  // pointer).
  EXPECT_FALSE(parse_multipart(std::string_view(), "b").has_value());
}

}  // namespace
}  // namespace kesto::http
