// Genome and variant operations, the same cases on SQLite, SQLCipher and PostgreSQL.
#include "store/repository.h"

#include <algorithm>
#include <thread>

#include "store/engine.h"
#include "store/knowledge.h"
#include "store_fixture.h"

namespace kesto::store {
namespace {

using testing::StoreTest;

// Leaving out the gene stores null, which is a different case from passing the empty text;
// small_genome() uses both.
Variant var(std::string rsid, std::string chrom, std::int64_t pos, std::string geno,
            std::optional<std::string> gene = std::nullopt) {
  return {std::move(rsid), std::move(chrom), pos, std::move(geno), std::move(gene)};
}

// Shared data behind most expected numbers below: seven rows on six chromosomes, deliberately not
// in listing order. rs1b and rs1a carry one gene in two spellings, rs2 and rsmt have a null gene,
// i3000001 an empty one, and rs1a an empty genotype. Four rows therefore count as annotated.
// Changing a row here changes expectations in many cases.
std::vector<Variant> small_genome() {
  return {var("rs10", "10", 500, "A;G", "GENE10"), var("rs2", "2", 100, "C;C"),
          var("rs1b", "1", 900, "T", "apoe"),      var("rs1a", "1", 50, "", "APOE"),
          var("rsx", "X", 10, "G", "MAOA"),        var("rsmt", "MT", 7028, "C"),
          var("i3000001", "22", 5, "A;A", "")};
}

class Repository : public StoreTest {};

TEST_P(Repository, ReplaceGenomeKeepsOneGenomePerUserAndCountsSubmittedRows) {
  EXPECT_EQ(replace_genome("first.txt", small_genome()), 7);
  auto first = get_active_genome();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename, "first.txt");
  EXPECT_EQ(first->total_variants, 7);
  EXPECT_EQ(first->build, "GRCh37");
  EXPECT_EQ(first->source, "23andme");
  EXPECT_EQ(first->user_id, "local");
  // An ISO timestamp down to the second, such as 2000-01-02T03:04:05, has 19 characters with the T
  // at index 10. Fractions or a zone suffix may follow, hence the lower bound.
  EXPECT_EQ(first->uploaded_at.size() >= 19, true);
  EXPECT_EQ(first->uploaded_at[10], 'T');

