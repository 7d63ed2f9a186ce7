#pragma once
// JSON forms of every record of the program.
//
// Writing: compact text, keys in the order of each record's description, every field on every
// write (an absent optional as null); settings.json alone is written pretty.
// Reading: an object (keys in any order, unknown keys skipped, a key given twice refused) or the
// array form (field values in description order); integers keep their literal kind and width;
// text input is limited to 128 levels of nesting and its errors end with the line and column.
// Error texts name kinds, never a string value.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/account.hpp"
#include "records/codec.hpp"
#include "records/datetime.hpp"
#include "records/describe.hpp"
#include "records/engine.hpp"
#include "records/history.hpp"
#include "records/settings.hpp"
#include "records/setup.hpp"
#include "records/status.hpp"
#include "records/transcripts.hpp"

namespace records {

// Reads one JSON value (white space around it allowed) from UTF-8 text. T is a record, a
// std::vector or std::optional of one, or a primitive (std::string, bool, integers, float,
// double, std::vector<float>, std::nullptr_t). Errors end with " at line L column C".
template <class T>
std::expected<T, std::string> read_text(std::string_view utf8) {
  detail::TextSource s(utf8);
  return detail::read_from<detail::TextSource, T>(s);
}

// Parses a message of the page (or of the harness) into a value for read_value; see
// detail::parse_json_value.
using detail::JsonParseError;
inline std::expected<nlohmann::json, JsonParseError> parse_json(std::string_view text, int max_depth) {
  return detail::parse_json_value(text, max_depth);
}

// Reads a value already parsed by the shell (command arguments); errors carry no position.
template <class T>
std::expected<T, std::string> read_value(const nlohmann::json& v) {
  detail::ValueSource s(v);
  return detail::read_from<detail::ValueSource, T>(s);
}

// Compact JSON text.
template <class T>
std::string write(const T& v) {
  std::string out;
  detail::write_into(out, v, -1);
  return out;
}

// The same text appended to `out`, so that a caller can reserve the buffer for a large list once.
template <class T>
void append(std::string& out, const T& v) {
  detail::write_into(out, v, -1);
}

// The settings.json form: one key per line, two-space indentation, no newline at the end.
std::string write_pretty(const Settings& s);

}  // namespace records
