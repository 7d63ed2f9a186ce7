/*
 * Feeds a typed reader from JSON text or from a parsed nlohmann::json value, and writes strings
 * and floats as JSON. The reader peeks at the kind, then calls the matching method; a begin call
 * opens a container, and next_element or next_key is called until it answers false, which also
 * closes it. TextSource keeps a byte position and a depth, while ValueSource moves a current
 * pointer over a stack of containers. parse_json_value builds values for the second route and
 * carries integers beyond 64 bits as tagged binary. Reading and writing floats share one table of
 * peak texts.
 */
#include "records/source.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/text.hpp"

namespace records::detail {

namespace {

// Encodes one code point in one to four bytes: U+20AC takes the third branch and becomes E2 82 AC.
// Surrogates must be joined or refused before the call, as parse_escape does, since they would be
// encoded here like other code points.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a decimal literal whose conversion reported "out of range" is too large (rather than
// too close to zero, which reads as zero).
bool literal_is_huge(std::string_view text) {
  // Estimates the decimal size without converting: magnitude + exp is the number of digits before
  // the decimal point once the exponent is applied. "123e400" gives 3 + 400, so it is huge;
  // "0.001e-400" gives -2 - 400, so it is close to zero.
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  // Position of the first non-zero digit relative to the decimal point.
  long long magnitude = 0;
  bool seen_nonzero = false;
  bool after_point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (c == 'e' || c == 'E') break;
    if (!seen_nonzero) {
      if (c != '0') {
        seen_nonzero = true;
        if (!after_point) magnitude = 1;
      } else if (after_point) {
        --magnitude;
      }
    } else if (!after_point) {
      ++magnitude;
    }
  }
  // With zero digits alone the value is zero whatever the exponent says, so "0e999" is not huge.
  if (!seen_nonzero) return false;
  long long exp = 0;
  if (i < text.size()) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Digits stop counting once exp reaches 100000, which keeps a very long exponent from
      // overflowing and is still far beyond the range of a double.
      if (exp < 100000) exp = exp * 10 + (text[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return magnitude + exp > 0;
}

// Recorded peaks are k / 32767 for a 16-bit magnitude k (waveform_from_peaks), so nearly every float of a
// history is one of 32,768 values. Their shortest texts (std::to_chars) are worked out once; almost all
// read "0." and then at most nine digits, which are kept as a number and its digit count (5 bytes a value,
// so the table stays in the cache). The few other values, like every value outside the table, go through
// std::to_chars, which gives the very same text.
constexpr int kPeakSteps = 32767;

// Indexed by k. The digits lose their leading zeros as a number, so count is needed to restore
// them: "0.05" would be digits 5 with count 2.
struct PeakTexts {
  std::uint32_t digits[kPeakSteps + 1];
  std::uint8_t count[kPeakSteps + 1];  // digits after "0."; 0: not kept

  PeakTexts() {
    for (int k = 0; k <= kPeakSteps; ++k) {
      const float v = static_cast<float>(k) / static_cast<float>(kPeakSteps);
      char buf[32];
      auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
      const std::string_view text(buf, static_cast<std::size_t>(ptr - buf));
      count[k] = 0;
      digits[k] = 0;
      // Skipped entries keep count 0 and are left to std::to_chars. This covers k = 0 and k =
      // 32767, whose texts are "0" and "1", and tiny values such as k = 1, whose shortest text has
      // an exponent. Eleven characters mean nine digits at most, which fit in 32 bits.
      if (ec != std::errc() || text.size() < 3 || text.size() > 11 || !text.starts_with("0.")) continue;
      std::uint32_t d = 0;
      bool plain = true;
      for (char c : text.substr(2)) {
        if (c < '0' || c > '9') plain = false;
        d = d * 10 + static_cast<std::uint32_t>(c - '0');
      }
      if (!plain) continue;
      digits[k] = d;
      count[k] = static_cast<std::uint8_t>(text.size() - 2);
    }
  }
};

const PeakTexts& peak_texts() {
  // Built on the first call and shared afterwards; the language makes this initialisation happen
  // once even when several threads arrive together.
  static const PeakTexts table;
  return table;
}

// The float a literal of the form "0." and up to nine digits stands for, when it is the text the writer gives
// a recorded peak (nearly every float of a history): the peak's table entry says so without a conversion.
bool peak_from_literal(std::string_view text, float& out) {
  if (text.size() < 3 || text.size() > 11 || text[0] != '0' || text[1] != '.') return false;
  std::uint32_t d = 0;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return false;
    d = d * 10 + static_cast<std::uint32_t>(c - '0');
  }
  static constexpr double kTens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  const std::size_t n = text.size() - 2;
  // A peak's text lies within half a float step of the peak, so the nearest step is its k.
  const auto k = static_cast<int>(static_cast<double>(d) / kTens[n] * kPeakSteps + 0.5);
  if (k <= 0 || k >= kPeakSteps) return false;
  const PeakTexts& t = peak_texts();
  // The guess counts only if the table holds the same digits and the same length. "0.5" also lands
  // on k = 16384, but its length of 1 differs from 8, so it goes through the full conversion.
  // Comparing digits alone would confuse "0.5" with "0.05".
  if (t.count[k] != n || t.digits[k] != d) return false;
  out = static_cast<float>(k) / static_cast<float>(kPeakSteps);
  return true;
}

// Converts with std::from_chars, which does not depend on the locale. It reports both overflow and
// underflow as out of range, so literal_is_huge has to tell them apart: the first is refused, the
// second becomes a zero.
template <class F>
bool float_from_literal(std::string_view text, F& out) {
  F v{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    if (literal_is_huge(text)) return false;
    // The sign survives underflow: "-1e-400" reads as negative zero.
    out = (!text.empty() && text[0] == '-') ? -F(0) : F(0);
    return true;
  }
  if (ec != std::errc() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

}  // namespace

bool f32_from_literal(std::string_view text, float& out) {
  // The table lookup leaves out untouched when it does not match, and the general conversion then
  // decides the result.
  return peak_from_literal(text, out) || float_from_literal(text, out);
}
bool f64_from_literal(std::string_view text, double& out) { return float_from_literal(text, out); }

// ---- text source ----

void TextSource::fail(std::string_view message) const {
  // The position is worked out by rescanning the input, so successful reads pay nothing for it.
  // Callers step past the offending byte first, which makes the column a count of bytes starting
  // at 1: in "[x" the x is refused with pos_ at 2, hence column 2. At the end of the input the
  // column is the length of the last line.
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t end = pos_ < in_.size() ? pos_ : in_.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string msg(message);
  msg += " at line ";
  msg += std::to_string(line);
  msg += " column ";
  msg += std::to_string(end - line_start);
  throw Failure{std::move(msg)};
}

// Decides from the first byte alone and consumes nothing but white space. The rest of the value is
// checked by the method for that kind, so "nope" is announced as null here and refused in null().
Kind TextSource::peek() {
  skip_ws();
  if (pos_ >= in_.size()) fail("EOF while parsing a value");
  switch (in_[pos_]) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::number;
    default: ++pos_; fail("expected value");
  }
}

void TextSource::null() {
  skip_ws();
  if (in_.substr(pos_, 4) != "null") {
    // Stop at the first character that differs.
    std::string_view want = "null";
    // Walks over the matching letters so that the error points at the first wrong one: "nulx"
    // fails at column 4, while "nul" reaches the end of the input and is reported as cut off.
    std::size_t k = 0;
    while (k < 4 && pos_ < in_.size() && in_[pos_] == want[k]) ++pos_, ++k;
    if (pos_ >= in_.size()) fail("EOF while parsing a value");
    ++pos_;
    fail("expected ident");
  }
  pos_ += 4;
}

bool TextSource::boolean() {
  skip_ws();
  // Needs a preceding peek that answered boolean: the byte is read without a bounds check, and
  // whatever is not 't' is taken for the start of "false".
  std::string_view want = in_[pos_] == 't' ? "true" : "false";
  if (in_.substr(pos_, want.size()) != want) {
    std::size_t k = 0;
    while (k < want.size() && pos_ < in_.size() && in_[pos_] == want[k]) ++pos_, ++k;
    if (pos_ >= in_.size()) fail("EOF while parsing a value");
    ++pos_;
    fail("expected ident");
  }
  pos_ += want.size();
  // The length tells the words apart: four letters for "true", five for "false".
  return want.size() == 4;
}

// Scans one literal by the JSON grammar and classifies it without converting fractions, so a range
// error can arise only later, in the conversion. The caller must have peeked a number, because the
// first byte is read unchecked.
Number TextSource::number() {
  skip_ws();
  const std::size_t start = pos_;
  const std::size_t n = in_.size();
  auto digit = [&](std::size_t i) { return i < n && in_[i] >= '0' && in_[i] <= '9'; };
  Number num;
  bool negative = false;
  if (in_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (!digit(pos_)) {
    if (pos_ >= n) fail("EOF while parsing a value");
    ++pos_;
    fail("invalid number");
  }
  std::uint64_t mag = 0;
  bool big = false;
  if (in_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone before the point or exponent, so "01" is refused.
    if (digit(pos_)) {
      ++pos_;
      fail("invalid number");
    }
  } else {
    while (digit(pos_)) {
      unsigned d = static_cast<unsigned>(in_[pos_] - '0');
      // Tests before multiplying, so mag cannot wrap. With 1844674407370955161 in mag, a next
      // digit 5 gives exactly the 64-bit maximum, while a 6 sets big. Scanning goes on after that,
      // because text must cover the whole literal.
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) big = true;
      else mag = mag * 10 + d;
      ++pos_;
    }
  }
  bool fraction = false;
  if (pos_ < n && in_[pos_] == '.') {
    fraction = true;
    ++pos_;
    if (!digit(pos_)) {
      if (pos_ >= n) fail("EOF while parsing a value");
      ++pos_;
      fail("invalid number");
    }
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    fraction = true;
    ++pos_;
    if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) {
      if (pos_ >= n) fail("EOF while parsing a value");
      ++pos_;
      fail("invalid number");
    }
    while (digit(pos_)) ++pos_;
  }
  num.text = in_.substr(start, pos_ - start);
  // The order matters: a point or exponent wins over size, so "1.0" and a very long "123...9.5"
  // are both fractions, and big is looked at only for plain integers.
  if (fraction) {
    num.form = Number::Form::fraction;
  } else if (big) {
    num.form = Number::Form::big_int;
  } else if (negative) {
    // The negative range reaches one further than the positive: -9223372036854775808 is still a
    // negative_int, and the next lower integer is a big_int.
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      num.form = Number::Form::big_int;
    } else {
      num.form = Number::Form::negative_int;
      // Negates in unsigned arithmetic, because the smallest 64-bit integer has no positive
      // counterpart to negate.
      num.i = static_cast<std::int64_t>(0 - mag);
    }
  } else {
    num.form = Number::Form::unsigned_int;
    num.u = mag;
  }
  return num;
}

