/*
 * Collects benchmark values per round and turns them into a text table and a JSON file. Add stores
 * each value under its quantity's key and round number, and both outputs compute medians, ranges
 * and ratios from those raw rounds when they are called. MakeRow joins a comparison with its
 * quantities and judges its target, and both outputs use it, so the table and the file agree on
 * the status. Quantities are looked up by key at output time, so a comparison may be registered
 * before its values arrive, but everything has to be added before printing or writing.
 */
#include "report.h"

#include "bench_util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qzb {

Summary Summarize(std::vector<double> values) {
  // NaN has to go before the sort, because it compares false with everything and breaks the
  // ordering std::sort relies on.
  values.erase(
      std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
      values.end());
  Summary s;
  s.count = static_cast<int>(values.size());
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // An even count takes the mean of the middle two: 1, 3, 4, 10 gives 3.5.
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.min = values.front();
  s.max = values.back();
  return s;
}

// Samples must be free of NaN, since they are sorted unfiltered. With ten samples, p = 0.99 gives
// rank ceil(9.9) = 10, the largest; p = 0 gives rank 0, which is raised to 1.
double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(samples.begin(), samples.end());
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size())));
  if (rank < 1) rank = 1;
  if (rank > samples.size()) rank = samples.size();
  return samples[rank - 1];
}

// The first call for a key fixes its label, unit and place in the output; later calls add only
// values. Rounds count from 0 and must not be negative. A first value for round 2 leaves rounds 0
// and 1 as NaN, and a second value for the same round replaces the first.
void Report::Add(const std::string& key, const std::string& label, const std::string& unit,
                 int round, double value) {
  auto it = quantities_.find(key);
  if (it == quantities_.end()) {
    it = quantities_.emplace(key, Quantity{label, unit, {}}).first;
    order_.push_back(key);
  }
  auto& r = it->second.rounds;
  if (static_cast<int>(r.size()) <= round)
    r.resize(static_cast<size_t>(round) + 1, std::numeric_limits<double>::quiet_NaN());
  r[static_cast<size_t>(round)] = value;
}

namespace {

// Keeps about three significant digits: 123.4 gives 123, 12.34 gives 12.3, 1.234 gives 1.23. The
// precision is chosen before rounding, so 99.96 prints as 100.0.
std::string Num(double v) {
  char b[32];
  const double a = std::fabs(v);
  if (a >= 100)
    std::snprintf(b, sizeof b, "%.0f", v);
  else if (a >= 10)
    std::snprintf(b, sizeof b, "%.1f", v);
  else if (a >= 1)
    std::snprintf(b, sizeof b, "%.2f", v);
  else
    std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

std::string Cell(const Summary& s, const std::string& unit) {
  if (s.count == 0) return "n/a";
  std::string c = Cat(Num(s.median), " ", unit);
  // With a single value the range would just repeat the median.
  if (s.count > 1) c += Cat(" [", Num(s.min), "-", Num(s.max), "]");
  return c;
}

// Pairs values by round index and skips a round where either side is missing or the divisor is 0.
// The median of these ratios can differ from the ratio of the medians: 10, 20, 40 against 10, 5,
// 10 gives ratios 1, 4, 4 with median 4, while the medians give 20 / 10 = 2.
std::vector<double> Ratios(const Quantity& a, const Quantity& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.rounds.size() && i < b.rounds.size(); ++i)
    if (std::isfinite(a.rounds[i]) && std::isfinite(b.rounds[i]) && b.rounds[i] != 0)
      r.push_back(a.rounds[i] / b.rounds[i]);
  return r;
}

// Handles quotes and backslashes only, so keys, labels and names must not contain newlines or
// other control characters.
std::string Esc(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o;
}

std::string JsonNum(double v) {
  // JSON has no NaN or infinity; null keeps a missing round's place in the array.
  if (!std::isfinite(v)) return "null";
  char b[40];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

struct Row {
  std::string figure, library, baseline, ratio, target, status;
};

Row MakeRow(const Comparison& c, const std::map<std::string, Quantity>& q) {
  Row row;
  row.figure = c.figure;
  const auto lib = q.find(c.library);
  // An empty key and an unknown key both end up as q.end(). The text below separates them: "-"
  // when no baseline was asked for, "skipped" when it has no values recorded under its key.
  const auto base = c.baseline.empty() ? q.end() : q.find(c.baseline);
  const Summary ls = lib == q.end() ? Summary{} : Summarize(lib->second.rounds);
  row.library = lib == q.end() ? "n/a" : Cell(ls, lib->second.unit);
  if (c.baseline.empty())
    row.baseline = "-";
  else if (base == q.end())
    row.baseline = "skipped";
  else
    row.baseline =
        Cat(base->second.label, " ", Cell(Summarize(base->second.rounds), base->second.unit));
  Summary rs;
  if (lib != q.end() && base != q.end()) {
    rs = Summarize(Ratios(lib->second, base->second));
    // Here "n/a" means both quantities exist but share no usable round; "-" means there was no
    // pair to divide.
    row.ratio = rs.count == 0 ? "n/a" : Cell(rs, "x");
  } else {
    row.ratio = "-";
  }
  const bool haveRatio = rs.count > 0;
  // A median equal to the target is met. The unrounded median is compared, so 1.999 against a
  // minimum of 2 shows as 2.00x and is still MISSED.
  switch (c.goal) {
  case Goal::RatioAtLeast:
    row.target = Cat(">= ", Num(c.target), "x");
    row.status = !haveRatio ? "n/a" : rs.median >= c.target ? "met" : "MISSED";
    break;
  case Goal::RatioAtMost:
    row.target = Cat("<= ", Num(c.target), "x");
    row.status = !haveRatio ? "n/a" : rs.median <= c.target ? "met" : "MISSED";
    break;
  // Judges the library's own median; a baseline, if given, does not affect the status.
  case Goal::AtMost:
    row.target =
        Cat("<= ", Num(c.target), lib == q.end() ? std::string() : Cat(" ", lib->second.unit));
    row.status = ls.count == 0 ? "n/a" : ls.median <= c.target ? "met" : "MISSED";
    break;
  case Goal::None:
    row.target = "-";
    row.status = "";
    break;
  }
  return row;
}

} // namespace

void Report::PrintTable(FILE* out) const {
  std::vector<Row> rows;
  // The headings are row 0, so they count towards the column widths too.
  rows.push_back(
      {"figure", "library median [min-max]", "baseline", "ratio (per round)", "target", "status"});
  for (const auto& c : comparisons_) rows.push_back(MakeRow(c, quantities_));
  size_t w[6] = {0, 0, 0, 0, 0, 0};
  for (const auto& r : rows) {
    const std::string* f[6] = {&r.figure, &r.library, &r.baseline, &r.ratio, &r.target, &r.status};
    for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], f[i]->size());
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    std::fprintf(out, "%-*s | %-*s | %-*s | %-*s | %-*s | %s\n", static_cast<int>(w[0]),
                 r.figure.c_str(), static_cast<int>(w[1]), r.library.c_str(),
                 static_cast<int>(w[2]), r.baseline.c_str(), static_cast<int>(w[3]),
                 r.ratio.c_str(), static_cast<int>(w[4]), r.target.c_str(), r.status.c_str());
    if (i == 0) {
      size_t total = 0;
      // The 3 stands for the " | " after a column.
      for (size_t x : w) total += x + 3;
      std::fprintf(out, "%s\n", std::string(total, '-').c_str());
    }
  }
  for (const auto& n : notes_) std::fprintf(out, "note: %s\n", n.c_str());
  std::fflush(out);
}

