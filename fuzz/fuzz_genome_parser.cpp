// Raw-data exports of every vendor, through format detection and through each vendor's reader.
#include <cstdint>
#include <string_view>

#include "parser/genes.h"
#include "parser/genome_parser.h"
#include "text.h"

// Runs one input through format detection by parse_genome and then through each vendor reader
// directly, so a reader is exercised even where detection would have chosen another. The readers
// share the text after its UTF-8 repair, while the two helpers at the end get the raw bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const kesto::parser::GeneLookup no_index =
      kesto::parser::fallback_gene;  // the built-in list only
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  std::string repaired;
  std::string_view text = raw;
  if (!kesto::text::utf8_valid(text)) {
    repaired = kesto::text::utf8_replace_invalid(text);
    text = repaired;
  }
  auto parsed = kesto::parser::parse_genome(text, no_index);
  // A parse either refuses the text or yields variants; a result with both aborts the run.
  if (!parsed.refusal.empty() && !parsed.variants.empty()) __builtin_trap();
  std::size_t count = 0;
  auto sink = [&](kesto::store::Variant&&) { ++count; };
  kesto::parser::parse_23andme(text, no_index, sink);
  kesto::parser::parse_ancestrydna(text, no_index, sink);
  kesto::parser::parse_vendor_csv(text, no_index, sink);
  kesto::parser::parse_livingdna(text, no_index, sink);
  (void)kesto::parser::parse_vcf(text, no_index, sink);
  (void)kesto::parser::looks_like_export(raw.substr(0, 64 * 1024));
  (void)kesto::parser::describe_unsupported(raw);
  return 0;
}
