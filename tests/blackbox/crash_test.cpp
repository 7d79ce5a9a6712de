// A sidecar killed with SIGKILL in the middle of its writes: an import into an empty store, a
// re-import over a stored genome, the annotation job, and the in-place encryption. After a restart
// the store opens (with the passphrase where it became encrypted) and holds the previous or the
// new state, whole. The kill points are spread over the length of an uninterrupted run, and two
// follow the store's own word that its write has started and is halfway: each round shows that at
// least one of its kills landed inside the write.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "genome_gen.h"
#include "sidecar.h"
#include "standin.h"
#include "tempdir.h"

namespace kesto::testing {
namespace {

using standins::RecordedRequest;
using standins::StandinResponse;
using standins::StandinServer;

const bool g_failures_reported = [] {
  Sidecar::failure_reporter() = [](const std::string& what) { ADD_FAILURE() << what; };
  return true;
}();

using Clock = std::chrono::steady_clock;

// When a kill lands: at a share of an uninterrupted run's length, right after the store has logged
// a stage of its write ("started", "midpoint"), or once the work has answered (neither given: no
// point in time stands for that on a loaded machine).
struct KillPoint {
  std::optional<double> share;
  std::string stage;
  bool after_answer() const { return !share && stage.empty(); }
};

// Early, through the middle, inside the write by the store's word, and after the answer.
const KillPoint KILL_POINTS[] = {{0.05}, {0.25},          {0.45},           {0.65},
                                 {0.85}, {{}, "started"}, {{}, "midpoint"}, {}};

std::string kill_point_text(const KillPoint& point) {
  if (point.share) return "at " + std::to_string(*point.share) + " of its length";
  if (!point.stage.empty()) return "once the write logged " + point.stage;
  return "after it answered";
}

// Whether the log holds the store's "store.write" line for `what` at `stage`.
bool logged_stage(const std::string& log, const std::string& what, const std::string& stage) {
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + start, end - start);
    if (line.find("store.write") != std::string_view::npos &&
        line.find("what=" + what) != std::string_view::npos &&
        line.find("stage=" + stage) != std::string_view::npos)
      return true;
    start = end + 1;
  }
  return false;
}

Upload export_upload(const std::string& text) {
  Upload u;
  u.filename = "genome.txt";
  u.data = text;
  return u;
}

const Json PASSPHRASE = {{"passphrase", "crash test passphrase"}};

std::int64_t variant_count(Client& c) {
  auto r = c.get("/summary");
  if (r.status != 200)
    throw std::runtime_error("summary answered " + std::to_string(r.status) + ": " + r.body);
  return r.json()["variant_count"].get<std::int64_t>();
}

// The genome can be read to its last row, and its chromosome counts add up to the total.
void expect_whole(Client& c, std::int64_t count, const std::string& where) {
  auto summary = c.get("/summary").json();
  std::int64_t by_chrom = 0;
  for (const auto& [chrom, n] : summary["by_chrom"].items()) by_chrom += n.get<std::int64_t>();
  EXPECT_EQ(by_chrom, count) << where;
  if (count == 0) return;
  auto last = c.get("/variants?limit=1&offset=" + std::to_string(count - 1));
  ASSERT_EQ(last.status, 200) << where << " " << last.body;
  EXPECT_EQ(last.json()["variants"].size(), 1u) << where;
}

// Runs `work` on a thread against a fresh sidecar on `home` and kills the sidecar at `point` (the
// shares are of `full`; the stages are those of the store's write of `what`). True when the kill
// landed inside that write: it had logged its start and not its commit.
bool kill_during(const std::filesystem::path& home, const std::map<std::string, std::string>& env,
                 Clock::duration full, const KillPoint& point, const std::string& what,
                 const std::function<void(Client&, const Sidecar&)>& work) {
  Sidecar s({.env = env, .home = home});
  std::thread worker([&, url = s.base_url()] {
    try {
      Client c(url);
      work(c, s);
    } catch (const std::exception&) {
      // The connection died with the process.
    }
  });
  if (point.share) {
    std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(full * *point.share));
  } else if (!point.stage.empty()) {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!logged_stage(s.stderr_text(), what, point.stage) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(logged_stage(s.stderr_text(), what, point.stage))
        << "the " << what << " write never logged " << point.stage;
  } else {
    worker.join();
  }
  s.signal(SIGKILL);
  auto status = s.wait_exit(std::chrono::seconds(10));
  if (worker.joinable()) worker.join();
  EXPECT_TRUE(status.has_value());
  if (!status) return false;
  const std::string log = s.stderr_after_exit();
  return logged_stage(log, what, "started") && !logged_stage(log, what, "committed");
}