  // 12,345 rows: two full batches and a partial one; one rsid repeats across the batch boundary
  // and the later row wins, but both count.
  std::vector<Variant> rows;
  for (int i = 0; i < 12345; ++i)
    rows.push_back(var("rs" + std::to_string(100000 + i), "3", i, "A;C"));
  // Index 4999 closes the first batch of 5,000 and 5001 lies in the second, so the duplicate meets
  // a row that an earlier batch wrote. Overwriting this slot also drops its own rsid, which leaves
  // 12,344 distinct markers out of 12,345 submitted.
  rows[5001] = var(rows[4999].rsid, "4", 424242, "G;T", "LATER");
  // The rows are copied in rather than moved, because rows[4999] is read again below.
  EXPECT_EQ(replace_genome("second.txt", rows, {.label = "Reference", .source = "ancestrydna"}),
            12345);
  auto second = get_active_genome();
  ASSERT_TRUE(second);
  EXPECT_GT(second->id, first->id);
  EXPECT_EQ(second->total_variants, 12345);
  EXPECT_EQ(second->label, "Reference");
  EXPECT_EQ(count_variants(), 12344);
  // An explicit id bypasses the choice of the active genome, so a zero here shows that the old
  // rows are gone and not merely hidden behind the newer genome.
  EXPECT_EQ(count_variants(first->id), 0) << "the old genome's variants go with it";
  auto later = get_variant(rows[4999].rsid);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->position, 424242);
  EXPECT_EQ(later->gene, "LATER");
  EXPECT_FALSE(get_variant("rs10")) << "only the new file's markers remain";
  if (!postgres()) {
    // The import rebuilds the secondary indexes; all of them are back after the commit.
    Connection c = get_engine()->connect();
    // sqlite_master exists only in SQLite-type databases, which is why PostgreSQL skips this
    // check.
    EXPECT_EQ(c.scalar_int("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                           "('ix_variant_rsid', "
                           "'ix_variant_chrom', 'ix_variant_gene', 'ix_variant_genome_id', "
                           "'ix_variant_genome_order')"),
              5);
  }

  // Another user's genome is not touched by the local user's imports.
  replace_genome("theirs.txt", small_genome(), {.user_id = "someone"});
  // This import replaces only local's second genome. If the replacement were not limited to one
  // user, the count for "someone" below would no longer be 7.
  replace_genome("third.txt", small_genome());
  EXPECT_EQ(count_variants(std::nullopt, "someone"), 7);
  EXPECT_EQ(count_variants(), 7);
}

TEST_P(Repository, FailingImportLeavesThePreviousGenome) {
  replace_genome("keep.txt", small_genome());
  auto before = get_active_genome();
  auto rows = small_genome();
  // An empty rsid makes the import fail. It comes last, behind seven valid rows, so the good rows
  // must not survive on their own.
  rows.push_back(var("", "1", 1, "A"));
  EXPECT_THROW(replace_genome("broken.txt", rows), StoreError);
  auto after = get_active_genome();
  ASSERT_TRUE(after);
  // The same id shows that the old genome row itself survived, not a copy written again under a
  // new id.
  EXPECT_EQ(after->id, before->id);
  EXPECT_EQ(after->filename, "keep.txt");
  EXPECT_EQ(count_variants(), 7);
}

TEST_P(Repository, EmptyResultsWithoutAGenome) {
  // With another user's genome stored, the empty results below prove that each operation filters
  // by user; on empty tables they would prove nothing.
  replace_genome("other.txt", small_genome(), {.user_id = "other"});
  EXPECT_FALSE(get_active_genome());
  EXPECT_FALSE(get_active_genome_id());
  EXPECT_EQ(count_variants(), 0);
  EXPECT_TRUE(count_by_chrom().empty());
  EXPECT_TRUE(list_variants_with_payload({}).empty());
  EXPECT_TRUE(find_variants(std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(list_all_genes().empty());
  EXPECT_FALSE(get_variant("rs10"));
}

TEST_P(Repository, ListingOrderFiltersAndPages) {
  replace_genome("g.txt", small_genome());
  auto rsids = [](const std::vector<VariantWithPayload>& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.variant.rsid);
    return out;
  };
  // chrom as text, then position
  EXPECT_EQ(rsids(list_variants_with_payload({})),
            (std::vector<std::string>{"rs1a", "rs1b", "rs10", "rs2", "i3000001", "rsmt", "rsx"}));
  // Chromosomes sort as text, so "10" comes before "2". Skipping rs1a and rs1b leaves rs10 and rs2
  // as the second page of two.
  EXPECT_EQ(rsids(list_variants_with_payload({.limit = 2, .offset = 2})),
            (std::vector<std::string>{"rs10", "rs2"}));
  EXPECT_EQ(rsids(list_variants_with_payload({.chrom = "X"})), (std::vector<std::string>{"rsx"}));
  // Unlike gene and rsid, the chromosome filter is case-sensitive. An empty text is still a
  // filter, matching no row here, and does not mean "all chromosomes".
  EXPECT_TRUE(list_variants_with_payload({.chrom = "x"}).empty());
  EXPECT_TRUE(list_variants_with_payload({.chrom = ""}).empty());
  // Finds both stored spellings, "APOE" at position 50 and "apoe" at 900, in position order.
  EXPECT_EQ(rsids(list_variants_with_payload({.gene = "ApOe"})),
            (std::vector<std::string>{"rs1a", "rs1b"}));
  EXPECT_EQ(rsids(list_variants_with_payload({.gene = "apoe", .annotated_only = true})),
            (std::vector<std::string>{"rs1a", "rs1b"}));
  // Drops rs2 and rsmt for their null gene and i3000001 for its empty one.
  EXPECT_EQ(rsids(list_variants_with_payload({.annotated_only = true})),
            (std::vector<std::string>{"rs1a", "rs1b", "rs10", "rsx"}));

  auto by_chrom = count_by_chrom();
  // The size is checked before the map is indexed, because operator[] would add an entry for a
  // missing chromosome.
  EXPECT_EQ(by_chrom.size(), 6u);
  EXPECT_EQ(by_chrom["1"], 2);
  EXPECT_EQ(by_chrom["MT"], 1);

  auto v = get_variant("RS1A");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->genotype, "");  // a no-call is the empty text, not null
  EXPECT_EQ(v->gene, "APOE");

  EXPECT_EQ(find_variants(std::string("APOE"), std::nullopt).size(), 2u);
  EXPECT_EQ(find_variants(std::nullopt, std::string("RS2")).at(0).chrom, "2");
  EXPECT_EQ(find_variants(std::nullopt, std::nullopt, 3).size(), 3u);
}

TEST_P(Repository, GeneListsMergeCaseAndSplitByChromosome) {
  auto rows = small_genome();
  // Puts GENE10 on a second chromosome. The list is keyed by gene and chromosome, so it becomes
  // two entries, "10" before "7" as text, while the two spellings of APOE on chromosome 1 merge
  // into one. Rows without a gene form no entry, which leaves four.
  rows.push_back(var("rs99", "7", 1, "A", "GENE10"));
  replace_genome("g.txt", rows);
  auto genes = list_all_genes();
  ASSERT_EQ(genes.size(), 4u);
  EXPECT_EQ(genes[0].gene, "APOE");
  EXPECT_EQ(genes[0].chrom, "1");
  EXPECT_EQ(genes[0].variant_count, 2);
  EXPECT_EQ(genes[1].gene, "GENE10");
  EXPECT_EQ(genes[1].chrom, "10");
  EXPECT_EQ(genes[2].gene, "GENE10");
  EXPECT_EQ(genes[2].chrom, "7");
  EXPECT_EQ(genes[3].gene, "MAOA");
}

TEST_P(Repository, CountsMatchTheListingOverAllPages) {
  replace_genome("g.txt", small_genome());
  replace_genome("theirs.txt", small_genome(), {.user_id = "other"});
  Connection conn = get_engine()->connect();
  // A SNPedia entry shows for a user only when two things exist: the shared cache row and that
  // user's own look-up record. This helper writes both, the second for local.
  auto put = [&](const char* rsid, const char* source) {
    conn.prepare(
            "INSERT INTO enrichment (rsid, source, payload_json, fetched_at) VALUES (?, ?, ?, ?)")
        .bind(1, rsid)
        .bind(2, source)
        .bind(3, "{}")
        .bind(4, utc_now_iso())
        .run();
    record_snpedia_lookup(rsid, "local");
  };
  put("rs10", "snpedia");
  put("rsx", "snpedia");
  // The look-up is recorded for rs2 too, so only the source of its cache row keeps it out of the
  // snpedia_only results.
  put("rs2", "clinvar");  // another source: not a SNPedia entry
  auto rsids = [](const std::vector<VariantWithPayload>& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.variant.rsid);
    return out;
  };
  struct Case {
    VariantQuery query;
    std::vector<std::string> page;
    std::int64_t total;
  };
  // Each case pairs one page with the total over all pages. Filters combine: gene "apoe" alone
  // matches two rows, and adding rsid "rs1b" leaves one. With snpedia_only the full list is rs10,
  // rsx, so limit 1 and offset 1 give rsx while the total stays 2.
  const Case cases[] = {
      {{.limit = 2}, {"rs1a", "rs1b"}, 7},
      {{.chrom = "1"}, {"rs1a", "rs1b"}, 2},
      {{.annotated_only = true}, {"rs1a", "rs1b", "rs10", "rsx"}, 4},
      {{.rsid = "RS2"}, {"rs2"}, 1},
      {{.gene = "apoe", .rsid = "rs1b"}, {"rs1b"}, 1},
      {{.rsid = "rs404"}, {}, 0},
      {{.snpedia_only = true}, {"rs10", "rsx"}, 2},
      {{.limit = 1, .offset = 1, .snpedia_only = true}, {"rsx"}, 2},
      {{.chrom = "10", .snpedia_only = true}, {"rs10"}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rsids(list_variants_with_payload(c.query)), c.page)
        << ::testing::PrintToString(c.page);
    EXPECT_EQ(count_variants_matching(c.query), c.total) << ::testing::PrintToString(c.page);
  }
  EXPECT_EQ(count_variants_matching({.user_id = "nobody"}), 0);
  // Another user with the same markers ranks only what they looked up themselves.
  const VariantQuery theirs{.user_id = "other", .snpedia_only = true};
  EXPECT_EQ(count_variants_matching(theirs), 0);
  EXPECT_TRUE(list_variants_with_payload(theirs).empty());
  // The upper-case spelling must still match the stored "rsx". Recording it twice must leave a
  // single listed row.
  record_snpedia_lookup("RSX", "other");
  record_snpedia_lookup("rsx", "other");  // again: nothing changes
  EXPECT_EQ(rsids(list_variants_with_payload(theirs)), std::vector<std::string>{"rsx"});
  EXPECT_EQ(count_variants_matching({.snpedia_only = true}), 2)
      << "local's look-ups are as they were";
}

