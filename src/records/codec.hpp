/*
 * Turns JSON into C++ values and back, picking the code for each value at compile time from its
 * type. Reading starts in read_from, which hands a source to read_into; that function recurses
 * through vectors, optionals, enums, variants and records, pulling tokens from the source one at a
 * time, so each helper must consume exactly its own value. A failure anywhere leaves by exception
 * through the source's fail and becomes an error string in read_from. Writing goes through
 * write_into and write_fields, which append to one string and pass the indentation depth down, a
 * negative depth meaning compact output.
 */
#pragma once
// The generic reader and writer, driven by the descriptions in describe.hpp.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "records/datetime.hpp"
#include "records/describe_base.hpp"
#include "records/source.hpp"

namespace records::detail {

// These traits match the bare type alone: a const-qualified optional, vector or variant falls to
// the false case.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

// bool is left out because it has its own JSON kind, and char because it has no numeric meaning
// here; a char member ends at the static_assert in read_into or write_into. The 8-bit signed char
// and unsigned char do count as integers.
template <class T>
concept json_integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// Builds the name from signedness and width, so std::uint16_t gives "u16". Widths other than 8, 16
// and 32 bits are named as 64.
template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  constexpr std::size_t b = sizeof(I) * 8;
  if constexpr (b == 8) return s ? "i8" : "u8";
  else if constexpr (b == 16) return s ? "i16" : "u16";
  else if constexpr (b == 32) return s ? "i32" : "u32";
  else return s ? "i64" : "u64";
}

// Lists the accepted names for error texts: two names a and b give "`a` or `b`", any other number
// gives "one of `a`, `b`, `c`".
template <class E>
std::string enum_expectation() {
  constexpr auto& names = Enum<E>::names;
  std::string out;
  if (names.size() == 2) {
    out = "`";
    out += names[0].first;
    out += "` or `";
    out += names[1].first;
    out += "`";
    return out;
  }
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i].first;
    out += "`";
  }
  return out;
}

// What the reader expected, for "invalid type: ..., expected {}".
template <class T>
std::string expectation() {
  // An optional reports its inner type, so a number given for an optional string fails with
  // "expected a string" and null goes unmentioned.
  if constexpr (is_optional<T>::value) return expectation<typename T::value_type>();
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (json_integer<T>) return std::string(int_name<T>());
  else if constexpr (std::is_same_v<T, float>) return "f32";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else if constexpr (std::is_same_v<T, std::nullptr_t>) return "null";
  else if constexpr (std::is_same_v<T, DateTime>) return "an RFC 3339 date-time";
  else if constexpr (is_vector<T>::value) return "a sequence";
  else if constexpr (described_enum<T>) return enum_expectation<T>();
  else if constexpr (is_variant<T>::value) return "a map with a `kind` key";
  else if constexpr (described_record<T>) return "struct " + std::string(Record<T>::name);
  else static_assert(sizeof(T) == 0, "no JSON form for this type");
}

std::string describe_number(const Number& n);  // "integer `5`" / "floating point `1.5`"
std::string length_error(std::size_t got, std::string_view record, std::size_t fields);

// Consumes a value of the wrong kind (scalars only) and fails naming what was found; never
// quotes a string.
template <class Src>
[[noreturn]] void wrong_kind(Src& s, Kind k, const std::string& expected) {
  // Scalars are read here because their value or text goes into the message, except that a string
  // is named by kind alone. Arrays and objects are left unread: the failure ends the whole read,
  // so the source's position no longer matters.
  std::string found;
  switch (k) {
    case Kind::null: s.null(); found = "null"; break;
    case Kind::boolean: found = s.boolean() ? "boolean `true`" : "boolean `false`"; break;
    case Kind::number: found = describe_number(s.number()); break;
    case Kind::string: s.string(); found = "string"; break;
    case Kind::array: found = "sequence"; break;
    case Kind::object: found = "map"; break;
  }
  s.fail("invalid type: " + found + ", expected " + expected);
}