Clock::duration timed(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return Clock::now() - t0;
}

// Export-sized genomes; the counts tell them apart.
constexpr std::int64_t FIRST = 590'000, SECOND = 600'000;

// Kills an upload of the second genome at points spread over an uninterrupted upload's length,
// into an empty store or over the first genome; after each restart the store holds one of the two.
void import_killed_anywhere(bool over_first) {
  const std::string first = generate_export({.markers = FIRST, .seed = 1});
  const std::string second = generate_export({.markers = SECOND, .seed = 2});
  TempDir seed_home;
  if (over_first) {
    Sidecar s({.home = seed_home.path()});
    ASSERT_EQ(Client(s.base_url()).upload("/upload/genome", export_upload(first)).status, 200);
  }
  auto fresh_home = [&](TempDir& home) {
    std::filesystem::copy(seed_home.path(), home.path(), std::filesystem::copy_options::recursive);
  };
  Clock::duration full{};
  {
    TempDir home;
    fresh_home(home);
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    full = timed([&] { ASSERT_EQ(c.upload("/upload/genome", export_upload(second)).status, 200); });
  }
  int inside_write = 0;
  const KillPoint points[] = {{0.15}, {0.5}, {0.85}, {{}, "started"}, {{}, "midpoint"}, {}};
  for (const KillPoint& point : points) {
    const std::string where =
        std::string(over_first ? "re-import" : "import") + " killed " + kill_point_text(point);
    TempDir home;
    fresh_home(home);
    const std::int64_t before = over_first ? FIRST : 0;
    inside_write += kill_during(
        home.path(), {}, full, point, "genome",
        [&](Client& c, const Sidecar&) { c.upload("/upload/genome", export_upload(second)); });
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    std::int64_t count = variant_count(c);
    EXPECT_TRUE(count == before || count == SECOND) << where << ": " << count << " variants";
    if (point.after_answer()) {
      EXPECT_EQ(count, SECOND) << where;
    }
    expect_whole(c, count, where);
  }
  EXPECT_GT(inside_write, 0) << "no kill landed inside the store's write of the genome";
}

TEST(CrashSafety, ImportKilledAnywhereLeavesNoGenomeOrAWholeOne) {
  import_killed_anywhere(false);
}

TEST(CrashSafety, ReimportKilledAnywhereLeavesTheOldOrTheNewGenomeWhole) {
  import_killed_anywhere(true);
}

