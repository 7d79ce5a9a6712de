/*
 * Runs parse_announcement over a table of accepted and refused lines, covering trimming, the sign,
 * the port range and malformed bytes.
 */
#include "announcement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kesto::desktop {
namespace {

struct Case {
  // A std::string rather than a C string, so that a line can contain a NUL: the last case passes
  // the length 14 to keep the NUL after "80".
  std::string line;
  // Empty means the line must be refused. Port 0 could not stand for that, because it is itself an
  // accepted value.
  std::optional<std::uint16_t> port;
};

TEST(Announcement, AcceptedAndRefusedLines) {
  const Case cases[] = {
      // accepted
      {"KESTO_PORT=8000", 8000},
      {"  KESTO_PORT=8000", 8000},
      {"KESTO_PORT=8000\r", 8000},
      {"KESTO_PORT=8000\r\n", 8000},
      {"KESTO_PORT=+8000", 8000},
      {"KESTO_PORT=0", 0},
      {"KESTO_PORT=65535", 65535},
      {"KESTO_PORT=0008000", 8000},
      {"\tKESTO_PORT=41234 \xC2\xA0", 41234},   // NO-BREAK SPACE is Unicode white space
      {"\xE2\x80\x83KESTO_PORT=41234", 41234},  // EM SPACE
      // refused
      {"KESTO_PORT=", std::nullopt},
      {"KESTO_PORT=-1", std::nullopt},
      {"KESTO_PORT=65536", std::nullopt},
      {"KESTO_PORT=99999999999999999999", std::nullopt},
      {"KESTO_PORT=80 00", std::nullopt},
      {"KESTO_PORT=8000x", std::nullopt},
      {"KESTO_PORT=+", std::nullopt},
      {"KESTO_PORT=++8000", std::nullopt},
      {"KESTO_PORT= 8000", std::nullopt},
      {"KESTO_PORT=\xEF\xBC\x98", std::nullopt},  // FULLWIDTH DIGIT EIGHT is not an ASCII digit
      {"kesto_port=8000", std::nullopt},
      {"log: KESTO_PORT=8000", std::nullopt},
      {"KESTO_PORT 8000", std::nullopt},
      {"", std::nullopt},
      {"\xFF\xFE\xFD", std::nullopt},
      {"KESTO_PORT=80\xFF", std::nullopt},  // the bad byte becomes U+FFFD, not a digit
      {std::string("KESTO_PORT=80\0", 14) + "00", std::nullopt},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the printed line tells which case failed.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_announcement(c.line), c.port) << "line: \"" << c.line << "\"";
  }
}

}  // namespace
}  // namespace kesto::desktop
