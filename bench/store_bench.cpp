// Store figures on an export-sized genome (600,000 rows) in an encrypted store: first import,
// replacing import, listing pages at offsets 0 and 300,000, and the per-chromosome count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_util.h"
#include "settings.h"
#include "store/engine.h"
#include "store/repository.h"
#include "tempdir.h"

using namespace kesto;
using Clock = std::chrono::steady_clock;

namespace {

// Marker counts per chromosome roughly as a consumer array has them.
std::vector<store::Variant> export_sized_genome(std::size_t n, unsigned seed) {
  // Weights rather than percentages: they add up to 98.8, and each one is divided by that total
  // below. With n = 600,000, chromosome 1 gets 600000 * 7.9 / 98.8, cut to 47,975 rows.
  static const std::vector<std::pair<const char*, double>> chroms = {
      {"1", 7.9},  {"2", 7.7},  {"3", 6.4},  {"4", 5.9},  {"5", 5.7},  {"6", 6.4},  {"7", 5.4},
      {"8", 5.0},  {"9", 4.3},  {"10", 4.9}, {"11", 4.8}, {"12", 4.6}, {"13", 3.5}, {"14", 3.1},
      {"15", 3.0}, {"16", 3.1}, {"17", 2.9}, {"18", 2.8}, {"19", 2.1}, {"20", 2.4}, {"21", 1.4},
      {"22", 1.4}, {"X", 3.0},  {"Y", 0.6},  {"MT", 0.5}};
  // The caller's fixed seed makes one build generate the same rows on each run, so its figures
  // compare like with like.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> geno(0, 9);
  std::uniform_int_distribution<std::int64_t> id(1, 900000000);
  const char* genotypes[] = {"A;A", "A;G", "G;G", "C;C", "C;T", "T;T", "A;C", "G;T", "", "A;T"};
  std::vector<store::Variant> rows;
  rows.reserve(n);
  double total = 0;
  for (const auto& c : chroms) total += c.second;
  for (const auto& [chrom, share] : chroms) {
    // The cast rounds down, so the chromosomes together can end a few rows short of n; the loop
    // after this one makes up the difference.
    auto count = static_cast<std::size_t>(static_cast<double>(n) * share / total);
    std::int64_t pos = 10000;
    for (std::size_t i = 0; i < count && rows.size() < n; ++i) {
      // Steps of 50 to 4,049 keep positions strictly rising, and so distinct, within a chromosome.
      pos += 50 + static_cast<std::int64_t>(rng() % 4000);
      std::optional<std::string> gene;
      // About half the rows get one of 20,000 names, which puts a given name on roughly 15 of
      // 600,000 rows.
      if (rng() % 2 == 0) gene = "GENE" + std::to_string(rng() % 20000);
      rows.push_back({"rs" + std::to_string(id(rng)), chrom, pos, genotypes[geno(rng)], gene});
    }
  }
  // Tops the list up to exactly n. The ids stay distinct because rows.size() grows with each push.
  while (rows.size() < n)
    rows.push_back({"i" + std::to_string(5000000 + rows.size()), "1", 1, "A;A", std::nullopt});
  return rows;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Times each call of fn separately and returns the middle time, so one slow outlier does not shift
// the figure. runs must be at least 1; an even count gives the upper of the two middle values.
template <class Fn>
double median_ms(int runs, Fn&& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(ms_since(t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  // Both genomes are generated before any clock starts. The different seeds make the second import
  // bring in different rows, not the same ones again.
  auto rows = export_sized_genome(600000, 7);
  auto rows2 = export_sized_genome(600000, 8);
  store::init_db(dir / "db.sqlite", std::nullopt, std::string(64, '5'));

  auto t0 = Clock::now();
  store::replace_genome("first.txt", rows);
  double first = ms_since(t0);
  t0 = Clock::now();
  store::replace_genome("second.txt", rows2);
  double second = ms_since(t0);
  // The reads run after the second import, so they are timed against rows2.
  double page0 =
      median_ms(9, [] { store::list_variants_with_payload({.limit = 500, .offset = 0}); });
  double page300k =
      median_ms(9, [] { store::list_variants_with_payload({.limit = 500, .offset = 300000}); });
  double by_chrom = median_ms(9, [] { store::count_by_chrom(); });
  double annotated = median_ms(
      5, [] { store::list_variants_with_payload({.limit = 5000, .annotated_only = true}); });
  double by_gene =
      median_ms(5, [] { store::list_variants_with_payload({.limit = 500, .gene = "gene42"}); });
  bench::Report report;
  // Each import is timed once, since only one can be the first; the reads below are medians.
  report.figure("store (encrypted, 600000 rows): first import", first, "ms");
  report.figure("store: replacing import", second, "ms");
  report.figure("store: list_variants_with_payload limit 500 at offset 0", page0, "ms",
                "median of 9");
  report.figure("store: list_variants_with_payload limit 500 at offset 300000", page300k, "ms",
                "median of 9");
  report.figure("store: count_by_chrom", by_chrom, "ms", "median of 9");
  report.figure("store: annotated_only limit 5000", annotated, "ms", "median of 5");
  report.figure("store: gene filter", by_gene, "ms", "median of 5");
  // Closed while dir is still alive, as the database file lies inside it.
  store::close_db();
  return report.finish();
}