TEST(CrashSafety, AnnotationJobKilledAnywhereLeavesTheGenesAsBeforeOrAfter) {
  StandinServer ucsc;
  const std::string table = gzip_text(generate_refgene_table(3000, 5));
  ucsc.on("GET", "/goldenPath/hg19/database/refGene.txt.gz", [&](const RecordedRequest&) {
    StandinResponse r;
    r.headers = {{"Content-Type", "application/gzip"}};
    r.body = table;
    return r;
  });
  const std::map<std::string, std::string> with_table = {
      {"KESTO_REFGENE_URL", ucsc.base_url() + "/goldenPath/hg19/database/refGene.txt.gz"}};
  const std::string genome = generate_export({.markers = 60'000, .seed = 3});

  // A stored genome annotated from the fallback list only: the next start with the table runs
  // the job. Copied for every round.
  TempDir seed_home;
  {
    Sidecar s({.home = seed_home.path()});
    ASSERT_EQ(Client(s.base_url()).upload("/upload/genome", export_upload(genome)).status, 200);
  }
  auto fresh_home = [&](TempDir& home) {
    std::filesystem::copy(seed_home.path(), home.path(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
  };
  std::int64_t annotated_before = 0, annotated_after = 0;
  Clock::duration full{};
  {
    TempDir home;
    fresh_home(home);
    auto t0 = Clock::now();
    Sidecar s({.env = with_table, .home = home.path()});
    ASSERT_TRUE(s.wait_for_stderr("Re-annotation complete: ", std::chrono::seconds(60)))
        << s.stderr_text();
    full = Clock::now() - t0;
    annotated_after = Client(s.base_url())
                          .get("/admin/annotation-status")
                          .json()["annotated"]
                          .get<std::int64_t>();
  }
  {
    Sidecar s({.home = seed_home.path()});
    annotated_before = Client(s.base_url())
                           .get("/admin/annotation-status")
                           .json()["annotated"]
                           .get<std::int64_t>();
  }
  ASSERT_NE(annotated_before, annotated_after) << "the job must change what is stored";

  int inside_write = 0;
  for (const auto& point : KILL_POINTS) {
    const std::string where = "annotation killed " + kill_point_text(point);
    TempDir home;
    fresh_home(home);
    inside_write += kill_during(
        home.path(), with_table, full, point, "genes", [&](Client&, const Sidecar& running) {
          // The job answers no request; its completion line is what "after it answered" waits for.
          if (point.after_answer()) {
            ASSERT_TRUE(
                running.wait_for_stderr("Re-annotation complete: ", std::chrono::seconds(60)));
          }
        });
    // Restarted without the table, so that no second job runs while the store is checked.
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    auto status = c.get("/admin/annotation-status").json();
    EXPECT_EQ(status["total_variants"], 60'000) << where;
    auto annotated = status["annotated"].get<std::int64_t>();
    EXPECT_TRUE(annotated == annotated_before || annotated == annotated_after)
        << where << ": " << annotated << " annotated, before " << annotated_before << ", after "
        << annotated_after;
    expect_whole(c, 60'000, where);
  }
  EXPECT_GT(inside_write, 0) << "no kill landed inside the store's write of the genes";
}

TEST(CrashSafety, EncryptionKilledAnywhereLeavesAStoreThatOpens) {
  const std::string genome = generate_export({.markers = 60'000, .seed = 4});
  TempDir seed_home;
  {
    Sidecar s({.home = seed_home.path()});
    ASSERT_EQ(Client(s.base_url()).upload("/upload/genome", export_upload(genome)).status, 200);
  }
  auto fresh_home = [&](TempDir& home) {
    std::filesystem::copy(seed_home.path(), home.path(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
  };
  Clock::duration full{};
  {
    TempDir home;
    fresh_home(home);
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    full =
        timed([&] { ASSERT_EQ(c.post_json("/auth/enable-encryption", PASSPHRASE).status, 200); });
  }
  // Once the encrypted file has taken the plain one's place, and before the lock entries that
  // open it are final: the next start must still open it with the passphrase.
  std::vector<KillPoint> points(std::begin(KILL_POINTS), std::end(KILL_POINTS));
  points.insert(points.end() - 1, KillPoint{{}, "committed"});
  int encrypted_rounds = 0, inside_write = 0;
  for (const auto& point : points) {
    const std::string where = "encryption killed " + kill_point_text(point);
    TempDir home;
    fresh_home(home);
    inside_write += kill_during(
        home.path(), {}, full, point, "encryption",
        [](Client& c, const Sidecar&) { c.post_json("/auth/enable-encryption", PASSPHRASE); });
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    auto lock = c.get("/auth/lock-status").json();
    if (lock["encryption_enabled"].get<bool>()) {
      ++encrypted_rounds;
      EXPECT_EQ(lock["locked"], true) << where;
      auto unlock = c.post_json("/auth/unlock", PASSPHRASE);
      ASSERT_EQ(unlock.status, 200) << where << ": " << unlock.body;
    }
    EXPECT_EQ(variant_count(c), 60'000) << where;
    expect_whole(c, 60'000, where);
  }
  EXPECT_GT(encrypted_rounds, 0) << "a kill after the end leaves the store encrypted";
  EXPECT_GT(inside_write, 0) << "no kill landed inside the encryption of the store";
}

}  // namespace
}  // namespace kesto::testing
