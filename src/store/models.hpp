#pragma once
// The models folder and the installed model files.
#include <filesystem>
#include <string_view>
#include <vector>

#include "records/setup.hpp"

namespace setup {

// $HOME/whisper-models (else $USERPROFILE/whisper-models, else "whisper-models"); computed at every use.
std::filesystem::path models_dir();

// The ".bin" entries of the models folder, sorted by file name; empty when the folder cannot be read.
std::vector<ModelInfo> list_models_in(const std::filesystem::path& models_dir);

// True when some installed model's path equals `path_text` byte for byte.
bool is_model_installed(const std::filesystem::path& models_dir, std::string_view path_text);
inline bool is_model_installed(std::string_view path_text) { return is_model_installed(models_dir(), path_text); }

}  // namespace setup
