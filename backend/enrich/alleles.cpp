/*
 * Brings genotypes that differ in notation, letter case or strand into forms that can be compared.
 * A source's notation and the user's genotype, turned to the marker's strand, both end in the same
 * sorted text, so a plain string comparison matches them; a separate count works on single letters
 * against a reference and an alternate allele. The functions share no state and report unusable
 * input through an empty result.
 */
#include "enrich/alleles.h"

#include <algorithm>

#include "text.h"

namespace kesto::enrich {
namespace {

bool is_allele_letter(char c) {
  switch (c) {
    case 'A':
    case 'C':
    case 'G':
    case 'T':
    case 'D':
    case 'I':
    case '-':
      return true;
    default:
      return false;
  }
}

// Byte order puts "-" before the letters, so "(AT;-)" and "(-;AT)" both give "-;AT".
std::string joined(std::vector<std::string> alleles) {
  std::sort(alleles.begin(), alleles.end());
  std::string out;
  for (const auto& a : alleles) {
    if (!out.empty()) out += ';';
    out += a;
  }
  return out;
}

}  // namespace

std::vector<char> genotype_alleles(std::string_view genotype) {
  std::vector<char> out;
  for (char c : genotype) {
    if (c == ';' || c == ' ') continue;
    out.push_back(text::to_upper(c));
  }
  return out;
}

char complement(char allele) {
  switch (text::to_upper(allele)) {
    case 'A':
      return 'T';
    case 'T':
      return 'A';
    case 'C':
      return 'G';
    case 'G':
      return 'C';
    default:
      return text::to_upper(allele);
  }
}

std::string allele_key(std::string_view notation) {
  std::string_view t = text::trim(notation);
  // The size test has to come first: front and back of an empty view are undefined.
  if (t.size() >= 2 && t.front() == '(' && t.back() == ')')
    t = text::trim(t.substr(1, t.size() - 2));
  const std::string upper = text::upper(t);
  std::vector<std::string> alleles;
  if (upper.find_first_of(";/") != std::string::npos) {
    // Separated alleles, each one or more letters ("(-;CT)" for an insertion).
    std::size_t start = 0;
    while (true) {
      auto sep = upper.find_first_of(";/", start);
      std::string_view piece = text::trim(std::string_view(upper).substr(
          start, sep == std::string::npos ? std::string::npos : sep - start));
      // One empty piece rejects the whole notation, so "(C;)" does not pass for the single call
      // "C".
      if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_allele_letter)) return {};
      alleles.emplace_back(piece);
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
  } else {
    // Letters written together: one allele each ("CT", or "A" for a single call).
    for (char c : upper) {
      if (!is_allele_letter(c)) return {};
      alleles.emplace_back(1, c);
    }
  }
  return joined(std::move(alleles));
}

std::optional<OrientedGenotype> snpedia_orientation(std::string_view genotype,
                                                    std::string_view stabilized_orientation) {
  std::vector<char> alleles = genotype_alleles(genotype);
  if (alleles.empty()) return std::nullopt;
  const bool minus = text::lower(text::trim(stabilized_orientation)) == "minus";
  OrientedGenotype out;
  std::vector<std::string> letters;
  for (char a : alleles) {
    // The letters are upper-case already, so a difference after this can only come from
    // complementing.
    const char turned = minus ? complement(a) : a;
    // Each base changes, even where the sorted result reads the same (an A/T heterozygote).
    if (turned != a) out.flipped = true;
    letters.emplace_back(1, turned);
  }
  out.alleles = joined(std::move(letters));
  return out;
}

std::optional<int> alt_copies(std::string_view genotype, std::string_view ref,
                              std::string_view alt) {
  const std::string r = text::upper(text::trim(ref));
  const std::string a = text::upper(text::trim(alt));
  if (r.empty() || a.empty()) return std::nullopt;
  std::vector<char> alleles = genotype_alleles(genotype);
  if (alleles.empty()) return std::nullopt;
  int copies = 0;
  // Each allele is one letter here, so a longer `ref` or `alt` matches none: "C;T" with ref "CT"
  // and alt "C" counts the C, then gives nullopt at the T.
  for (char c : alleles) {
    const std::string one(1, c);
    if (one == a)
      ++copies;
    else if (one != r)
      return std::nullopt;
  }
  return copies;
}

}  // namespace kesto::enrich