// Reads exactly four hex digits of either case. Each byte is consumed before it is tested, so that
// an error points at it.
unsigned TextSource::read_hex4() {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= in_.size()) fail("EOF while parsing a string");
    char c = in_[pos_++];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else fail("invalid escape");
    v = v * 16 + d;
  }
  return v;
}

// At the character after a backslash; appends the unescaped text to scratch_.
void TextSource::parse_escape() {
  if (pos_ >= in_.size()) fail("EOF while parsing a string");
  char c = in_[pos_++];
  switch (c) {
    case '"': scratch_.push_back('"'); return;
    case '\\': scratch_.push_back('\\'); return;
    case '/': scratch_.push_back('/'); return;
    case 'b': scratch_.push_back('\b'); return;
    case 'f': scratch_.push_back('\f'); return;
    case 'n': scratch_.push_back('\n'); return;
    case 'r': scratch_.push_back('\r'); return;
    case 't': scratch_.push_back('\t'); return;
    case 'u': break;
    default: fail("invalid escape");
  }
  unsigned cp = read_hex4();
  // A trailing surrogate is refused before the leading one is looked for, since a pair must begin
  // with the leading half.
  if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ + 1 >= in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
      if (pos_ >= in_.size()) fail("EOF while parsing a string");
      fail("lone leading surrogate in hex escape");
    }
    pos_ += 2;
    unsigned low = read_hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(scratch_, cp);
}

