// Test fixture shared by the store's test files: the same cases against a plain SQLite file, an
// SQLCipher file and a real PostgreSQL database (a schema of its own per test in the cluster named
// by KESTO_TEST_DATABASE_URL; those cases are skipped when it is not set).
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "postgres.h"
#include "settings.h"
#include "store/engine.h"
#include "tempdir.h"

namespace kesto::store::testing {

enum class StoreKind { sqlite, sqlcipher, postgresql };

inline std::string kind_name(const ::testing::TestParamInfo<StoreKind>& info) {
  switch (info.param) {
    case StoreKind::sqlite:
      return "SQLite";
    case StoreKind::sqlcipher:
      return "SQLCipher";
    case StoreKind::postgresql:
      return "PostgreSQL";
  }
  return "unknown";
}

inline const std::string TEST_KEY(64, 'a');

// The cluster URL with search_path set to `schema`.
inline std::string url_with_schema(const std::string& base, const std::string& schema) {
  return base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
         schema;
}

class StoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    reset_settings_for_tests();
    db_path_ = home_.path() / "db.sqlite";
    switch (GetParam()) {
      case StoreKind::sqlite:
        init_db(db_path_, std::nullopt, std::nullopt);
        break;
      case StoreKind::sqlcipher:
        init_db(db_path_, std::nullopt, TEST_KEY);
        break;
      case StoreKind::postgresql: {
        const char* base = std::getenv("KESTO_TEST_DATABASE_URL");
        if (base == nullptr || *base == '\0') KESTO_SKIP_WITHOUT_POSTGRES();
        std::random_device rd;
        schema_ = "t" + std::to_string(rd()) + std::to_string(rd());
        admin_ = Engine::create({.dialect = Dialect::postgresql, .url = base});
        admin_->connect().exec("CREATE SCHEMA " + schema_);
        init_db(std::nullopt, url_with_schema(base, schema_), std::nullopt);
        break;
      }
    }
  }
  void TearDown() override {
    close_db();
    if (admin_) {
      admin_->connect().exec("DROP SCHEMA " + schema_ + " CASCADE");
      admin_->dispose();
    }
    reset_settings_for_tests();
  }
  bool postgres() const { return GetParam() == StoreKind::postgresql; }

  kesto::testing::TempDir home_;
  std::filesystem::path db_path_;
  std::string schema_;
  std::shared_ptr<Engine> admin_;
};

#define KESTO_ALL_STORES(suite)                                                               \
  INSTANTIATE_TEST_SUITE_P(Stores, suite,                                                     \
                           ::testing::Values(::kesto::store::testing::StoreKind::sqlite,      \
                                             ::kesto::store::testing::StoreKind::sqlcipher,   \
                                             ::kesto::store::testing::StoreKind::postgresql), \
                           ::kesto::store::testing::kind_name)

}  // namespace kesto::store::testing
