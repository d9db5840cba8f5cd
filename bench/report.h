// Figures per round, their medians and ranges, and the comparison table.
#ifndef QZBENCH_REPORT_H
#define QZBENCH_REPORT_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qzb {

struct Summary {
  double median = 0;
  double min = 0;
  double max = 0;
  int count = 0; // rounds with a value
};
// Over the finite values only; count 0 when there are none.
Summary Summarize(std::vector<double> values);
// The p-quantile (0..1) of the samples, nearest rank.
double Percentile(std::vector<double> samples, double p);

// One measured quantity, one value per round; a round that did not produce a
// value holds NaN, so the rounds of different quantities stay aligned and a
// ratio is always taken between values of the same round.
struct Quantity {
  std::string label; // what the column shows, e.g. "raw pair"
  std::string unit;
  std::vector<double> rounds;
};

enum class Goal {
  RatioAtLeast, // library / baseline >= target
  RatioAtMost,  // library / baseline <= target
  AtMost,       // library alone <= target (baseline optional, for context)
  None,         // shown for information
};

struct Comparison {
  std::string figure;
  std::string library;  // key of the library's quantity
  std::string baseline; // key of the baseline's quantity, or empty
  Goal goal = Goal::None;
  double target = 0;
};

class Report {
public:
  void Add(const std::string& key, const std::string& label, const std::string& unit, int round,
           double value);
  void Compare(const Comparison& c) { comparisons_.push_back(c); }
  void Note(const std::string& line) { notes_.push_back(line); }
  void PrintTable(FILE* out) const;
  bool WriteJson(const std::string& path, const std::string& machine, int rounds) const;
  const std::map<std::string, Quantity>& Quantities() const { return quantities_; }

private:
  std::map<std::string, Quantity> quantities_;
  std::vector<std::string> order_;
  std::vector<Comparison> comparisons_;
  std::vector<std::string> notes_;
};

// The picture of a run (chart.cpp): throughput against block size for the
// ring and its peers, TCP bulk beside its peers, and latency percentiles, as
// one SVG file. False when it cannot be written.
bool WriteChart(const Report& rep, const std::string& path, const std::string& machine);

} // namespace qzb

#endif // QZBENCH_REPORT_H