// Without escapes the result is a view straight into the input; the first escape switches to
// scratch_, which collects the text from then on. The scratch_ form is overwritten by the next
// string with an escape, so a caller that needs the text longer must copy it.
std::string_view TextSource::string() {
  skip_ws();
  ++pos_;  // the opening quote (peek saw it)
  std::size_t start = pos_;
  bool copied = false;
  const std::size_t n = in_.size();
  for (;;) {
    // Fast scan over plain ASCII.
    while (pos_ < n) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (pos_ >= n) fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      std::string_view run = in_.substr(start, pos_ - start);
      ++pos_;
      if (!copied) return run;
      scratch_.append(run);
      return scratch_;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      // Plain runs are copied in one piece between escapes. For ab\nc this appends "ab",
      // parse_escape adds the newline, and the closing quote later adds "c" from the new start.
      scratch_.append(in_.substr(start, pos_ - start));
      ++pos_;
      parse_escape();
      start = pos_;
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    std::size_t len = platform::utf8_sequence_length(in_, pos_);
    if (len == 0) {
      ++pos_;
      fail("invalid UTF-8 in string");
    }
    // Steps over the whole sequence, so its continuation bytes are not examined again as lead
    // bytes.
    pos_ += len;
  }
}

void TextSource::begin_array() {
  skip_ws();
  // Checked before depth_ grows, which keeps the index into first_ within its max_depth + 1
  // entries. The 128th open container is accepted and the next one refused; the same limit bounds
  // the recursion of skip().
  if (depth_ >= max_depth) {
    ++pos_;
    fail("recursion limit exceeded");
  }
  ++pos_;
  first_[++depth_] = true;
}

