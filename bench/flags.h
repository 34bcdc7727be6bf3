// The command lines of the benchmarks: "--name value" options (integers or
// text) and "--name" switches, each written into the field it names. Pure.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <variant>

namespace bench {

struct Flag {
  const char* name;
  std::variant<int*, std::string*, bool*> into;  // bool: a switch, set when given
};

// False on an unknown option, a missing value or an integer that is not one.
inline bool ParseFlags(int argc, char** argv, std::initializer_list<Flag> flags) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const Flag* flag = nullptr;
    for (const Flag& f : flags) {
      if (a == f.name) flag = &f;
    }
    if (flag == nullptr) return false;
    if (bool* const* b = std::get_if<bool*>(&flag->into)) {
      **b = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (std::string* const* s = std::get_if<std::string*>(&flag->into)) {
      **s = value;
      continue;
    }
    try {
      std::size_t used = 0;
      const int n = std::stoi(value, &used);
      if (used != value.size()) return false;
      *std::get<int*>(flag->into) = n;
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

}  // namespace bench