TEST_P(Repository, EnrichedListingJoinsCachedSnpediaEntries) {
  replace_genome("g.txt", small_genome());
  Connection conn = get_engine()->connect();
  auto put = [&](const char* rsid, const char* source, const char* payload) {
    conn.prepare(
            "INSERT INTO enrichment (rsid, source, payload_json, fetched_at) VALUES (?, ?, ?, ?)")
        .bind(1, rsid)
        .bind(2, source)
        .bind(3, payload)
        .bind(4, utc_now_iso())
        .run();
    record_snpedia_lookup(rsid, "local");
  };
  // The payload mixes numbers, text and a nested list because the listing must hand the JSON back
  // exactly as stored, without parsing or reformatting it.
  const std::string rs10_entry =
      R"({"magnitude": 2.5, "repute": "good", "genotypes": [{"_genotype": "a;g", "freq_ceu": "0.3", "Freq": 0}]})";
  put("rs10", "snpedia", rs10_entry.c_str());
  // The JSON text null is how an absence is recorded: SNPedia was asked and has no page. It comes
  // back as a present payload holding "null", unlike nullopt, which means that nothing is shown
  // for this user.
  put("rs2", "snpedia", "null");
  put("rsx", "clinvar", R"({"magnitude": 9})");
  auto list = list_variants_with_payload({});
  // Dereferences the search result without an end check, so it may be called only with an rsid
  // from small_genome().
  auto find = [&](const std::string& rsid) {
    return *std::find_if(list.begin(), list.end(),
                         [&](const auto& v) { return v.variant.rsid == rsid; });
  };
  EXPECT_EQ(find("rs10").snpedia_payload, rs10_entry);
  EXPECT_EQ(find("rs2").snpedia_payload, "null");
  EXPECT_EQ(find("rsx").snpedia_payload, std::nullopt) << "only the snpedia source is joined";
  EXPECT_EQ(find("rs1a").snpedia_payload, std::nullopt);

  auto page = list_variants_for_gene_page("gene10");
  ASSERT_EQ(page.size(), 1u);
  EXPECT_TRUE(page[0].has_snpedia);
  // Written after `list` and `page` were fetched; both are snapshots and do not change. Only the
  // new query below sees this absence.
  put("rs1a", "snpedia", "null");
  auto apoe = list_variants_for_gene_page("APOE");
  ASSERT_EQ(apoe.size(), 2u);
  EXPECT_EQ(apoe[0].rsid, "rs1a");  // by position
  EXPECT_TRUE(apoe[0].has_snpedia) << "a recorded absence still counts";
  EXPECT_TRUE(apoe[0].snpedia_absent);
  EXPECT_FALSE(apoe[1].has_snpedia);
  EXPECT_FALSE(apoe[1].snpedia_absent);
  EXPECT_FALSE(page[0].snpedia_absent) << "a stored entry is not an absence";
  EXPECT_EQ(list_variants_for_gene_page("APOE", 1).size(), 1u);

  // Another user's copy of the same markers: the shared cache shows through only their own
  // look-ups.
  replace_genome("theirs.txt", small_genome(), {.user_id = "other"});
  auto theirs = list_variants_with_payload({.user_id = "other"});
  EXPECT_TRUE(std::none_of(theirs.begin(), theirs.end(),
                           [](const auto& v) { return v.snpedia_payload.has_value(); }));
  EXPECT_FALSE(list_variants_for_gene_page("gene10", 1000, std::nullopt, "other")[0].has_snpedia);
  // Adds only the look-up record. The cache row that local's look-up left behind then becomes
  // visible to this user as well.
  record_snpedia_lookup("rs10", "other");
  EXPECT_TRUE(list_variants_for_gene_page("gene10", 1000, std::nullopt, "other")[0].has_snpedia);
  EXPECT_FALSE(list_variants_for_gene_page("APOE", 1000, std::nullopt, "other")[0].has_snpedia);
}