bool TextSource::next_element() {
  skip_ws();
  if (pos_ >= in_.size()) fail("EOF while parsing a list");
  char c = in_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  // No comma may stand before the first element. The flag belongs to this depth, so a nested
  // container does not disturb it. The element itself is left unread, and in "[,1]" the comma is
  // refused by the following peek.
  if (first_[depth_]) {
    first_[depth_] = false;
    return true;
  }
  if (c != ',') {
    ++pos_;
    fail("expected `,` or `]`");
  }
  ++pos_;
  skip_ws();
  // A bracket after a comma is caught here; left to the next peek, "[1,]" would get the vaguer
  // "expected value".
  if (pos_ < in_.size() && in_[pos_] == ']') {
    ++pos_;
    fail("trailing comma");
  }
  return true;
}

void TextSource::begin_object() {
  skip_ws();
  if (depth_ >= max_depth) {
    ++pos_;
    fail("recursion limit exceeded");
  }
  ++pos_;
  first_[++depth_] = true;
}

bool TextSource::next_key(std::string_view& key) {
  skip_ws();
  if (pos_ >= in_.size()) fail("EOF while parsing an object");
  char c = in_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first_[depth_]) {
    first_[depth_] = false;
  } else {
    if (c != ',') {
      ++pos_;
      fail("expected `,` or `}`");
    }
    ++pos_;
    skip_ws();
    // Needed because the quote test below reads in_[pos_] directly. On the path of the first key
    // the test at the top already covers this.
    if (pos_ >= in_.size()) fail("EOF while parsing an object");
    if (in_[pos_] == '}') {
      ++pos_;
      fail("trailing comma");
    }
  }
  if (in_[pos_] != '"') {
    ++pos_;
    fail("key must be a string");
  }
  // The key may lie in scratch_, so it must be used or copied before the value is read or skipped.
  // The steps up to the colon leave scratch_ alone.
  key = string();
  skip_ws();
  if (pos_ >= in_.size()) fail("EOF while parsing an object");
  if (in_[pos_] != ':') {
    ++pos_;
    fail("expected `:`");
  }
  ++pos_;
  return true;
}

