/*
 * Keeps a JSON object of named entries in memory and mirrors it to a file. The first access
 * resolves the path from the settings and loads the file; reads are then answered from memory,
 * while changes are made on a copy and written out whole. Helpers ending in _locked expect the
 * caller to hold g_mutex.
 */
#include "security/secret_file.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "files.h"
#include "settings.h"

namespace kesto::security {
namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_path;
std::optional<nlohmann::ordered_json> g_copy;

const std::filesystem::path& path_locked() {
  // Resolved once, so a later change of data_dir through update_settings does not move the file.
  if (!g_path) g_path = get_settings()->data_dir / "local_config.json";
  return *g_path;
}

nlohmann::ordered_json& copy_locked() {
  if (g_copy) return *g_copy;
  // Stored before reading, so a missing or malformed file leaves an empty object, and later calls
  // do not read it again.
  g_copy = nlohmann::ordered_json::object();
  std::ifstream in(path_locked(), std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) g_copy = std::move(parsed);
  }
  return *g_copy;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  files::replace_file(path, text);
}

}  // namespace

std::optional<std::string> get_secret(std::string_view name) {
  std::lock_guard lock(g_mutex);
  const auto& copy = copy_locked();
  auto it = copy.find(std::string(name));
  // A JSON null counts as absent. Other values that are not text come back as JSON, so the number
  // 5 gives "5".
  if (it == copy.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

void set_secret(std::string_view name, std::string_view value) {
  std::lock_guard lock(g_mutex);
  auto next = copy_locked();
  next[std::string(name)] = std::string(value);
  g_copy = next;
  write_file(path_locked(), next.dump(2));
}

void update_secrets(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::lock_guard lock(g_mutex);
  // Plain auto copies the object, so an exception from the write leaves g_copy unchanged. Changes
  // apply in order: for a repeated name the last one wins, and erasing an absent name does
  // nothing.
  auto next = copy_locked();
  for (const auto& [name, value] : changes) {
    if (value)
      next[name] = *value;
    else
      next.erase(name);
  }
  write_file(path_locked(), next.dump(2));
  g_copy = std::move(next);  // only once the file holds it
}

void forget_all_secrets() {
  std::lock_guard lock(g_mutex);
  std::error_code ec;
  // A file that is already missing sets no error. On a real failure the throw comes before the
  // copy is emptied, so memory still matches the file.
  std::filesystem::remove(path_locked(), ec);
  if (ec) throw std::runtime_error("cannot remove " + path_locked().string() + ": " + ec.message());
  g_copy = nlohmann::ordered_json::object();
}

bool encryption_enabled() {
  // Takes no lock here, because get_secret locks g_mutex, which is not recursive.
  return get_secret("passphrase_hash").has_value() && get_secret("db_salt").has_value();
}

std::filesystem::path secret_file_path() {
  std::lock_guard lock(g_mutex);
  return path_locked();
}

void reset_secret_file_for_tests() {
  std::lock_guard lock(g_mutex);
  g_copy.reset();
  g_path.reset();
}

}  // namespace kesto::security