TEST_P(Repository, ReannotationRewritesEveryGenomeAndRollsBackOnStop) {
  // With no variant rows at all the run must still succeed and report a total of zero.
  EXPECT_EQ(reannotate_genes([](std::string_view, std::int64_t) {
              return std::optional<std::string_view>();
            }).total,
            0);
  replace_genome("mine.txt", small_genome());
  replace_genome("theirs.txt", small_genome(), {.user_id = "other"});
  Annotator annotator = [](std::string_view chrom,
                           std::int64_t) -> std::optional<std::string_view> {
    // The returned view points at a string literal, so it stays valid after the call. Chromosome 1
    // holds two rows in each genome.
    if (chrom == "1") return std::string_view("NEW1");
    return std::nullopt;
  };
  // A stop before the commit leaves every gene as it was.
  EXPECT_THROW(reannotate_genes(annotator, 3, [] { return true; }), StoreError);
  EXPECT_EQ(get_variant("rs10")->gene, "GENE10");

  // Fourteen rows in batches of three make four full batches and a last one of two. Two rows in
  // each of the two genomes get a gene; the other ten do not.
  auto result = reannotate_genes(annotator, 3);
  EXPECT_EQ(result.total, 14);
  EXPECT_EQ(result.annotated, 4);
  EXPECT_EQ(result.intergenic, 10);
  // 4 of 14 is 28.5714… percent. The comparison tolerates only a few units in the last place, so
  // the result has to be rounded to two decimals.
  EXPECT_DOUBLE_EQ(result.pct_annotated, 28.57);
  EXPECT_EQ(get_variant("rs1b")->gene, "NEW1");
  // A position without a gene clears the earlier GENE10; old annotations are not kept.
  EXPECT_FALSE(get_variant("rs10")->gene);
  EXPECT_EQ(get_variant("rs1a", std::nullopt, "other")->gene, "NEW1");
  // Coverage counts over one user's genome, as the variant count beside it does.
  EXPECT_EQ(count_annotated_variants(), 2);
  EXPECT_EQ(count_variants(), 7);
  EXPECT_EQ(count_annotated_variants(std::nullopt, "other"), 2);
  EXPECT_EQ(count_annotated_variants(std::nullopt, "nobody"), 0);
}

