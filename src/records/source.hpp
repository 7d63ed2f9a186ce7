#pragma once
// The two inputs of the record reader: JSON text (our own strict parser, with positions, a nesting
// limit and duplicate-key detection left to the caller) and a value already parsed by
// nlohmann::json (command arguments). Both offer the same pull interface, which the typed reader
// in codec.hpp drives directly: no document tree is built for text input.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace records::detail {

// Thrown inside the reader only; read_text / read_value turn it into an error value.
struct Failure {
  std::string message;
};

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// One number literal as written, classified without losing its kind: an integer literal stays an
// integer (of either sign, or too big for 64 bits); a fraction or an exponent makes it a fraction.
struct Number {
  enum class Form : std::uint8_t { unsigned_int, negative_int, big_int, fraction };
  Form form = Form::unsigned_int;
  std::uint64_t u = 0;  // unsigned_int
  std::int64_t i = 0;   // negative_int
  std::string_view text;  // the literal (valid until the next call on the source)
};

inline constexpr int max_depth = 128;

class TextSource {
 public:
  explicit TextSource(std::string_view text) : in_(text) {}

  Kind peek();
  void null();
  bool boolean();
  Number number();
  std::string_view string();  // valid until the next call on the source
  void begin_array();
  bool next_element();         // true: an element follows; false: the array ended
  void begin_object();
  bool next_key(std::string_view& key);  // true: key read, value follows; false: object ended
  void skip();
  void finish();
  [[noreturn]] void fail(std::string_view message) const;

 private:
  void skip_ws() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }
  void parse_escape();
  unsigned read_hex4();

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool first_[max_depth + 1] = {};
  std::string scratch_;
};

class ValueSource {
 public:
  explicit ValueSource(const nlohmann::json& v) : cur_(&v) {}

  Kind peek();
  void null() {}
  bool boolean() { return cur_->get<bool>(); }
  Number number();
  std::string_view string() { return cur_->get_ref<const std::string&>(); }
  void begin_array();
  bool next_element();
  void begin_object();
  bool next_key(std::string_view& key);
  void skip() {}
  void finish() {}
  [[noreturn]] void fail(std::string_view message) const;
  // The string under "kind" of the current object, when there is one.
  std::optional<std::string> variant_tag() const;

 private:
  struct Frame {
    const nlohmann::json* container;
    std::size_t index;
    nlohmann::json::const_iterator it;
  };
  const nlohmann::json* cur_;
  std::vector<Frame> stack_;
  std::string buf_;
};

// How parse_json keeps an integer literal beyond 64 bits, which nlohmann::json would turn into a double:
// its digits as a binary value of this subtype, read back by ValueSource as that very literal.
inline constexpr std::uint8_t big_integer_subtype = 0xB1;

enum class JsonParseError { invalid, too_deep };
// JSON text as a value for ValueSource: nlohmann::json's parse with a nesting limit (a container or value
// inside more than `max_depth` open containers is refused) and big integer literals kept (above).
std::expected<nlohmann::json, JsonParseError> parse_json_value(std::string_view text, int max_depth);

// Number conversions shared by both sources; they fail through the given source.
bool f32_from_literal(std::string_view text, float& out);   // false: outside the f32 range
bool f64_from_literal(std::string_view text, double& out);  // false: outside the f64 range

// Writer primitives.
void append_string(std::string& out, std::string_view s);
void append_f32(std::string& out, float v);
// A compact JSON array of floats, each as append_f32 writes it.
void append_f32_list(std::string& out, std::span<const float> values);
void append_f64(std::string& out, double v);

}  // namespace records::detail