// Declared ahead because the record readers below call it for each field while it calls them for
// nested records.
template <class Src, class T>
void read_into(Src& s, T& out);

// A description marks exactly its std::optional members as optional, so that null and absence
// are only ever accepted where the record can hold them.
template <class T>
consteval bool presence_matches_members() {
  // Checks both directions at compile time: an optional member marked required or defaulted fails,
  // and so does a plain member marked optional. The closing "&& true" lets a record without fields
  // pass.
  return std::apply(
      [](const auto&... f) {
        return ((is_optional<typename std::remove_cvref_t<decltype(f)>::member_type>::value ==
                 (f.presence == Presence::optional || f.presence == Presence::optional_tail)) &&
                ... && true);
      },
      Record<T>::fields);
}

// A plain optional field may be absent from an object, but in the array form its place must be
// filled, with null if need be, because later elements are matched by position.
template <class F>
constexpr bool field_may_end_array(const F& f) {
  return f.presence == Presence::defaulted || f.presence == Presence::optional_tail;
}

// The value lands straight in the member, so a field that is never read keeps what the record was
// initialised with.
template <class Src, class T, class F>
void read_field_value(Src& s, T& rec, const F& f) {
  read_into(s, rec.*(f.member));
}

// Reads the keys of an object whose "{" was consumed, up to and including its "}".
template <class Src, class T>
void read_object_body(Src& s, T& out) {
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  // One bit of `seen` stands for each field, and shifting a 64-bit value by 64 or more is
  // undefined.
  static_assert(n <= 64);
  static_assert(presence_matches_members<T>(), "optional presence on a member that is not std::optional");
  std::uint64_t seen = 0;
  std::string_view key;
  while (s.next_key(key)) {
    bool matched = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (([&] {
         // Tries the fields in description order. Once one matches, the remaining steps return
         // before looking at `key` again, which matters because reading the value has moved the
         // source on.
         if (matched) return;
         const auto& f = std::get<I>(fields);
         if (key != f.key) return;
         matched = true;
         // Checked before the value is read, so a repeated key fails at once instead of
         // overwriting the first value. For the field at index 2 the bit is 4.
         if (seen & (std::uint64_t{1} << I)) s.fail("duplicate field `" + std::string(f.key) + "`");
         seen |= std::uint64_t{1} << I;
         read_field_value(s, out, f);
       }()),
       ...);
    }(std::make_index_sequence<n>{});
    // Unknown keys are tolerated, but their value still has to be consumed or the next next_key
    // would start in the middle of it.
    if (!matched) s.skip();
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       const auto& f = std::get<I>(fields);
       // Runs after the whole object is read, since keys may come in any order. The first missing
       // required field in description order is the one reported; other absent fields keep their
       // defaults.
       if (!(seen & (std::uint64_t{1} << I)) && f.presence == Presence::required)
         s.fail("missing field `" + std::string(f.key) + "`");
     }()),
     ...);
  }(std::make_index_sequence<n>{});
}

// Reads the array form; "[" not yet consumed.
template <class Src, class T>
void read_array_form(Src& s, T& out) {
  // Elements fill the fields by position, in description order. With fields required, required,
  // optional_tail, an array of two elements passes and one of a single element fails with a count
  // of 1.
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  s.begin_array();
  std::size_t count = 0;
  // Once next_element has reported the end, it must not be asked again, as the array is already
  // closed; the remaining fields are then only checked for being allowed to be absent.
  bool ended = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       const auto& f = std::get<I>(fields);
       if (!ended) {
         if (s.next_element()) {
           read_field_value(s, out, f);
           ++count;
           return;
         }
         ended = true;
       }
       if (!field_may_end_array(f)) s.fail(length_error(count, Record<T>::name, n));
     }()),
     ...);
  }(std::make_index_sequence<n>{});
  // Needed even when the length is right, because this call is the one that meets the end of the
  // array. Surplus elements are skipped and counted so that the error gives the true length: five
  // elements for three fields report 5.
  if (!ended && s.next_element()) {
    do {
      s.skip();
      ++count;
    } while (s.next_element());
    s.fail(length_error(count, Record<T>::name, n));
  }
}