// Discards a value by reading it in full, so an unknown key must still hold valid JSON. Numbers
// are scanned but not converted: a skipped 1e999 is no error.
void TextSource::skip() {
  switch (peek()) {
    case Kind::null: null(); return;
    case Kind::boolean: boolean(); return;
    case Kind::number: number(); return;
    case Kind::string: string(); return;
    case Kind::array:
      begin_array();
      while (next_element()) skip();
      return;
    case Kind::object: {
      begin_object();
      std::string_view key;
      while (next_key(key)) skip();
      return;
    }
  }
}

// Call this after the single top-level value; white space may follow it and nothing else.
void TextSource::finish() {
  skip_ws();
  if (pos_ < in_.size()) {
    ++pos_;
    fail("trailing characters");
  }
}

// ---- parsed value source ----

void ValueSource::fail(std::string_view message) const { throw Failure{std::string(message)}; }

Kind ValueSource::peek() {
  using T = nlohmann::json::value_t;
  switch (cur_->type()) {
    case T::null: return Kind::null;
    case T::boolean: return Kind::boolean;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return Kind::number;
    case T::string: return Kind::string;
    case T::array: return Kind::array;
    case T::object: return Kind::object;
    case T::binary:
      // A big integer stored by parse_json_value has to look like a number here, or the reader
      // would not call number() for it. Other binary values have no JSON kind and are refused.
      if (cur_->get_binary().has_subtype() && cur_->get_binary().subtype() == big_integer_subtype) {
        return Kind::number;
      }
      fail("invalid type: binary or discarded value");
    default: fail("invalid type: binary or discarded value");
  }
}

// Rebuilds the literal in buf_ so that the caller sees the same Number shape as from text. The
// text view points into buf_ and is overwritten by the next call.
Number ValueSource::number() {
  using T = nlohmann::json::value_t;
  Number num;
  buf_.clear();
  switch (cur_->type()) {
    case T::number_unsigned:
      num.form = Number::Form::unsigned_int;
      num.u = cur_->get<std::uint64_t>();
      buf_ = std::to_string(num.u);
      break;
    case T::number_integer: {
      std::int64_t v = cur_->get<std::int64_t>();
      // A signed value that is not negative is reported as unsigned, so the form depends on the
      // number and not on how the value was stored.
      if (v >= 0) {
        num.form = Number::Form::unsigned_int;
        num.u = static_cast<std::uint64_t>(v);
      } else {
        num.form = Number::Form::negative_int;
        num.i = v;
      }
      buf_ = std::to_string(v);
      break;
    }
    case T::binary: {
      // An integer literal beyond 64 bits, kept as written by parse_json.
      const auto& digits = cur_->get_binary();
      buf_.assign(digits.begin(), digits.end());
      num.form = Number::Form::big_int;
      break;
    }
    default: {
      num.form = Number::Form::fraction;
      double d = cur_->get<double>();
      if (std::isfinite(d)) {
        // The dump keeps a point or an exponent, so 2.0 stays "2.0" and does not look like an
        // integer.
        buf_ = cur_->dump();
      } else {
        buf_ = d > 0 ? "1e999" : (d < 0 ? "-1e999" : "1e999");  // refused as out of range
      }
      break;
    }
  }
  // Set after buf_ has its final contents, because assigning to the string could move its storage
  // and leave the view dangling.
  num.text = buf_;
  return num;
}

