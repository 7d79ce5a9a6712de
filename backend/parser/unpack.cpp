// The one place that reads archives (libarchive).
#include "parser/unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

#include "parser/genome_parser.h"

namespace kesto::parser {
namespace {

// How much of a zip member is read to tell whether it is an export: far more than the comment
// header of any export, far less than the export itself.
constexpr std::size_t SNIFF_BYTES = 64u << 10;
constexpr std::size_t BLOCK_BYTES = 1u << 20;
// Members looked at in one archive; a download holds one to a few.
constexpr int MAX_MEMBERS = 1000;

constexpr const char* TOO_LARGE = "unpacked file too large (>100MB)";
constexpr const char* NO_EXPORT =
    "The zip file holds no raw-data export: none of the files inside is a 23andMe, AncestryDNA, "
    "MyHeritage, FamilyTreeDNA, LivingDNA or VCF genotype file.";
constexpr const char* ENCRYPTED =
    "The zip file is password-protected; open it with its password and import the raw-data file "
    "inside.";
constexpr const char* OFFICE =
    "This is an Office document (such as an Excel workbook), not a raw-data export; import the "
    "raw-data file from your testing service instead.";

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string bomb_message(const UnpackLimits& limits) {
  return "compressed file refused: it unpacks to more than " + std::to_string(limits.max_ratio) +
         " times its size, which no raw-data export does";
}

std::string unreadable_message(Packing packing) {
  return std::string(packing == Packing::zip ? "The zip file" : "The gzip file") +
         " could not be read; it may be damaged or incomplete. Download it again and import the "
         "new copy.";
}

Unpacked fail(UnpackFailure failure, std::string message) {
  Unpacked out;
  out.failure = failure;
  out.message = std::move(message);
  return out;
}

// Reads the current member's data onto the end of `out` until it ends or `out` holds `stop_at`
// bytes, counting every decompressed byte in `produced` against the limits.
class Reader {
 public:
  Reader(archive* a, std::size_t compressed, const UnpackLimits& limits, Packing packing)
      : a_(a),
        compressed_(std::max<std::size_t>(compressed, 1)),
        limits_(limits),
        packing_(packing) {}

  // True at the end of the member or at `stop_at`; false with `failure` set otherwise.
  bool read(std::string& out, std::size_t stop_at, Unpacked& failure) {
    while (out.size() < stop_at) {
      const std::size_t old = out.size();
      const std::size_t want = std::min(BLOCK_BYTES, stop_at - old);
      out.resize(old + want);
      const la_ssize_t n = archive_read_data(a_, out.data() + old, want);
      if (n < 0) {
        out.resize(old);
        failure = fail(UnpackFailure::unreadable, unreadable_message(packing_));
        return false;
      }
      out.resize(old + static_cast<std::size_t>(n));
      produced_ += static_cast<std::size_t>(n);
      if (produced_ > limits_.ratio_floor && produced_ / compressed_ >= limits_.max_ratio) {
        failure = fail(UnpackFailure::bomb, bomb_message(limits_));
        return false;
      }
      if (out.size() > limits_.max_bytes) {
        failure = fail(UnpackFailure::too_large, TOO_LARGE);
        return false;
      }
      if (n == 0) return true;
    }
    return true;
  }

 private:
  archive* a_;
  std::size_t compressed_;
  const UnpackLimits& limits_;
  Packing packing_;
  std::size_t produced_ = 0;
};

// Files in a zip archive that are never an export: folders' metadata written by macOS.
bool passed_over(std::string_view name) {
  if (name.substr(0, 9) == "__MACOSX/") return true;
  const std::size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return base.substr(0, 2) == "._" || base == ".DS_Store";
}

Unpacked unpack_gzip(archive* a, std::string_view bytes, const UnpackLimits& limits) {
  archive_entry* entry = nullptr;
  // The raw reader takes any bytes; a stream too short for the gzip filter would come out as it is.
  if (archive_read_next_header(a, &entry) != ARCHIVE_OK ||
      archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP)
    return fail(UnpackFailure::unreadable, unreadable_message(Packing::gzip));
  Reader reader(a, bytes.size(), limits, Packing::gzip);
  Unpacked out;
  Unpacked failure;
  // Deflate rarely shrinks text below a quarter; start there and let the string grow.
  out.text.reserve(std::min(limits.max_bytes + 1, bytes.size() * 4));
  if (!reader.read(out.text, limits.max_bytes + 1, failure)) return failure;
  return out;
}

Unpacked unpack_zip(archive* a, std::string_view bytes, const UnpackLimits& limits) {
  Reader reader(a, bytes.size(), limits, Packing::zip);
  bool encrypted = false, office = false;
  Unpacked failure;
  for (int members = 0; members < MAX_MEMBERS; ++members) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(UnpackFailure::unreadable, unreadable_message(Packing::zip));
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* path = archive_entry_pathname(entry);
    const std::string_view name = path == nullptr ? std::string_view() : path;
    if (name == "[Content_Types].xml") office = true;
    if (passed_over(name)) continue;
    if (archive_entry_is_encrypted(entry)) {
      encrypted = true;
      continue;
    }
    Unpacked out;
    if (!reader.read(out.text, SNIFF_BYTES, failure)) return failure;
    if (!looks_like_export(out.text)) continue;  // the next header skips the rest
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      const auto size = static_cast<std::size_t>(archive_entry_size(entry));
      // The declared size is only a hint: never reserve beyond what the limits let through.
      out.text.reserve(std::min({size, limits.max_bytes + 1, bytes.size() * limits.max_ratio}));
    }
    if (!reader.read(out.text, limits.max_bytes + 1, failure)) return failure;
    return out;
  }
  if (office) return fail(UnpackFailure::no_export, OFFICE);
  return fail(UnpackFailure::no_export, encrypted ? ENCRYPTED : NO_EXPORT);
}

}  // namespace

Packing packing_of(std::string_view bytes) {
  if (bytes.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K' &&
      ((bytes[2] == '\x03' && bytes[3] == '\x04') || (bytes[2] == '\x05' && bytes[3] == '\x06')))
    return Packing::zip;
  if (bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b') return Packing::gzip;
  return Packing::none;
}

Unpacked unpack_upload(std::string_view bytes, Packing packing, const UnpackLimits& limits) {
  ArchivePtr a(archive_read_new());
  if (!a) return fail(UnpackFailure::unreadable, unreadable_message(packing));
  if (packing == Packing::zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_raw(a.get());
  }
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(UnpackFailure::unreadable, unreadable_message(packing));
  return packing == Packing::zip ? unpack_zip(a.get(), bytes, limits)
                                 : unpack_gzip(a.get(), bytes, limits);
}

}  // namespace kesto::parser
