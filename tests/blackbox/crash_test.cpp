// A sidecar killed with SIGKILL in the middle of its writes: an import into an empty store, a
// re-import over a stored genome, the annotation job, and the in-place encryption. After a restart
// the store opens (with the passphrase where it became encrypted) and holds the previous or the
// new state, whole. The kill points are spread over the length of an uninterrupted run.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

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

// Where in an uninterrupted run of length `full` the kills land: early, through the middle, and
// once the work has answered (no point in time stands for that on a loaded machine).
const std::optional<double> KILL_POINTS[] = {0.05, 0.25, 0.45, 0.65, 0.85, std::nullopt};

std::string kill_point_text(const std::optional<double>& point) {
  return point ? "at " + std::to_string(*point) + " of its length" : "after it answered";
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

// Runs `work` on a thread against a fresh sidecar on `home` and kills the sidecar `point` of
// `full` into it, or once `work` has returned when `point` is empty.
void kill_during(const std::filesystem::path& home, const std::map<std::string, std::string>& env,
                 Clock::duration full, const std::optional<double>& point,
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
  if (point)
    std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(full * *point));
  else
    worker.join();
  s.signal(SIGKILL);
  auto status = s.wait_exit(std::chrono::seconds(10));
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(status.has_value());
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
  for (std::optional<double> point :
       {std::optional<double>(0.15), {0.5}, {0.85}, std::optional<double>()}) {
    const std::string where =
        std::string(over_first ? "re-import" : "import") + " killed " + kill_point_text(point);
    TempDir home;
    fresh_home(home);
    const std::int64_t before = over_first ? FIRST : 0;
    kill_during(home.path(), {}, full, point, [&](Client& c, const Sidecar&) {
      c.upload("/upload/genome", export_upload(second));
    });
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    std::int64_t count = variant_count(c);
    EXPECT_TRUE(count == before || count == SECOND) << where << ": " << count << " variants";
    if (!point) {
      EXPECT_EQ(count, SECOND) << where;
    }
    expect_whole(c, count, where);
  }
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

  for (const auto& point : KILL_POINTS) {
    const std::string where = "annotation killed " + kill_point_text(point);
    TempDir home;
    fresh_home(home);
    kill_during(home.path(), with_table, full, point, [&](Client&, const Sidecar& running) {
      // The job answers no request; its completion line is what "after it answered" waits for.
      if (!point) {
        ASSERT_TRUE(running.wait_for_stderr("Re-annotation complete: ", std::chrono::seconds(60)));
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
  int encrypted_rounds = 0;
  for (const auto& point : KILL_POINTS) {
    const std::string where = "encryption killed " + kill_point_text(point);
    TempDir home;
    fresh_home(home);
    kill_during(home.path(), {}, full, point, [](Client& c, const Sidecar&) {
      c.post_json("/auth/enable-encryption", PASSPHRASE);
    });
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
}

}  // namespace
}  // namespace kesto::testing
