// The user's control of their data: changing the passphrase (including a change interrupted after
// the store was re-keyed) and deleting everything.
#include <gtest/gtest.h>

#include <fstream>

#include "client.h"
#include "sidecar.h"
#include "tempdir.h"

namespace kesto::testing {
namespace {

namespace fs = std::filesystem;

// Both passphrases are longer than the eight-character minimum, so the length check cannot be what
// refuses them. They are also searched for verbatim in the sidecar's stderr.
const std::string OLD_PASS = "first passphrase 1";
const std::string NEW_PASS = "second passphrase 2";

// Three genotype rows follow the "#" header line, which is why the tests expect a variant_count of
// 3 wherever the store is intact.
Upload small_genome() {
  Upload u;
  u.filename = "genome.txt";
  u.data =
      "# "
      "rsid\tchromosome\tposition\tgenotype\nrs429358\t19\t45411941\tCT\nrs7412\t19\t45412079\tCC\n"
      "rs1\t1\t100\tAG\n";
  return u;
}

Json read_json(const fs::path& p) {
  std::ifstream in(p);
  return Json::parse(
      std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

void write_json(const fs::path& p, const Json& j) {
  // The temporary stream truncates the file and closes it at the end of the statement, so a
  // sidecar started afterwards reads the complete content.
  std::ofstream(p) << j.dump(2);
}

TEST(DataControl, ChangePassphrase) {
  // Declared outside the inner block so that the directory outlives the first sidecar and the
  // second one starts on the same files.
  TempDir home;
  {
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    EXPECT_EQ(c.post_json("/auth/change-passphrase",
                          {{"passphrase", OLD_PASS}, {"new_passphrase", NEW_PASS}})
                  .status,
              409)
        << "nothing to change before encryption";
    ASSERT_EQ(c.upload("/upload/genome", small_genome()).status, 200);
    ASSERT_EQ(c.post_json("/auth/enable-encryption", {{"passphrase", OLD_PASS}}).status, 200);

    // The refused attempts come before the real change, which still has to succeed with OLD_PASS.
    // That shows none of them altered the passphrase.
    auto wrong = c.post_json("/auth/change-passphrase",
                             {{"passphrase", "not it at all"}, {"new_passphrase", NEW_PASS}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.json()["detail"], "wrong passphrase");
    auto short_one = c.post_json("/auth/change-passphrase",
                                 {{"passphrase", OLD_PASS}, {"new_passphrase", "short"}});
    EXPECT_EQ(short_one.status, 400);
    EXPECT_EQ(short_one.json()["detail"], "Passphrase must be at least 8 characters.");
    // An absent new_passphrase is a malformed request and gives 422, while one that is present but
    // too short gives 400.
    EXPECT_EQ(c.post_json("/auth/change-passphrase", {{"passphrase", OLD_PASS}}).status, 422);

    auto changed = c.post_json("/auth/change-passphrase",
                               {{"passphrase", OLD_PASS}, {"new_passphrase", NEW_PASS}});
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.json()["status"], "passphrase_changed");
    EXPECT_EQ(c.get("/summary").json()["variant_count"], 3) << "the store stays open and whole";
    // After a finished change no pending next_ entry may remain beside the lock entries in force.
    auto secrets = read_json(s.data_dir() / "local_config.json");
    EXPECT_FALSE(secrets.contains("next_passphrase_hash"));
    // Masking with perms::all drops any set-uid, set-gid or sticky bit, leaving exactly mode 0600
    // to compare.
    EXPECT_EQ(fs::status(s.data_dir() / "db.sqlite").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << "the re-keyed store is owner-only";
    EXPECT_FALSE(fs::exists(s.data_dir() / "db.sqlite.rekey.tmp"));
    // Stopping first makes the captured stderr cover the whole run, shutdown included.
    s.stop();
    for (const auto& pass : {OLD_PASS, NEW_PASS})
      EXPECT_EQ(s.stderr_text().find(pass), std::string::npos);
  }
  // A fresh process holds no key, so it starts locked, and what it accepts depends only on what
  // the change left on disk.
  Sidecar s({.home = home.path()});
  Client c(s.base_url());
  EXPECT_EQ(c.get("/auth/lock-status").json()["locked"], true);
  EXPECT_EQ(c.post_json("/auth/unlock", {{"passphrase", OLD_PASS}}).status, 401);
  ASSERT_EQ(c.post_json("/auth/unlock", {{"passphrase", NEW_PASS}}).status, 200);
  EXPECT_EQ(c.get("/summary").json()["variant_count"], 3);
}

// A change interrupted after the store was re-keyed leaves the old lock entries in place and the
// new ones beside them: the new passphrase opens the store and completes the change.
TEST(DataControl, InterruptedChangeIsCompletedByTheNewPassphrase) {
  TempDir home;
  Json before, after;
  {
    Sidecar s({.home = home.path()});
    Client c(s.base_url());
    ASSERT_EQ(c.upload("/upload/genome", small_genome()).status, 200);
    ASSERT_EQ(c.post_json("/auth/enable-encryption", {{"passphrase", OLD_PASS}}).status, 200);
    // Taken while OLD_PASS is in force; together with the later snapshot it supplies both halves
    // of the interrupted state.
    before = read_json(s.data_dir() / "local_config.json");
    ASSERT_EQ(c.post_json("/auth/change-passphrase",
                          {{"passphrase", OLD_PASS}, {"new_passphrase", NEW_PASS}})
                  .status,
              200);
    after = read_json(s.data_dir() / "local_config.json");
  }
  const fs::path secrets = home.path() / ".kesto" / "local_config.json";
  // The store on disk is already keyed to NEW_PASS. The old hash and salt return under their usual
  // names, and the new ones go under the next_ names.
  Json interrupted = before;
  interrupted["next_passphrase_hash"] = after["passphrase_hash"];
  interrupted["next_db_salt"] = after["db_salt"];
  // Written between the two sidecars, so the second finds the interrupted state when it starts.
  write_json(secrets, interrupted);

  Sidecar s({.home = home.path()});
  Client c(s.base_url());
  // OLD_PASS belongs to the restored passphrase_hash, yet it must be refused because the store no
  // longer opens with it.
  EXPECT_EQ(c.post_json("/auth/unlock", {{"passphrase", OLD_PASS}}).status, 401);
  ASSERT_EQ(c.post_json("/auth/unlock", {{"passphrase", NEW_PASS}}).status, 200);
  EXPECT_EQ(c.get("/summary").json()["variant_count"], 3);
  auto completed = read_json(secrets);
  // Unlocking with NEW_PASS moves the pending values into the regular entries and removes the
  // next_ ones.
  EXPECT_EQ(completed["passphrase_hash"], after["passphrase_hash"]);
  EXPECT_EQ(completed["db_salt"], after["db_salt"]);
  EXPECT_FALSE(completed.contains("next_db_salt"));
}

TEST(DataControl, DeleteAllData) {
  Sidecar s;
  Client c(s.base_url());
  ASSERT_EQ(c.upload("/upload/genome", small_genome()).status, 200);
  ASSERT_EQ(c.post_json("/auth/enable-encryption", {{"passphrase", OLD_PASS}}).status, 200);
  // Only the file's existence matters here, so the content need not be a real gzip table.
  std::ofstream(s.data_dir() / "refGene_hg19.txt.gz") << "table";

  // A wrong confirmation must leave everything in place, which the variant count then checks
  // before the real deletion.
  auto refused = c.post_json("/auth/delete-all-data", {{"confirm", "yes"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["detail"], "Type \"delete all my data\" to confirm.");
  EXPECT_EQ(c.get("/summary").json()["variant_count"], 3) << "nothing went";

  auto deleted = c.post_json("/auth/delete-all-data", {{"confirm", "delete all my data"}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json()["status"], "deleted");
  // With the lock entries deleted, the running sidecar reports encryption off and answers the
  // summary without an unlock or a restart.
  auto lock = c.get("/auth/lock-status").json();
  EXPECT_EQ(lock["encryption_enabled"], false);
  EXPECT_EQ(lock["locked"], false);
  auto summary = c.get("/summary").json();
  EXPECT_TRUE(summary["genome"].is_null());
  EXPECT_EQ(summary["variant_count"], 0);
  EXPECT_FALSE(fs::exists(s.data_dir() / "local_config.json"));
  EXPECT_FALSE(fs::exists(s.data_dir() / "refGene_hg19.txt.gz"));
  EXPECT_FALSE(std::filesystem::exists(s.data_dir() / "db.sqlite.enc.tmp"));
  // A new import starts from scratch, in a plain store again.
  ASSERT_EQ(c.upload("/upload/genome", small_genome()).status, 200);
  EXPECT_EQ(c.get("/summary").json()["variant_count"], 3);
}

}  // namespace
}  // namespace kesto::testing