bool Report::WriteJson(const std::string& path, const std::string& machine, int rounds) const {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "{\n  \"machine\": \"%s\",\n  \"rounds\": %d,\n  \"quantities\": {\n",
               Esc(machine).c_str(), rounds);
  // Walks order_ instead of the map, which would sort by key. Add puts each new key into both, so
  // at() finds it.
  for (size_t i = 0; i < order_.size(); ++i) {
    const Quantity& q = quantities_.at(order_[i]);
    const Summary s = Summarize(q.rounds);
    std::fprintf(f, "    \"%s\": {\"label\": \"%s\", \"unit\": \"%s\", \"median\": %s, ",
                 Esc(order_[i]).c_str(), Esc(q.label).c_str(), Esc(q.unit).c_str(),
                 s.count ? JsonNum(s.median).c_str() : "null");
    std::fprintf(f, "\"min\": %s, \"max\": %s, \"rounds\": [",
                 s.count ? JsonNum(s.min).c_str() : "null",
                 s.count ? JsonNum(s.max).c_str() : "null");
    for (size_t r = 0; r < q.rounds.size(); ++r)
      std::fprintf(f, "%s%s", r ? ", " : "", JsonNum(q.rounds[r]).c_str());
    std::fprintf(f, "]}%s\n", i + 1 < order_.size() ? "," : "");
  }
  std::fprintf(f, "  },\n  \"comparisons\": [\n");
  for (size_t i = 0; i < comparisons_.size(); ++i) {
    const Comparison& c = comparisons_[i];
    const Row row = MakeRow(c, quantities_);
    // Computed again because Row holds only rounded text, while the file should carry the numbers.
    std::vector<double> ratios;
    const auto a = quantities_.find(c.library);
    const auto b = c.baseline.empty() ? quantities_.end() : quantities_.find(c.baseline);
    if (a != quantities_.end() && b != quantities_.end()) ratios = Ratios(a->second, b->second);
    const Summary rs = Summarize(ratios);
    std::fprintf(f,
                 "    {\"figure\": \"%s\", \"library\": \"%s\", \"baseline\": \"%s\", "
                 "\"ratio_median\": %s, \"ratio_min\": %s, \"ratio_max\": %s, "
                 "\"target\": \"%s\", \"status\": \"%s\"}%s\n",
                 Esc(c.figure).c_str(), Esc(c.library).c_str(), Esc(c.baseline).c_str(),
                 rs.count ? JsonNum(rs.median).c_str() : "null",
                 rs.count ? JsonNum(rs.min).c_str() : "null",
                 rs.count ? JsonNum(rs.max).c_str() : "null", Esc(row.target).c_str(),
                 Esc(row.status).c_str(), i + 1 < comparisons_.size() ? "," : "");
  }
  std::fprintf(f, "  ]\n}\n");
  // Buffered text may reach the disk only here, so a failing close is reported as a failed write.
  return std::fclose(f) == 0;
}

} // namespace qzb
