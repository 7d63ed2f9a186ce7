#pragma once
// How a record is described once for both the reader and the writer: a name and a tuple of field
// descriptors (key, member, presence) in writing order, which is also the element order of the
// array form. Enumerations list their JSON names.
#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

namespace records {

enum class Presence : std::uint8_t {
  required,       // must occur (object form) / must have its element (array form)
  optional,       // std::optional: missing or null is absent; the array form needs the element
  optional_tail,  // std::optional: as above, and the array form may leave it off from the end
  defaulted,      // missing keeps the record's initial value; the array form may leave it off
};

template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view key;
  M T::*member;
  Presence presence;
  bool written;  // false: read, never written
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Presence presence = Presence::required,
                            bool written = true) {
  return Field<T, M>{key, member, presence, written};
}

// Specialise with `static constexpr std::string_view name` and `static constexpr auto fields`.
template <class T>
struct Record;

// Specialise with `static constexpr std::array<std::pair<std::string_view, E>, N> names`.
template <class E>
struct Enum;

template <class T>
concept described_record = requires { Record<T>::fields; Record<T>::name; };

template <class E>
concept described_enum = requires { Enum<E>::names; };

}  // namespace records