// Accepts a name as a string or as the single key of an object, whose value is skipped whatever it
// holds.
template <class Src, class E>
void read_enum(Src& s, E& out) {
  constexpr auto& names = Enum<E>::names;
  // The match is exact, including case. The failure lists the accepted names and does not repeat
  // the text that was found.
  auto pick = [&](std::string_view name) {
    for (const auto& [text, value] : names) {
      if (text == name) {
        out = value;
        return;
      }
    }
    s.fail("unknown variant, expected " + enum_expectation<E>());
  };
  Kind k = s.peek();
  if (k == Kind::string) {
    pick(s.string());
    return;
  }
  if (k == Kind::object) {
    // The single-key map form {"name": ...}.
    s.begin_object();
    std::string_view key;
    if (!s.next_key(key)) s.fail("invalid value: empty map, expected " + enum_expectation<E>());
    // The key is used before skip moves the source past the value.
    pick(key);
    s.skip();
    // Besides refusing a second key, this call takes the source past the closing brace.
    if (s.next_key(key)) s.fail("invalid value: map with more than one key, expected " + enum_expectation<E>());
    return;
  }
  wrong_kind(s, k, enum_expectation<E>());
}

// Picks the alternative by its "kind" tag and reads the remaining keys as that record. `out` is
// assigned after the body has been read in full, so a failure leaves it as it was.
template <class Src, class... A>
void read_variant(Src& s, std::variant<A...>& out) {
  Kind k = s.peek();
  if (k != Kind::object) wrong_kind(s, k, expectation<std::variant<A...>>());
  std::string kind;
  if constexpr (std::is_same_v<Src, ValueSource>) {
    // A parsed object does not keep its key order: look the tag up, then read the object whole
    // (the tag is then skipped like any key that is not a field).
    auto tag = s.variant_tag();
    if (!tag) s.fail("missing field `kind`");
    kind = *tag;
    s.begin_object();
  } else {
    // Text holds the tag first, as the writer puts it.
    s.begin_object();
    std::string_view key;
    if (!s.next_key(key)) s.fail("missing field `kind`");
    // Key order matters for text: {"email":"x","kind":"signed_in"} is refused here, while the same
    // object already parsed is accepted through the lookup above.
    if (key != "kind") s.fail("invalid value: map, expected `kind` as the first key");
    if (Kind vk = s.peek(); vk != Kind::string) wrong_kind(s, vk, "a string");
    kind = s.string();
  }
  bool found = false;
  (([&] {
     if (found || kind != A::kind) return;
     found = true;
     // A fresh alternative supplies the defaults for absent fields, since read_object_body does
     // not reset its target.
     A alt{};
     read_object_body(s, alt);
     out = std::move(alt);
   }()),
   ...);
  if (!found) {
    // For AuthStatus the list reads "`checking`, `signed_out`, `offline`, `signed_in`".
    std::string names;
    ((names += (names.empty() ? "`" : ", `") + std::string(A::kind) + "`"), ...);
    s.fail("unknown variant, expected one of " + names);
  }
}