std::optional<std::string> ValueSource::variant_tag() const {
  // Looks ahead without moving cur_, so it can be called before begin_object. For a value that is
  // not an object, find answers end() and the result is empty.
  auto it = cur_->find("kind");
  if (it == cur_->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The frame remembers the container, because cur_ moves on to its elements and must return to it
// when they run out.
void ValueSource::begin_array() { stack_.push_back(Frame{cur_, 0, {}}); }

bool ValueSource::next_element() {
  Frame& f = stack_.back();
  if (f.index < f.container->size()) {
    cur_ = &(*f.container)[f.index++];
    return true;
  }
  // Restores cur_ before the pop, since f refers to the frame being removed. An enclosing loop
  // then goes on from its own frame.
  cur_ = f.container;
  stack_.pop_back();
  return false;
}

void ValueSource::begin_object() { stack_.push_back(Frame{cur_, 0, cur_->cbegin()}); }

bool ValueSource::next_key(std::string_view& key) {
  Frame& f = stack_.back();
  if (f.it != f.container->cend()) {
    key = f.it.key();
    // Moves to the value and advances the iterator at once. An unwanted value therefore needs no
    // work in skip(): the next call simply moves cur_ away from it.
    cur_ = &f.it.value();
    ++f.it;
    return true;
  }
  cur_ = f.container;
  stack_.pop_back();
  return false;
}

// ---- parsing text into a value ----

namespace {

// Builds the value as nlohmann::json::parse would, refusing nesting past the limit and keeping integer
// literals beyond 64 bits as written.
class ValueBuilder {
 public:
  using json = nlohmann::json;
  explicit ValueBuilder(int max_depth) : max_depth_(static_cast<std::size_t>(max_depth)) {}

  // Like the other handlers, answers whether parsing should go on; false makes sax_parse stop and
  // return false.
  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(json::number_integer_t v) { return put(v); }
  bool number_unsigned(json::number_unsigned_t v) { return put(v); }
  bool number_float(json::number_float_t v, const json::string_t& literal) {
    if (literal.find_first_of(".eE") == json::string_t::npos) {
      // Only an integer literal too large for 64 bits comes here without a fraction or an exponent.
      return put(json::binary(json::binary_t::container_type(literal.begin(), literal.end()), big_integer_subtype));
    }
    return put(v);
  }
  bool string(json::string_t& v) { return put(std::move(v)); }
  bool binary(json::binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(json::string_t& k) {
    // Checked here as well as at the value, so an object past the limit is refused at its first
    // key.
    if (too_deep()) return false;
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool deep() const { return deep_; }
  json take() { return std::move(root_); }

 private:
  bool too_deep() {
    // Tests the containers already open, so with a limit of 2 "[[[]]]" passes but "[[[1]]]" is
    // refused at the 1. The flag stays set to tell this stop from a syntax error.
    if (stack_.size() > max_depth_) deep_ = true;
    return deep_;
  }
  // Stores a value in the innermost open container and returns its address there. Growing an array
  // may move its elements, but none of them is open at that moment, so the pointers in stack_ stay
  // valid.
  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];  // a repeated key keeps the last value, as the plain parser does
    slot = std::move(v);
    return &slot;
  }
  bool put(json v) {
    if (too_deep()) return false;
    place(std::move(v));
    return true;
  }
  bool open(json container) {
    if (too_deep()) return false;
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  json root_;
  std::vector<json*> stack_;
  // One key is enough for all depths: a nested container is placed under its key before its own
  // keys overwrite this.
  json::string_t key_;
  bool deep_ = false;
};

}  // namespace

std::expected<nlohmann::json, JsonParseError> parse_json_value(std::string_view text, int max_depth) {
  ValueBuilder builder(max_depth);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  // Tested before ok, because refusing the depth also makes sax_parse fail and would otherwise be
  // reported as invalid text.
  if (builder.deep()) return std::unexpected(JsonParseError::too_deep);
  if (!ok) return std::unexpected(JsonParseError::invalid);
  return builder.take();
}

// ---- writer primitives ----

void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t run = i;
    // Collects the longest run that needs no escape and appends it at once; other bytes are
    // handled singly or as a UTF-8 sequence below.
    while (run < n) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = platform::utf8_sequence_length(s, i);
      if (len == 0) {
        // Text that is not UTF-8 would make the whole file unreadable: write U+FFFD instead.
        out.append("\xEF\xBF\xBD");
        // Moves on by one byte, so valid text right after a bad byte is kept and two bad bytes
        // give two replacement characters.
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.push_back('"');
}

namespace {

// The two-digit texts from 00 to 99 in a row; the pair for v starts at 2 * v.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes "0." and `n` digits of `d` (leading zeros included) at `p`; answers the length.
std::size_t put_fraction(char* p, std::uint32_t d, unsigned n) {
  p[0] = '0';
  p[1] = '.';
  char* end = p + 2 + n;
  char* q = end;
  // Fills from the right, two digits at a time. For d = 5 and n = 3 it writes "05", then the
  // single step below adds a "0", giving "0.005".
  while (q - (p + 2) >= 2) {
    q -= 2;
    std::memcpy(q, kPairs + 2 * (d % 100), 2);
    d /= 100;
  }
  if (q > p + 2) *--q = static_cast<char>('0' + d % 10);
  return 2 + n;
}

// Writes the text of `v` at `p` (room for 32 characters); answers the length.
std::size_t put_f32(char* p, float v) {
  if (v > 0.0f && v < 1.0f) {
    const int k = static_cast<int>(v * static_cast<float>(kPeakSteps) + 0.5f);
    // The rounded k is used only when it yields exactly this float; a value between two steps
    // falls through to std::to_chars, as does a step whose count is 0.
    if (static_cast<float>(k) / static_cast<float>(kPeakSteps) == v) {
      const PeakTexts& t = peak_texts();
      if (const unsigned n = t.count[k]; n != 0) return put_fraction(p, t.digits[k], n);
    }
  } else if (v == 0.0f && !std::signbit(v)) {
    *p = '0';
    return 1;
  } else if (v == 1.0f) {
    *p = '1';
    return 1;
  }
  if (!std::isfinite(v)) {
    *p = '0';  // keeps the file readable; a peak that is not a number is silence
    return 1;
  }
  // Negative zero also arrives here and keeps its sign as "-0".
  auto [end, ec] = std::to_chars(p, p + 32, v);
  return static_cast<std::size_t>(end - p);
}

}  // namespace

void append_f32(std::string& out, float v) {
  char buf[32];
  out.append(buf, put_f32(buf, v));
}

void append_f32_list(std::string& out, std::span<const float> values) {
  char buf[2048];
  std::size_t n = 0;
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Flushes while at least 40 bytes are still free, enough for a comma and the 32 characters
    // put_f32 may use. Appending in blocks spares the string one call per value.
    if (n > sizeof buf - 40) {
      out.append(buf, n);
      n = 0;
    }
    if (i != 0) buf[n++] = ',';
    n += put_f32(buf + n, values[i]);
  }
  out.append(buf, n);
  out.push_back(']');
}

void append_f64(std::string& out, double v) {
  // JSON has no form for infinity or NaN, so both are written as 0 and the output stays readable.
  if (!std::isfinite(v)) {
    out.push_back('0');
    return;
  }
  char buf[40];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ptr);
}

}  // namespace records::detail
