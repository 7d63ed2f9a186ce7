/*
 * Words the reader's errors about number kinds and record lengths, and writes the settings in
 * their pretty form.
 */
#include "records/records.hpp"

namespace records {

namespace detail {

std::string describe_number(const Number& n) {
  std::string out = n.form == Number::Form::fraction ? "floating point `" : "integer `";
  out += n.text;
  out += "`";
  return out;
}

std::string length_error(std::size_t got, std::string_view record, std::size_t fields) {
  std::string out = "invalid length ";
  out += std::to_string(got);
  out += ", expected struct ";
  out += record;
  out += " with ";
  out += std::to_string(fields);
  out += fields == 1 ? " element" : " elements";
  return out;
}

}  // namespace detail

std::string write_pretty(const Settings& s) {
  std::string out;
  out.reserve(512);
  // Level 0 asks write_into for indented text, whereas write and append pass -1 for the compact
  // form.
  detail::write_into(out, s, 0);
  return out;
}

}  // namespace records
