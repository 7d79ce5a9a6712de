/*
 * Builds zip and gzip data in memory for tests. For each zip member it appends a local header and
 * body to the output and collects a matching directory record, then writes the directory and the
 * end record behind them all. Deflated content is pulled piece by piece, so a huge run of zeros
 * never exists uncompressed. Sizes, offsets and the member count go into plain 32-bit and 16-bit
 * fields and must fit there.
 */
#include "archive_gen.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace kesto::testing {
namespace {

// Compresses what `next` hands out (an empty piece ends the input) with the given window bits:
// -15 raw deflate (zip), 31 gzip.
std::string deflate_pieces(int window_bits, const std::function<std::string_view()>& next,
                           std::uint32_t& crc, std::size_t& total) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  char buf[1 << 16];
  crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  total = 0;
  int rc = Z_OK;
  for (;;) {
    std::string_view piece = next();
    // An empty piece is the only end signal, so a source must not return one while it still has
    // data.
    const int flush = piece.empty() ? Z_FINISH : Z_NO_FLUSH;
    // (crc32 with a null buffer answers the initial value, so the empty end piece stays out.)
    if (!piece.empty())
      crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(piece.data()),
                                             static_cast<uInt>(piece.size())));
    total += piece.size();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs.avail_in = static_cast<uInt>(piece.size());
    // A completely filled buffer means that deflate may hold more output, so it is called again
    // until some room is left.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    if (flush == Z_FINISH) break;
  }
  // Freed before the check, so that a failure does not leak zlib's state.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// The member's bytes: `data`, then `zeros` zero bytes a megabyte at a time.
std::function<std::string_view()> pieces_of(const ZipMember& m) {
  // Starts as true for empty data, since an empty first piece would end the input before the
  // zeros. The state is shared because std::function may copy the lambda. The member is held by
  // reference and must outlive the result.
  auto data_done = std::make_shared<bool>(m.data.empty());
  auto left = std::make_shared<std::size_t>(m.zeros);
  auto block = std::make_shared<std::string>(std::min<std::size_t>(m.zeros, 1 << 20), '\0');
  return [&m, data_done, left, block]() -> std::string_view {
    if (!*data_done) {
      *data_done = true;
      return m.data;
    }
    // One block serves all the zeros: 2500000 of them come out as 1048576, 1048576 and 402848,
    // then an empty piece.
    const std::size_t n = std::min(*left, block->size());
    *left -= n;
    return std::string_view(*block).substr(0, n);
  };
}

void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

}  // namespace

std::string zip_archive(const std::vector<ZipMember>& members) {
  std::string out, central;
  for (const auto& m : members) {
    const bool folder = !m.name.empty() && m.name.back() == '/';
    std::uint32_t crc = 0;
    std::size_t size = 0;
    std::string body;
    const bool deflated = m.deflate && !folder;
    if (deflated) {
      body = deflate_pieces(-15, pieces_of(m), crc, size);
    } else {
      body = m.data;
      size = body.size();
      crc = static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0),
                                             reinterpret_cast<const Bytef*>(body.data()),
                                             static_cast<uInt>(body.size())));
    }
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    // Only the flag is set; the body is not encrypted.
    const std::uint32_t flags = m.encrypted_flag ? 1 : 0;
    const std::uint32_t method = deflated ? 8 : 0;
    // The local header and the directory record share this run of fields in the same order, so
    // writing both here keeps them in agreement.
    auto common = [&](std::string& s) {
      put16(s, 20);  // version needed
      put16(s, flags);
      put16(s, method);
      put16(s, 0);       // time
      // Years count from 1980: 44 << 9, month 1 << 5 and day 1 add up to 0x5821.
      put16(s, 0x5821);  // date: 2024-01-01
      put32(s, crc);
      put32(s, static_cast<std::uint32_t>(body.size()));
      put32(s, static_cast<std::uint32_t>(size));
      put16(s, static_cast<std::uint32_t>(m.name.size()));
      put16(s, 0);  // extra
    };
    put32(out, 0x04034b50);
    common(out);
    out += m.name;
    out += body;

    put32(central, 0x02014b50);
    put16(central, (3u << 8) | 20);  // made by: Unix
    common(central);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // Because the record says Unix, the upper half holds the file mode: a directory with 0755 or a
    // regular file with 0644. 0x10 is the DOS directory bit.
    put32(central, folder ? ((040755u << 16) | 0x10) : (0100644u << 16));
    put32(central, offset);
    central += m.name;
  }
  // Taken before the directory is appended, as the end record needs its starting position.
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size()));
  put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// Window bits 31 make zlib write the gzip header and trailer itself, so crc and size are only
// there to satisfy the call. Zero bytes requested still give a complete, empty gzip stream.
std::string gzip_zeros(std::size_t zeros) {
  ZipMember m;
  m.zeros = zeros;
  std::uint32_t crc = 0;
  std::size_t size = 0;
  return deflate_pieces(31, pieces_of(m), crc, size);
}

}  // namespace kesto::testing
