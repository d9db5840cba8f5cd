/*
 * Sorts a command line into options and positional arguments, and checks the text of numbers and
 * addresses. Args::Parse looks each option up in the caller's table and stores it as text, which
 * Has and Value then search in order. Converting is a separate step: the caller passes a stored
 * value to one of the free functions, which report bad text by returning false.
 */
#include "args.h"

#include <cstdlib>
#include <cstring>

namespace qzcli {
namespace {

const OptionSpec* Find(const OptionSpec* specs, const std::string& name) {
  for (const OptionSpec* s = specs; s->name != nullptr; ++s)
    if (name == s->name) return s;
  return nullptr;
}

} // namespace

// Results are appended, and what was stored before a mistake stays stored.
bool Args::Parse(int argc, char** argv, const OptionSpec* specs, std::string* error) {
  bool optionsEnded = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    // Before "--" a text such as "-5" is refused as an unknown option; after it, the same text is
    // positional.
    if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      // A lone "-" is a positional argument (standard input by convention).
      if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
        *error = "unknown option " + arg;
        return false;
      }
      positional_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = arg.substr(2);
    std::string value;
    bool inlineValue = false;
    // Only the first '=' splits, so "--a=b=c" gives b=c. "--a=" counts as a given, empty value and
    // does not take the next argument.
    if (std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    const OptionSpec* option = Find(specs, name);
    if (option == nullptr) {
      *error = "unknown option --" + name;
      return false;
    }
    if (option->valueName == nullptr) {
      if (inlineValue) {
        *error = "option --" + name + " takes no value";
        return false;
      }
    } else if (!inlineValue) {
      if (i + 1 >= argc) {
        *error = "option --" + name + " needs a value";
        return false;
      }
      // Taken as it stands, even when it begins with "--".
      value = argv[++i];
    }
    if (Has(name.c_str())) {
      *error = "option --" + name + " given twice";
      return false;
    }
    options_.emplace_back(name, value);
  }
  return true;
}

bool Args::Has(const char* name) const {
  for (const auto& o : options_)
    if (o.first == name) return true;
  return false;
}

// The pointer refers to text held in options_, so it must not outlive this object or a further
// Parse. A flag that was given yields "", not the fallback.
const char* Args::Value(const char* name, const char* fallback) const {
  for (const auto& o : options_)
    if (o.first == name) return o.second.c_str();
  return fallback;
}

bool ParseInteger(const char* text, long long lo, long long hi, long long* out) {
  if (text == nullptr || *text == '\0') return false;
  long long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Tested at every digit, so a long text is refused before v can grow far beyond hi.
    if (v > hi) return false;
  }
  if (v < lo) return false;
  *out = v;
  return true;
}

bool ParseSize(const char* text, long long lo, long long hi, long long* out) {
  if (text == nullptr) return false;
  std::string digits = text;
  long long unit = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
    case 'k':
    case 'K':
      unit = 1024;
      break;
    case 'm':
    case 'M':
      unit = 1024 * 1024;
      break;
    case 'g':
    case 'G':
      unit = 1024 * 1024 * 1024;
      break;
    default:
      break;
    }
    if (unit != 1) digits.pop_back();
  }
  long long v = 0;
  // Dividing the limit first keeps the multiplication within hi: with hi at 64M, "65M" fails here
  // against 64. A lone "K" leaves no digits and fails too.
  if (!ParseInteger(digits.c_str(), 0, hi / unit, &v)) return false;
  v *= unit;
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool ParseSeconds(const char* text, double* out) {
  if (text == nullptr || *text == '\0') return false;
  bool digit = false, dot = false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') {
      digit = true;
    } else if (*p == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  // Refuses a lone "."; "5." and ".5" pass.
  if (!digit) return false;
  *out = std::strtod(text, nullptr);
  return *out <= 86400.0 * 365;
}

bool IsDottedIPv4(const char* text) {
  int parts = 0;
  const char* p = text;
  for (;;) {
    int value = 0, digits = 0;
    if (p[0] == '0' && p[1] >= '0' && p[1] <= '9') return false; // no leading zeros
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      if (++digits > 3 || value > 255) return false;
      ++p;
    }
    if (digits == 0) return false;
    ++parts;
    // Too few parts, as in "1.2.3", fail here; a fifth part is refused at the dot before it.
    if (*p == '\0') return parts == 4;
    if (*p != '.' || parts == 4) return false;
    ++p;
  }
}

bool LooksNumeric(const char* text) {
  if (*text == '\0') return false;
  for (const char* p = text; *p != '\0'; ++p)
    if (!((*p >= '0' && *p <= '9') || *p == '.' || *p == 'x' || *p == 'X')) return false;
  return true;
}

} // namespace qzcli
