// The order of every export list, worked out at compile time: ALL_CAPS names, then CapWords
// names, then lower-case names, each group in code-point order.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace vesk {

namespace export_order_detail {

constexpr int group_of(std::string_view name) {
  const bool has_lower = std::any_of(name.begin(), name.end(),
                                     [](char c) { return 'a' <= c && c <= 'z'; });
  if (!has_lower) return 0;                         // REGISTRATION_KEY_PREFIX
  return ('A' <= name[0] && name[0] <= 'Z') ? 1 : 2;  // ActionResponse, then data_key
}

constexpr bool precedes(const char* a, const char* b) {
  const std::string_view left(a), right(b);
  const int left_group = group_of(left), right_group = group_of(right);
  return left_group != right_group ? left_group < right_group : left < right;
}

// Not constexpr: reaching it makes a compile-time list computation fail.
void name_to_drop_is_missing();

}  // namespace export_order_detail

template <size_t N>
using Names = std::array<const char*, N>;

// `names` in export-list order.
template <size_t N>
constexpr Names<N> in_export_order(Names<N> names) {
  std::sort(names.begin(), names.end(), export_order_detail::precedes);
  return names;
}

template <size_t N>
constexpr Names<N> names_of(const char* const (&names)[N]) {
  Names<N> result{};
  std::copy(names, names + N, result.begin());
  return result;
}

template <size_t N, size_t M>
constexpr Names<N + M> joined(const Names<N>& first, const Names<M>& second) {
  Names<N + M> result{};
  std::copy(first.begin(), first.end(), result.begin());
  std::copy(second.begin(), second.end(), result.begin() + N);
  return result;
}

// `names` without the `Dropped` names that it holds, order kept; every one of them must be there.
template <size_t Dropped, size_t N>
constexpr Names<N - Dropped> without(const Names<N>& names, const Names<Dropped>& dropped) {
  Names<N - Dropped> result{};
  size_t kept = 0;
  for (const char* name : names) {
    const bool drop = std::any_of(dropped.begin(), dropped.end(), [&](const char* other) {
      return std::string_view(name) == std::string_view(other);
    });
    if (!drop) {
      if (kept == result.size()) export_order_detail::name_to_drop_is_missing();
      result[kept++] = name;
    }
  }
  if (kept != result.size()) export_order_detail::name_to_drop_is_missing();
  return result;
}

}  // namespace vesk
