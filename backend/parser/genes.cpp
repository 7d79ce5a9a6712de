/*
 * Answers gene lookups from a fixed list of regions. On first use the list is split by chromosome
 * rank and sorted by start; a lookup then canonicalises the chromosome, picks its group by the
 * same rank and finds one candidate region by binary search.
 */
#include "parser/genes.h"

#include "parser/chromosome.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace kesto::parser {

// Each chrom must be a canonical "1".."22" or "X", because its rank is used unchecked as an array
// index in groups(). The size must match the entries as well: a spare slot would have an empty
// chrom, whose rank is -1.
const GeneRegion NOTABLE[41] = {
    {"19", 45409039, 45412650, "APOE"},    {"11", 27676441, 27743605, "BDNF"},
    {"22", 19929130, 19957498, "COMT"},    {"11", 113280317, 113346213, "DRD2"},
    {"X", 43515509, 43606068, "MAOA"},     {"1", 11845787, 11866160, "MTHFR"},
    {"2", 136545410, 136594750, "MCM6"},   {"16", 53737875, 54148215, "FTO"},
    {"19", 11200038, 11244496, "LDLR"},    {"10", 114710009, 114927437, "TCF7L2"},
    {"17", 61554422, 61575742, "ACE"},     {"11", 66546395, 66552601, "ACTN3"},
    {"4", 23792023, 24015288, "PPARGC1A"}, {"1", 115218401, 115274710, "AMPD1"},
    {"9", 137533156, 137736201, "COL5A1"}, {"6", 108881025, 109005976, "FOXO3"},
    {"13", 33590261, 33640313, "KLOTHO"},  {"5", 1253262, 1295184, "TERT"},
    {"3", 169482306, 169482848, "TERC"},   {"10", 69644427, 69678147, "SIRT1"},
    {"10", 96522463, 96612671, "CYP2C19"}, {"22", 42522500, 42526883, "CYP2D6"},
    {"16", 31102175, 31106868, "VKORC1"},  {"6", 18130918, 18258838, "TPMT"},
    {"1", 97543299, 98388615, "DPYD"},     {"6", 31322277, 31324989, "HLA-B"},
    {"19", 39733990, 39788264, "IFNL3"},   {"19", 39732304, 39737194, "IFNL4"},
    {"12", 56114139, 56124091, "VDR"},     {"7", 22766766, 22771621, "IL6"},
    {"9", 117704402, 117724935, "TLR4"},   {"3", 38139061, 38223529, "SCN5A"},
    {"11", 64575510, 64578761, "MEN1"},    {"17", 41196311, 41277500, "BRCA1"},
    {"13", 32889611, 32973805, "BRCA2"},   {"2", 47630108, 47710367, "MSH2"},
    {"3", 37034840, 37092337, "MLH1"},     {"17", 7565097, 7590856, "TP53"},
    {"11", 5246696, 5250625, "HBB"},       {"7", 117120017, 117308718, "CFTR"},
    {"4", 3076407, 3245687, "HTT"},
};

namespace {

// The list lies on 1..22 and X.
constexpr std::size_t FALLBACK_CHROMOSOMES = 23;

// The list grouped per chromosome and sorted by start, built once.
const std::array<std::vector<GeneRegion>, FALLBACK_CHROMOSOMES>& groups() {
  // A function-local static is initialised once even when several threads make the first call, and
  // is only read afterwards.
  static const std::array<std::vector<GeneRegion>, FALLBACK_CHROMOSOMES> built = [] {
    std::array<std::vector<GeneRegion>, FALLBACK_CHROMOSOMES> out;
    for (const auto& r : NOTABLE)
      out[static_cast<std::size_t>(chromosome_rank(r.chrom))].push_back(r);
    for (auto& g : out)
      std::stable_sort(g.begin(), g.end(),
                       [](const GeneRegion& a, const GeneRegion& b) { return a.start < b.start; });
    return out;
  }();
  return built;
}

}  // namespace

std::string_view fallback_gene(std::string_view chrom, std::int64_t position) {
  char buf[32];
  const std::size_t n = canonical_chromosome_into(chrom, buf, sizeof buf);
  // A code that is blank or longer than buf gives n = 0, hence rank -1 and no gene.
  const int slot = chromosome_rank(std::string_view(buf, n));
  // No region of the list lies on Y or MT.
  if (slot < 0 || slot >= static_cast<int>(FALLBACK_CHROMOSOMES)) return {};
  const auto& regions = groups()[static_cast<std::size_t>(slot)];
  // Finds the first region that starts after the position; the one before it is the candidate. On
  // "19", 39735000 lands on APOE and steps back to IFNL3, although IFNL4 covers that base too.
  auto it = std::upper_bound(regions.begin(), regions.end(), position,
                             [](std::int64_t p, const GeneRegion& r) { return p < r.start; });
  // Also catches a chromosome without regions, such as "8", where begin equals end.
  if (it == regions.begin()) return {};
  --it;
  return position <= it->end ? it->gene : std::string_view{};
}

}  // namespace kesto::parser
