// Turns a built page folder into a C++ source holding the embedded asset table (see src/desktop/embedded_assets.hpp).
//
//   embed_assets <page folder> <output .cpp> [--function NAME]
//
// Every regular file under the folder becomes one entry, keyed by its path below the folder with a leading
// "/" ("/index.html", "/assets/index-XXXXXXXX.js"), Brotli-compressed at the highest quality and checked by
// decoding it again. The page script is the first module script that "/index.html" loads; its SHA-256 goes
// into the table as "'sha256-<base64>'" for the content security policy. Each HTML page also gets the list
// of hashes of its inline scripts (empty for a page without any). The table is answered by
// `const embedded::Table& embedded::NAME()` (NAME defaults to "assets"). The output file is rewritten only
// when its content changes.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Failure {
  std::string message;
};

[[noreturn]] void fail(const std::string& message) { throw Failure{message}; }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read " + p.string());
  return data;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ends_with_icase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == suffix;
}

// ---- compression ----

std::string compress(const std::string& data, bool font) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;  // the bound is not computable for huge inputs; none here
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, font ? BROTLI_MODE_FONT : BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("compression failed");
  }
  out.resize(size);
  return out;
}

bool decodes_to(const std::string& stream, const std::string& original) {
  std::string out(original.size() + 1, '\0');
  std::size_t out_size = out.size();
  const auto r = BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()),
                                         &out_size, reinterpret_cast<std::uint8_t*>(out.data()));
  return r == BROTLI_DECODER_RESULT_SUCCESS && out_size == original.size() &&
         std::equal(original.begin(), original.end(), out.begin());
}

// ---- hashes ----

std::string base64(const unsigned char* data, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string sha256_source(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr)) fail("SHA-256 failed");
  return "'sha256-" + base64(digest, len) + "'";
}

// ---- the page's script tags ----

struct ScriptTag {
  std::optional<std::string> src;
  std::string type;
  std::string inline_text;  // the text between the tags when there is no src
};

// Reads the attributes of a start tag from just after "<script" to its ">"; answers the position after it.
std::size_t read_attributes(std::string_view html, std::size_t pos, ScriptTag& tag) {
  while (pos < html.size()) {
    while (pos < html.size() && (std::isspace(static_cast<unsigned char>(html[pos])) || html[pos] == '/')) ++pos;
    if (pos >= html.size()) break;
    if (html[pos] == '>') return pos + 1;
    std::size_t name_start = pos;
    while (pos < html.size() && !std::isspace(static_cast<unsigned char>(html[pos])) && html[pos] != '=' &&
           html[pos] != '>' && html[pos] != '/') {
      ++pos;
    }
    const std::string name = lower(html.substr(name_start, pos - name_start));
    while (pos < html.size() && std::isspace(static_cast<unsigned char>(html[pos]))) ++pos;
    std::string value;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && std::isspace(static_cast<unsigned char>(html[pos]))) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        const char quote = html[pos++];
        const std::size_t end = html.find(quote, pos);
        if (end == std::string_view::npos) fail("unterminated attribute in a script tag");
        value = std::string(html.substr(pos, end - pos));
        pos = end + 1;
      } else {
        const std::size_t start = pos;
        while (pos < html.size() && !std::isspace(static_cast<unsigned char>(html[pos])) && html[pos] != '>') ++pos;
        value = std::string(html.substr(start, pos - start));
      }
    }
    if (name == "src") tag.src = value;
    if (name == "type") tag.type = lower(value);
  }
  fail("unterminated script tag");
}

std::vector<ScriptTag> script_tags(std::string_view html) {
  std::vector<ScriptTag> tags;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t after = pos + 7;
    if (after < low.size() && !std::isspace(static_cast<unsigned char>(low[after])) && low[after] != '>') {
      pos = after;  // "<scripts" or similar: not a script tag
      continue;
    }
    ScriptTag tag;
    const std::size_t body = read_attributes(html, after, tag);
    const std::size_t close = low.find("</script", body);
    if (close == std::string::npos) fail("a script tag is never closed");
    if (!tag.src) tag.inline_text = std::string(html.substr(body, close - body));
    tags.push_back(std::move(tag));
    pos = close + 8;
  }
  return tags;
}

