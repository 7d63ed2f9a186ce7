#pragma once
// A temporary HOME (so the models folder is $HOME/whisper-models inside it) and environment overrides
// restored at the end of the test.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

class ModelsHome {
 public:
  ModelsHome() : home_("HOME", home_dir_.path().string()) {}
  const std::filesystem::path& home() const { return home_dir_.path(); }
  std::filesystem::path models() const { return home_dir_.path() / "whisper-models"; }
  std::filesystem::path model(const std::string& name) const { return models() / name; }

  void touch(const std::string& name, const std::string& content = "x") const {
    std::filesystem::create_directories(models());
    std::ofstream(model(name), std::ios::binary) << content;
  }

 private:
  TempDir home_dir_;
  ScopedEnv home_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