TEST_P(Repository, EngineSlotAndProbe) {
  EXPECT_NO_THROW(ping());
  EXPECT_EQ(dialect_name(), postgres() ? "postgresql" : "sqlite");
  close_db();
  // Caught by hand because the exact message is checked, which EXPECT_THROW cannot do.
  try {
    get_engine();
    FAIL() << "no error with the store closed";
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "init_db() must be called first");
  }
  EXPECT_THROW(count_variants(), StoreError);
  EXPECT_THROW(dialect_name(), StoreError);
}

TEST_P(Repository, ClosingWaitsForAnOperationInFlight) {
  replace_genome("g.txt", small_genome());
  auto engine = get_engine();
  // Held in an optional so that the connection can be given back at a chosen moment while the
  // engine handle lives on.
  std::optional<Connection> held(engine->connect());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    close_db();
    closed = true;
  });
  // Gives the closer thread time to enter close_db() and block there on the held connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(closed) << "the slot must not close under a running operation";
  EXPECT_EQ(held->scalar_int("SELECT count(*) FROM variant"), 7)
      << "the operation finishes on its engine";
  // Must come before the join: close_db() waits for this connection, so joining first would hang
  // the test.
  held.reset();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_THROW(engine->connect(), StoreError) << "a disposed engine hands out nothing";
}

KESTO_ALL_STORES(Repository);

}  // namespace
}  // namespace kesto::store
