/*
 * Turns four compile-time marker tables and a gene map into the list of `store::Variant` rows for
 * one sex. `generate_reference_rows` walks the tables in a fixed order, takes the one-letter or
 * two-letter X genotype according to the sex, and leaves the Y table out unless the sex is male.
 * Autosomal and X markers get their gene through a lookup by rsid, while Y and mitochondrial rows
 * are built without one. The tables are constant and nothing else is shared, so calls do not
 * affect each other and need no set-up.
 */
#include "parser/reference.h"

#include <iterator>
#include <optional>
#include <string>

namespace kesto::parser {
namespace {

// Carries its own chromosome because the table mixes all the autosomes; the other marker structs
// leave it out, and the loop that reads them supplies it. The views point at string literals,
// which live as long as the program.
struct AutosomalMarker {
  std::string_view rsid;
  std::string_view chrom;
  std::int64_t position;
  std::string_view genotype;
};

// Holds both genotypes side by side so that one table serves either sex: rs6323 is "GG" in a
// female row and "G" in a male one. The two fields have the same type, so swapping them in an
// entry would still compile.
struct XMarker {
  std::string_view rsid;
  std::int64_t position;
  std::string_view female;
  std::string_view male;
};

// Shared by the Y and the mitochondrial tables. An entry does not say which of the two it belongs
// to, so a marker placed in the wrong table would be given the wrong chromosome.
struct HaploidMarker {
  std::string_view rsid;
  std::int64_t position;
  std::string_view genotype;
};

// Ties a gene to a marker by rsid and not by table index, so the marker tables can be reordered
// without touching the map.
struct GeneOf {
  std::string_view rsid;
  std::string_view gene;
};

// Genotypes as written: two letters without a separator, one for haploid calls. DD (ACE
// insertion/deletion) and LL (SLC6A4 long allele) are outside the upload alphabet on purpose.
constexpr AutosomalMarker AUTOSOMAL[] = {
    {"rs429358", "19", 45411941, "CT"},   {"rs7412", "19", 45412079, "CC"},
    {"rs1801133", "1", 11856378, "CC"},   {"rs1801131", "1", 11854476, "AA"},
    {"rs4680", "22", 19951271, "GG"},     {"rs1815739", "11", 66560624, "CC"},
    {"rs9939609", "16", 53820527, "TT"},  {"rs1421085", "16", 53800954, "CC"},
    {"rs4988235", "2", 136608646, "GG"},  {"rs182549", "2", 136616754, "CC"},
    {"rs6265", "11", 27679916, "CC"},     {"rs2802292", "6", 108980888, "GG"},
    {"rs13217795", "6", 108999514, "CC"}, {"rs4341", "17", 61565891, "CC"},
    {"rs1799752", "17", 61565892, "DD"},  {"rs6195", "5", 143413770, "GG"},
    {"rs4244285", "10", 96521657, "GG"},  {"rs4986893", "10", 96612495, "GG"},
    {"rs12248560", "10", 96521657, "CC"}, {"rs1065852", "22", 42524947, "CC"},
    {"rs3892097", "22", 42524946, "CC"},  {"rs5030867", "22", 42525911, "CC"},
    {"rs762551", "15", 75041917, "AA"},   {"rs9923231", "16", 31093557, "CC"},
    {"rs25531", "17", 28521814, "AA"},    {"rs4795541", "17", 28524476, "LL"},
    {"rs1800497", "11", 113270828, "CC"}, {"rs6277", "11", 113411336, "CC"},
    {"rs3758653", "11", 636434, "CC"},    {"rs1801260", "4", 56294528, "CC"},
    {"rs4864548", "4", 56313736, "GG"},   {"rs1801282", "3", 12393125, "CC"},
    {"rs7903146", "10", 114758349, "CC"}, {"rs12255372", "10", 114830011, "GG"},
    {"rs562556", "1", 55505599, "GG"},    {"rs11591147", "1", 55505647, "GG"},
    {"rs688", "19", 11202306, "TT"},      {"rs5925", "19", 11224306, "CC"},
    {"rs2228570", "12", 48272895, "CC"},  {"rs1544410", "12", 48239835, "CC"},
    {"rs731236", "12", 48272878, "AA"},   {"rs2395029", "6", 31431780, "GG"},
    {"rs1805007", "16", 89919709, "CC"},  {"rs1805008", "16", 89920138, "CC"},
    {"rs6025", "1", 169519049, "GG"},     {"rs1799963", "11", 46761055, "GG"},
    {"rs1800795", "7", 22766645, "GG"},   {"rs1800629", "6", 31543031, "GG"},
    {"rs2241766", "3", 186842280, "TT"},  {"rs1501299", "3", 186853453, "GG"},
    {"rs1042713", "5", 148206440, "GG"},  {"rs1042714", "5", 148206453, "CC"},
    {"rs1799983", "7", 150696111, "GG"},  {"rs1695", "11", 67352689, "AA"},
    {"rs1799930", "8", 18257854, "GG"},   {"rs1208", "8", 18260645, "AA"},
    {"rs701848", "10", 89692905, "CC"},   {"rs1042522", "17", 7579472, "GG"},
    {"rs144848", "13", 32972626, "CC"},   {"rs1367117", "2", 21229478, "AA"},
    {"rs10830963", "11", 92313232, "CC"}, {"rs4607517", "7", 44232014, "AA"},
    {"rs5219", "11", 17408630, "TT"},     {"rs5400", "3", 172198188, "TT"},
    {"rs4148323", "2", 234668879, "GG"},  {"rs1800562", "6", 26093141, "GG"},
    {"rs1799945", "6", 26091179, "CC"},   {"rs28929474", "14", 94843917, "CC"},
    {"rs28933981", "18", 29172836, "CC"}, {"rs35767", "12", 102791440, "CC"},
    {"rs767870", "12", 2059411, "TT"},    {"rs708272", "16", 56994528, "AA"},
    {"rs1800775", "16", 57017460, "CC"},  {"rs1800588", "15", 58723675, "CC"},
    {"rs328", "8", 19819724, "CC"},       {"rs285", "8", 19785038, "TT"},
    {"rs2230806", "9", 107579885, "GG"},  {"rs662", "7", 94937446, "AA"},
    {"rs854560", "7", 94946084, "TT"},    {"rs671", "12", 112241766, "GG"},
    {"rs1229984", "4", 100239319, "GG"},  {"rs3813867", "10", 135340599, "CC"},
    {"rs4149056", "12", 21331549, "TT"},  {"rs3918290", "1", 97915614, "CC"},
    {"rs1142345", "6", 18143955, "TT"},   {"rs1800460", "6", 18130918, "CC"},
    {"rs7668258", "4", 69883541, "CC"},   {"rs1799971", "6", 154360797, "AA"},
    {"rs1042615", "12", 63541697, "CC"},  {"rs53576", "3", 8805313, "GG"},
    {"rs9786154", "6", 26250918, "CC"},
};

// Table order is row order: these entries follow the 91 autosomal ones, so rs6323 comes out at
// index 91 for either sex.
constexpr XMarker X_MARKERS[] = {
    {"rs6323", 43505202, "GG", "G"},     {"rs1137070", 43506202, "TT", "T"},
    {"rs9332964", 66765934, "CC", "C"},  {"rs2239464", 153295768, "CC", "C"},
    {"rs1050828", 154535587, "CC", "C"}, {"rs1050829", 154536002, "TT", "T"},
    {"rs6048", 138612888, "CC", "C"},    {"rs2107459", 73068832, "AA", "A"},
};

// Read for a male only. The first entry lands at index 99, after 91 autosomal and 8 X rows.
constexpr HaploidMarker Y_MARKERS[] = {
    {"rs9786522", 2655180, "A"},   {"rs2032651", 2728456, "C"},   {"rs2032659", 9497366, "A"},
    {"rs13304168", 14899746, "G"}, {"rs17250735", 15472842, "A"}, {"rs9341278", 21463468, "C"},
};

// Added for either sex as the last three rows, in this order and not by position: 7028, 16519,
// 11719.
constexpr HaploidMarker MT_MARKERS[] = {
    {"rs28357980", 7028, "C"},
    {"rs2853826", 16519, "C"},
    {"rs28358280", 11719, "G"},
};

// Gene of every autosomal and X marker; Y and mitochondrial markers have none.
constexpr GeneOf GENE_MAP[] = {
    {"rs429358", "APOE"},      {"rs7412", "APOE"},         {"rs1801133", "MTHFR"},
    {"rs1801131", "MTHFR"},    {"rs4680", "COMT"},         {"rs1815739", "ACTN3"},
    {"rs9939609", "FTO"},      {"rs1421085", "FTO"},       {"rs4988235", "MCM6"},
    {"rs182549", "MCM6"},      {"rs6265", "BDNF"},         {"rs2802292", "FOXO3"},
    {"rs13217795", "FOXO3"},   {"rs4341", "ACE"},          {"rs1799752", "ACE"},
    {"rs6195", "NR3C1"},       {"rs4244285", "CYP2C19"},   {"rs4986893", "CYP2C19"},
    {"rs12248560", "CYP2C19"}, {"rs1065852", "CYP2D6"},    {"rs3892097", "CYP2D6"},
    {"rs5030867", "CYP2D6"},   {"rs762551", "CYP1A2"},     {"rs9923231", "VKORC1"},
    {"rs25531", "SLC6A4"},     {"rs4795541", "SLC6A4"},    {"rs1800497", "ANKK1"},
    {"rs6277", "DRD2"},        {"rs3758653", "DRD4"},      {"rs1801260", "CLOCK"},
    {"rs4864548", "CLOCK"},    {"rs1801282", "PPARG"},     {"rs7903146", "TCF7L2"},
    {"rs12255372", "TCF7L2"},  {"rs562556", "PCSK9"},      {"rs11591147", "PCSK9"},
    {"rs688", "LDLR"},         {"rs5925", "LDLR"},         {"rs2228570", "VDR"},
    {"rs1544410", "VDR"},      {"rs731236", "VDR"},        {"rs2395029", "HLA-B"},
    {"rs1805007", "MC1R"},     {"rs1805008", "MC1R"},      {"rs6025", "F5"},
    {"rs1799963", "F2"},       {"rs1800795", "IL6"},       {"rs1800629", "TNF"},
    {"rs2241766", "ADIPOQ"},   {"rs1501299", "ADIPOQ"},    {"rs1042713", "ADRB2"},
    {"rs1042714", "ADRB2"},    {"rs1799983", "NOS3"},      {"rs1695", "GSTP1"},
    {"rs1799930", "NAT2"},     {"rs1208", "NAT2"},         {"rs701848", "PTEN"},
    {"rs1042522", "TP53"},     {"rs144848", "BRCA2"},      {"rs1367117", "APOB"},
    {"rs10830963", "MTNR1B"},  {"rs4607517", "GCK"},       {"rs5219", "KCNJ11"},
    {"rs5400", "SLC2A2"},      {"rs4148323", "UGT1A1"},    {"rs1800562", "HFE"},
    {"rs1799945", "HFE"},      {"rs28929474", "SERPINA1"}, {"rs28933981", "TTR"},
    {"rs35767", "IGF1"},       {"rs767870", "ADIPOR2"},    {"rs708272", "CETP"},
    {"rs1800775", "CETP"},     {"rs1800588", "LIPC"},      {"rs328", "LPL"},
    {"rs285", "LPL"},          {"rs2230806", "ABCA1"},     {"rs662", "PON1"},
    {"rs854560", "PON1"},      {"rs671", "ALDH2"},         {"rs1229984", "ADH1B"},
    {"rs3813867", "CYP2E1"},   {"rs4149056", "SLCO1B1"},   {"rs3918290", "DPYD"},
    {"rs1142345", "TPMT"},     {"rs1800460", "TPMT"},      {"rs7668258", "UGT2B7"},
    {"rs1799971", "OPRM1"},    {"rs1042615", "AVPR1A"},    {"rs53576", "OXTR"},
    {"rs9786154", "C6orf10"},  {"rs6323", "MAOA"},         {"rs1137070", "MAOA"},
    {"rs9332964", "AR"},       {"rs2239464", "MECP2"},     {"rs1050828", "G6PD"},
    {"rs1050829", "G6PD"},     {"rs6048", "F9"},           {"rs2107459", "XIST"},
};

// These checks stop the build when an entry is added or lost without the count being changed too.
// A new marker also shifts the row totals and the fixed indices that the tests expect.
static_assert(std::size(AUTOSOMAL) == 91);
static_assert(std::size(X_MARKERS) == 8);
static_assert(std::size(Y_MARKERS) == 6);
static_assert(std::size(MT_MARKERS) == 3);
// 99 is 91 autosomal plus 8 X markers, one gene entry for each. Only the number is checked here: a
// mistyped rsid in the map would still compile, and its marker would come out with no gene.
static_assert(std::size(GENE_MAP) == 99);

// Scans the map from the start and returns the first match, so a second entry for the same rsid
// would never be reached. An unknown rsid gives `nullopt` and not an error. A linear scan is
// enough for 99 entries looked up once per marker.
std::optional<std::string> gene_of(std::string_view rsid) {
  for (const auto& g : GENE_MAP)
    if (g.rsid == rsid) return std::string(g.gene);
  return std::nullopt;
}

// Copies the table's views into strings, so the finished row owns its text. The braces fill
// `store::Variant` by position, which ties this line to the order of that struct's fields. The
// genotype goes in without `normalize_genotype`, which would turn "CT" into "C;T" and drop both
// letters of "LL".
store::Variant row(std::string_view rsid, std::string_view chrom, std::int64_t position,
                   std::string_view genotype, std::optional<std::string> gene) {
  return store::Variant{std::string(rsid), std::string(chrom), position, std::string(genotype),
                        std::move(gene)};
}

}  // namespace

// Accepts any text as the sex: an empty or unknown value is not refused but yields the same rows
// as "female".
std::vector<store::Variant> generate_reference_rows(std::string_view sex) {
  // The view cannot be written through, so the case is changed in a copy.
  std::string lowered(sex);
  // Shifts ASCII capitals only, independent of the locale: 'M' is 77, and 77 - 65 + 97 = 109 is
  // 'm'. Other bytes stay as they are, so "MALE" matches below but " male" with a leading blank
  // does not.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool male = lowered == "male";

  std::vector<store::Variant> rows;
  // Room for the male total of 91 + 8 + 6 + 3 = 108, so the list never reallocates while it is
  // filled; for other values six places stay unused.
  rows.reserve(std::size(AUTOSOMAL) + std::size(X_MARKERS) + std::size(Y_MARKERS) +
               std::size(MT_MARKERS));
  // The order of the four loops is the order of the result, and callers can see it; nothing is
  // sorted afterwards.
  for (const auto& m : AUTOSOMAL)
    rows.push_back(row(m.rsid, m.chrom, m.position, m.genotype, gene_of(m.rsid)));
  // Both choices are views of the same type, so picking one copies no text; `row` makes the copy.
  for (const auto& m : X_MARKERS)
    rows.push_back(row(m.rsid, "X", m.position, male ? m.male : m.female, gene_of(m.rsid)));
  // The gene is given as `nullopt` outright, as the map has no entries for Y or mitochondrial
  // markers.
  if (male)
    for (const auto& m : Y_MARKERS)
      rows.push_back(row(m.rsid, "Y", m.position, m.genotype, std::nullopt));
  for (const auto& m : MT_MARKERS)
    rows.push_back(row(m.rsid, "MT", m.position, m.genotype, std::nullopt));
  return rows;
}

}  // namespace kesto::parser
