// kesto-genome-gen: writes a synthetic raw-data export (or a synthetic refGene table) to a file,
// for browser tests that need an upload file and for benchmarks. Deterministic from the seed.
//
//   kesto-genome-gen [--format 23andme|ancestrydna] [--markers N] [--seed S] [--sex male|female]
//                    [--crlf] -o FILE
//   kesto-genome-gen --refgene N [--seed S] -o FILE.txt.gz
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "genome_gen.h"

namespace {

// Returns the exit code for a bad command line, so main can return the call directly; failures
// while generating or writing give 1 instead.
int usage() {
  std::fprintf(stderr,
               "usage: kesto-genome-gen [--format 23andme|ancestrydna] [--markers N] [--seed S]\n"
               "                        [--sex male|female] [--crlf] -o FILE\n"
               "       kesto-genome-gen --refgene TRANSCRIPTS [--seed S] -o FILE.txt.gz\n");
  return 2;
}

// Accepts the text only if the number reaches its end: "12" passes, while "12x" and an empty
// string fail.
bool parse_count(const char* text, unsigned long long& out) {
  char* end = nullptr;
  out = std::strtoull(text, &end, 10);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  kesto::testing::ExportOptions options;
  std::string output;
  unsigned long long refgene = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option. At
    // the end of the list it gives nullptr, the branch condition fails, and the final else prints
    // the usage.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    unsigned long long n = 0;
    if (arg == "--format" && (v = value())) {
      std::string_view f = v;
      if (f == "23andme") {
        options.layout = kesto::testing::ExportLayout::twenty_three_and_me;
      } else if (f == "ancestrydna") {
        options.layout = kesto::testing::ExportLayout::ancestry_dna;
      } else {
        return usage();
      }
    } else if (arg == "--markers" && (v = value()) && parse_count(v, n)) {
      options.markers = n;
    } else if (arg == "--seed" && (v = value()) && parse_count(v, n)) {
      options.seed = n;
    } else if (arg == "--sex" && (v = value())) {
      std::string_view s = v;
      if (s != "male" && s != "female") return usage();
      options.male = s == "male";
    } else if (arg == "--crlf") {
      options.line_ending = "\r\n";
    } else if (arg == "--refgene" && (v = value()) && parse_count(v, n) && n > 0) {
      // Zero is refused above because refgene == 0 means that an export is wanted.
      refgene = n;
    } else if (arg == "-o" && (v = value())) {
      output = v;
    } else {
      return usage();
    }
  }
  if (output.empty()) return usage();
  try {
    // The table uses only the count and the seed; format, markers, sex and line ending are
    // accepted but have no effect on it. Option order does not matter, since generation starts
    // after all arguments are parsed.
    if (refgene > 0) {
      kesto::testing::write_file(
          output,
          kesto::testing::gzip_text(kesto::testing::generate_refgene_table(refgene, options.seed)));
    } else {
      kesto::testing::write_file(output, kesto::testing::generate_export(options));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kesto-genome-gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