// The key a script address of `page` names ("/assets/a.js", "./assets/a.js", "assets/a.js"); none for an
// address that leaves the page's files (another scheme or host).
std::optional<std::string> key_for(const std::string& page, std::string address) {
  address = address.substr(0, address.find_first_of("?#"));
  if (address.find("://") != std::string::npos || address.starts_with("//")) return std::nullopt;
  std::string path;
  if (address.starts_with("/")) {
    path = address;
  } else {
    path = page.substr(0, page.rfind('/') + 1) + address;
  }
  // Resolve "." and ".." segments.
  std::vector<std::string> parts;
  std::stringstream ss(path);
  std::string seg;
  while (std::getline(ss, seg, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string key;
  for (const auto& p : parts) key += "/" + p;
  return key.empty() ? "/" : key;
}

// ---- output ----

std::string c_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {  // "?" avoids trigraph-looking runs
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct FileEntry {
  std::string key;
  std::string data;
  std::string compressed;
};

struct PageEntry {
  std::string key;
  std::vector<std::string> hashes;
};

std::string generate(const std::vector<FileEntry>& files, const std::string& script_hash,
                     const std::vector<PageEntry>& pages, const std::string& function, const fs::path& source) {
  std::ostringstream o;
  o << "// Generated by tools/embed_assets from " << source.filename().string() << "; do not edit.\n"
    << "#include \"desktop/embedded_assets.hpp\"\n\n"
    << "namespace embedded {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& c = files[i].compressed;
    o << "// " << c_string(files[i].key) << ", " << files[i].data.size() << " bytes\n";
    o << "const std::uint8_t k_data_" << i << "[] = {";
    for (std::size_t j = 0; j < c.size(); ++j) {
      if (j % 24 == 0) o << "\n   ";
      o << ' ' << static_cast<unsigned>(static_cast<unsigned char>(c[j])) << ',';
    }
    o << "\n};\n\n";
  }
  if (!files.empty()) {
    o << "const Entry k_entries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      o << "    {" << c_string(files[i].key) << ", k_data_" << i << ", sizeof k_data_" << i << ", "
        << files[i].data.size() << "u},\n";
    }
    o << "};\n\n";
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].hashes.empty()) continue;
    o << "const char* const k_hashes_" << i << "[] = {\n";
    for (const auto& h : pages[i].hashes) o << "    " << c_string(h) << ",\n";
    o << "};\n\n";
  }
  if (!pages.empty()) {
    o << "const PageHashes k_pages[] = {\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (pages[i].hashes.empty()) {
        o << "    {" << c_string(pages[i].key) << ", nullptr, 0},\n";
      } else {
        o << "    {" << c_string(pages[i].key) << ", k_hashes_" << i << ", " << pages[i].hashes.size() << "},\n";
      }
    }
    o << "};\n\n";
  }
  o << "const Table k_table{"
    << (files.empty() ? "std::span<const Entry>()" : "std::span<const Entry>(k_entries)") << ", "
    << c_string(script_hash) << ", "
    << (pages.empty() ? "std::span<const PageHashes>()" : "std::span<const PageHashes>(k_pages)") << "};\n\n"
    << "}  // namespace\n\n"
    << "const Table& " << function << "() { return k_table; }\n\n"
    << "}  // namespace embedded\n";
  return o.str();
}

bool is_identifier(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

int run(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string function = "assets";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--function" && i + 1 < argc) {
      function = argv[++i];
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2 || !is_identifier(function)) {
    std::fprintf(stderr, "usage: embed_assets <page folder> <output .cpp> [--function NAME]\n");
    return 2;
  }
  const fs::path root = positional[0];
  const fs::path output = positional[1];
  std::error_code ec;
  if (!fs::is_directory(root, ec)) fail("not a folder: " + root.string());

  std::vector<FileEntry> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string key = "/" + fs::relative(it->path(), root).generic_string();
    FileEntry f{std::move(key), read_file(it->path()), {}};
    files.push_back(std::move(f));
  }
  if (ec) fail("cannot list " + root.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(), [](const FileEntry& a, const FileEntry& b) { return a.key < b.key; });

  for (auto& f : files) {
    const bool font = ends_with_icase(f.key, ".woff") || ends_with_icase(f.key, ".woff2") ||
                      ends_with_icase(f.key, ".ttf") || ends_with_icase(f.key, ".otf");
    f.compressed = compress(f.data, font);
    if (!decodes_to(f.compressed, f.data)) fail("the compressed stream of " + f.key + " does not decode back");
  }

  auto find = [&](std::string_view key) -> const FileEntry* {
    for (const auto& f : files) {
      if (f.key == key) return &f;
    }
    return nullptr;
  };

  std::string script_hash;
  std::vector<PageEntry> pages;
  for (const auto& f : files) {
    if (!ends_with_icase(f.key, ".html") && !ends_with_icase(f.key, ".htm")) continue;
    PageEntry page{f.key, {}};
    for (const ScriptTag& tag : script_tags(f.data)) {
      if (!tag.src) {
        page.hashes.push_back(sha256_source(tag.inline_text));
        continue;
      }
      if (f.key != "/index.html" || !script_hash.empty() || tag.type != "module") continue;
      const auto key = key_for(f.key, *tag.src);
      if (!key) fail("/index.html loads its script from outside the page: " + *tag.src);
      const FileEntry* script = find(*key);
      if (!script) fail("/index.html loads " + *key + ", which is not in " + root.string());
      script_hash = sha256_source(script->data);
    }
    pages.push_back(std::move(page));
  }

  const std::string text = generate(files, script_hash, pages, function, root);
  if (fs::exists(output, ec)) {
    std::error_code rec;
    if (fs::is_regular_file(output, rec) && read_file(output) == text) return 0;
  }
  if (output.has_parent_path()) fs::create_directories(output.parent_path(), ec);
  const fs::path tmp = output.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot write " + tmp.string());
    out << text;
    out.flush();
    if (!out) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, output, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    fail("cannot write " + output.string() + ": " + ec.message());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Failure& f) {
    std::fprintf(stderr, "embed_assets: %s\n", f.message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embed_assets: %s\n", e.what());
  }
  return 1;
}
