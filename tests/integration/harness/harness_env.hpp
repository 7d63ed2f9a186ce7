#pragma once
// The environment a harness run gets: this process's own, with a private home and data folder, the
// in-memory credential store, and whatever the test adds.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace harness_env {

inline std::vector<std::string> make(const std::filesystem::path& home,
                                     const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / "xdg").string();
  env["VOCARRA_TEST_CREDENTIALS"] = "memory";
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace harness_env