template <class Src, class T>
void read_into(Src& s, T& out) {
  if constexpr (is_optional<T>::value) {
    if (s.peek() == Kind::null) {
      s.null();
      out.reset();
    } else {
      // The inner value is read into a temporary, so a failure does not leave the optional holding
      // a half-read value.
      typename T::value_type v{};
      read_into(s, v);
      out = std::move(v);
    }
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    Kind k = s.peek();
    if (k != Kind::null) wrong_kind(s, k, "null");
    s.null();
  } else if constexpr (std::is_same_v<T, std::string>) {
    Kind k = s.peek();
    if (k != Kind::string) wrong_kind(s, k, "a string");
    out.assign(s.string());
  } else if constexpr (std::is_same_v<T, bool>) {
    Kind k = s.peek();
    if (k != Kind::boolean) wrong_kind(s, k, "a boolean");
    out = s.boolean();
  } else if constexpr (json_integer<T>) {
    Kind k = s.peek();
    if (k != Kind::number) wrong_kind(s, k, std::string(int_name<T>()));
    Number n = s.number();
    // Quotes the number as it was written, which also works for a big_int that fits neither 64-bit
    // form. fail does not return, so the assignments after a call are reached only by values in
    // range.
    auto out_of_range = [&] {
      s.fail("invalid value: integer `" + std::string(n.text) + "`, expected " + std::string(int_name<T>()));
    };
    switch (n.form) {
      case Number::Form::fraction:
        s.fail("invalid type: " + describe_number(n) + ", expected " + std::string(int_name<T>()));
      case Number::Form::big_int: out_of_range(); break;
      case Number::Form::unsigned_int:
        // For an 8-bit unsigned target 255 passes and 256 fails; for a signed one the limit is
        // 127. The cast is exact because max() is never negative.
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) out_of_range();
        out = static_cast<T>(n.u);
        break;
      case Number::Form::negative_int:
        if constexpr (std::is_unsigned_v<T>) {
          // In the negative form only a value of zero suits an unsigned target; -1 is refused
          // rather than wrapped round.
          if (n.i != 0) out_of_range();
          out = 0;
        } else {
          // For an 8-bit signed target -128 passes and -129 fails.
          if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) out_of_range();
          out = static_cast<T>(n.i);
        }
        break;
    }
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    Kind k = s.peek();
    if (k != Kind::number) wrong_kind(s, k, std::is_same_v<T, float> ? "f32" : "f64");
    Number n = s.number();
    bool ok;
    // The converters get the literal's own text, so this code puts no double between the text and
    // a float.
    if constexpr (std::is_same_v<T, float>) ok = f32_from_literal(n.text, out);
    else ok = f64_from_literal(n.text, out);
    if (!ok) {
      s.fail("invalid value: " + describe_number(n) + ", expected " +
             (std::is_same_v<T, float> ? "f32" : "f64"));
    }
  } else if constexpr (std::is_same_v<T, DateTime>) {
    Kind k = s.peek();
    if (k != Kind::string) wrong_kind(s, k, "an RFC 3339 date-time");
    auto parsed = parse_rfc3339(s.string());
    if (!parsed) s.fail("invalid value: string, expected an RFC 3339 date-time (" + parsed.error() + ")");
    out = *parsed;
  } else if constexpr (is_vector<T>::value) {
    Kind k = s.peek();
    if (k != Kind::array) wrong_kind(s, k, "a sequence");
    // Reading replaces the old contents instead of adding to them.
    out.clear();
    s.begin_array();
    while (s.next_element()) {
      // Each element is built in place and then filled; the reference from back() stays valid
      // because this vector does not grow until that read is over.
      out.emplace_back();
      read_into(s, out.back());
    }
  } else if constexpr (described_enum<T>) {
    read_enum(s, out);
  } else if constexpr (is_variant<T>::value) {
    read_variant(s, out);
  } else if constexpr (described_record<T>) {
    Kind k = s.peek();
    // Resets the record first, so fields absent from the input get their defaults and not
    // leftovers from an earlier value.
    out = T{};
    if (k == Kind::object) {
      s.begin_object();
      read_object_body(s, out);
    } else if (k == Kind::array) {
      read_array_form(s, out);
    } else {
      wrong_kind(s, k, expectation<T>());
    }
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// Answers either a complete value or an error text; a partly filled value is dropped. finish runs
// inside the try, so a failure it raises after the value is returned the same way.
template <class Src, class T>
std::expected<T, std::string> read_from(Src& s) {
  try {
    T value{};
    read_into(s, value);
    s.finish();
    return value;
  } catch (Failure& f) {
    return std::unexpected(std::move(f.message));
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so its handler must stand before the general one
    // to be reached.
    return std::unexpected(std::string("out of memory while reading JSON"));
  } catch (const std::exception&) {
    // nlohmann accessors on an unexpected value kind; the kinds are checked first, so this only
    // guards against a malformed parsed value.
    return std::unexpected(std::string("invalid JSON value"));
  }
}

// ---- writer ----

template <class T>
void write_into(std::string& out, const T& v, int indent);

// A depth of 2 gives a newline and four spaces. The depth must not be negative, as the cast would
// turn it into a huge count; callers test for compact output first.
inline void newline_indent(std::string& out, int indent) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

// Writes the fields of a record after an already written "{" (and "kind" when `after_first`).
template <class T>
void write_fields(std::string& out, const T& v, int indent, bool after_first) {
  constexpr auto& fields = Record<T>::fields;
  // When "kind" is already written, the first field needs a comma before it.
  bool first = !after_first;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           // Fields not marked as written are left out of the output though the reader still
           // accepts them. An empty optional is not left out: it appears as null.
           if (!f.written) return;
           if (!first) out.push_back(',');
           first = false;
           if (indent >= 0) newline_indent(out, indent + 1);
           append_string(out, f.key);
           out.push_back(':');
           if (indent >= 0) out.push_back(' ');
           write_into(out, v.*(f.member), indent >= 0 ? indent + 1 : -1);
         }()),
         ...);
      },
      fields);
  // Without any member the closing brace follows directly, giving "{}" in both layouts.
  if (indent >= 0 && !first) newline_indent(out, indent);
}

