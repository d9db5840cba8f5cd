// Command-line parsing for the tool: options as "--name VALUE" or
// "--name=VALUE" anywhere after the command, flags as "--name", the rest
// positional; "--" ends the options.
#ifndef QZCOMM_TOOL_ARGS_H
#define QZCOMM_TOOL_ARGS_H

#include <string>
#include <vector>

namespace qzcli {

struct OptionSpec {
  const char* name;      // without the leading "--"
  const char* valueName; // null for a flag
  const char* help;
};

class Args {
public:
  // Parses argv[0..argc) against specs (terminated by a null name). On a
  // mistake returns false with *error set to a short sentence.
  bool Parse(int argc, char** argv, const OptionSpec* specs, std::string* error);

  bool Has(const char* name) const;
  // The option's value, or fallback when it was not given.
  const char* Value(const char* name, const char* fallback = nullptr) const;
  const std::vector<std::string>& Positional() const { return positional_; }

private:
  std::vector<std::pair<std::string, std::string>> options_;
  std::vector<std::string> positional_;
};

// Strict decimal parsing: the whole text must be a number within [lo, hi].
bool ParseInteger(const char* text, long long lo, long long hi, long long* out);
// Decimal with an optional K, M or G suffix (powers of 1024), within [lo, hi].
bool ParseSize(const char* text, long long lo, long long hi, long long* out);
// A non-negative decimal number of seconds, fractions allowed.
bool ParseSeconds(const char* text, double* out);
// Dotted-decimal IPv4 text, four parts of 0 to 255 without leading zeros
// (which the C library would read as octal).
bool IsDottedIPv4(const char* text);
// Text made of digits, dots and x only: meant as a numeric address, never a
// host name, so it must be dotted decimal.
bool LooksNumeric(const char* text);

} // namespace qzcli

#endif // QZCOMM_TOOL_ARGS_H
