// Tokens and key sets for identity tests, made by tests/tools/jwt_tool.py with PyJWT — an
// implementation independent of the service's own verifier.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#ifndef KESTO_SOURCE_DIR
#define KESTO_SOURCE_DIR "."
#endif

namespace kesto::testing {

// `spec` as jwt_tool.py documents it; returns {"jwks": ..., "tokens": {...}}.
inline nlohmann::json make_tokens(const nlohmann::json& spec) {
  std::string cmd =
      std::string("/usr/bin/python3 ") + KESTO_SOURCE_DIR + "/tests/tools/jwt_tool.py";
  std::string input = spec.dump();
  std::string tmp = "/tmp/kesto-jwt-spec-" + std::to_string(::getpid()) + ".json";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
  cmd += " < " + tmp;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run jwt_tool.py");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  std::remove(tmp.c_str());
  if (status != 0) throw std::runtime_error("jwt_tool.py failed: " + out);
  return nlohmann::json::parse(out);
}

}  // namespace kesto::testing