// `indent` is the depth of the line on which the value starts: at 0, members go on lines indented
// by two spaces and the closing bracket returns to the margin. Compact output passes -1 down to
// nested values.
template <class T>
void write_into(std::string& out, const T& v, int indent) {
  if constexpr (is_optional<T>::value) {
    if (v) write_into(out, *v, indent);
    else out.append("null");
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    out.append("null");
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (json_integer<T>) {
    // The longest 64-bit integers take 20 characters, such as -9223372036854775808, so to_chars
    // has room and `ec` needs no check.
    char buf[24];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, ptr);
  } else if constexpr (std::is_same_v<T, float>) {
    append_f32(out, v);
  } else if constexpr (std::is_same_v<T, double>) {
    append_f64(out, v);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    out.push_back('"');  // the text is digits and punctuation only: nothing to escape
    append_rfc3339_z(out, v);
    out.push_back('"');
  } else if constexpr (std::is_same_v<T, std::vector<float>>) {
    // This branch must stand before the general vector one, which would match this type too. The
    // indented layout is the same as there, one element a line.
    if (indent < 0) {
      append_f32_list(out, v);  // a waveform: 128 values a dictation, written in one go
      return;
    }
    out.push_back('[');
    bool first = true;
    for (float e : v) {
      if (!first) out.push_back(',');
      first = false;
      newline_indent(out, indent + 1);
      append_f32(out, e);
    }
    if (!first) newline_indent(out, indent);
    out.push_back(']');
  } else if constexpr (is_vector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      if (indent >= 0) newline_indent(out, indent + 1);
      write_into(out, e, indent >= 0 ? indent + 1 : -1);
    }
    // An empty vector stays "[]" even when indenting.
    if (indent >= 0 && !first) newline_indent(out, indent);
    out.push_back(']');
  } else if constexpr (described_enum<T>) {
    // If two names share a value, the first in the table is written, while the reader takes
    // either.
    for (const auto& [text, value] : Enum<T>::names) {
      if (value == v) {
        append_string(out, text);
        return;
      }
    }
    out.append("null");  // not reachable for a valid enumerator
  } else if constexpr (is_variant<T>::value) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          // The tag goes out before the fields because the text reader insists on "kind" as the
          // first key. A compact AuthSignedOut becomes {"kind":"signed_out"}.
          out.push_back('{');
          if (indent >= 0) newline_indent(out, indent + 1);
          append_string(out, "kind");
          out.push_back(':');
          if (indent >= 0) out.push_back(' ');
          append_string(out, A::kind);
          write_fields(out, alt, indent, /*after_first=*/true);
          out.push_back('}');
        },
        v);
  } else if constexpr (described_record<T>) {
    out.push_back('{');
    write_fields(out, v, indent, false);
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

}  // namespace records::detail
